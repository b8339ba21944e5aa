/*
 * Checks the JSON comparison and the date-time test through tables of literal inputs, with no
 * shared state or fixture. Readable pairs of documents must yield an exact list of differences, so
 * wording, number and order of the messages are all pinned. Unreadable ones must yield a single
 * line, of which only the beginning is fixed. The date-time tables hold accepted and refused
 * texts, many of them right at the edge of a field's range.
 */
#include "test/e2e/json_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr::teste2e {
namespace {

using Lines = std::vector<std::string>;

struct Case {
  const char* name;
  const char* written;
  const char* expected;
  // Compared as a whole and in order: a missing key, for instance, has to be listed before an
  // unexpected one. Empty means the documents match.
  Lines differences;
};

TEST(JsonDifferences, Cases) {
  const Case cases[] = {
      {"equal; layout, escapes and number spelling do not count",
       R"({"a": 1, "b": [true, null, "x<"], "c": {"d": -2.5, "e": 1e2}})",
       "{\"a\":1,\"b\":[true,null,\"x\\u003c\"],\n\"c\":{\"d\":-25e-1,\"e\":100.0}}\n",
       {}},
      {"key order differs",
       R"({"b":1,"a":2})",
       R"({"a":2,"b":1})",
       {R"($: keys in the order "b", "a"; expected "a", "b")"}},
      {"key order differs deeper down",
       R"({"s":[{"x":1,"y":2},{"y":2,"x":1}]})",
       R"({"s":[{"x":1,"y":2},{"x":1,"y":2}]})",
       {R"($.s[1]: keys in the order "y", "x"; expected "x", "y")"}},
      {"value differs: the message names its place",
       R"({"children":[{"status":"Up"},{"status":"Down"}]})",
       R"({"children":[{"status":"Up"},{"status":"Up"}]})",
       {R"($.children[1].status: expected "Up", got "Down")"}},
      {"every difference is reported",
       R"({"a":1,"b":{"c":false},"d":[1,2,3]})",
       R"({"a":2,"b":{"c":true},"d":[1,2]})",
       {"$.a: expected 2, got 1", "$.b.c: expected true, got false",
        "$.d: expected 2 element(s), got 3"}},
      {"an integer is not a float, a text is not a number",
       R"({"n":1.0,"m":"1"})",
       R"({"n":1,"m":1})",
       {"$.n: expected 1, got 1.0", R"($.m: expected 1, got "1")"}},
      {"null is not an empty list", R"({"l":null})", R"({"l":[]})", {"$.l: expected [], got null"}},
      {"missing and unexpected keys; the order of the others is fine",
       R"({"a":1,"x":2,"c":3})",
       R"({"a":1,"b":2,"c":3})",
       {R"($: missing key "b")", R"($: unexpected key "x")"}},
      {"keys that are no plain names",
       R"({"a b":{"1":0}})",
       R"({"a b":{"1":1}})",
       {R"($["a b"]["1"]: expected 1, got 0)"}},
      {"placeholders match",
       R"({"at":"2024-02-29T13:05:09.25+01:00","up":1700000000,"x":{"y":[1]}})",
       R"({"at":"<time>","up":"<any>","x":"<any>"})",
       {}},
      {"<time> wants an RFC 3339 time",
       R"({"at":"yesterday","up":1700000000,"t":"2023-02-29T00:00:00Z"})",
       R"({"at":"<time>","up":"<time>","t":"<time>"})",
       {R"($.at: expected an RFC 3339 time, got "yesterday")",
        "$.up: expected an RFC 3339 time, got 1700000000",
        R"($.t: expected an RFC 3339 time, got "2023-02-29T00:00:00Z")"}},
      {"<any> still wants its key",
       R"({"a":1})",
       R"({"a":1,"up":"<any>"})",
       {R"($: missing key "up")"}},
      {"a placeholder in the written document is only a text",
       R"({"at":"<time>"})",
       R"({"at":"<time>"})",
       {R"($.at: expected an RFC 3339 time, got "<time>")"}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; the loop then goes on to the remaining rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonDifferences(c.written, c.expected), c.differences);
  }
}

// Documents that cannot be compared: one difference that says which and why.
TEST(JsonDifferences, UnreadableDocuments) {
  struct Bad {
    const char* written;
    const char* expected;
    // Only a prefix, which leaves the parser's own explanation after "not JSON: " free to change.
    const char* starts_with;
  };
  // In the last row a reader that kept the later "a" would see 2 on both sides and report a match,
  // so the line can only come from noticing the repeated key.
  const Bad cases[] = {
      {R"({"a":1)", R"({"a":1})", "written document: not JSON: "},
      {R"({"a":1} {})", R"({"a":1})", "written document: not JSON: "},
      {"", R"({"a":1})", "written document: not JSON: "},
      {R"({"a":1})", R"({"a":1,})", "expected document: not JSON: "},
      {R"({"b":{"a":1,"a":2}})", R"({"b":{"a":2}})",
       R"(written document: key "a" twice in one object)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.written);
    const Lines got = JsonDifferences(c.written, c.expected);
    // Must be an assertion that ends the test, because got[0] below is invalid on an empty list.
    ASSERT_EQ(got.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so 0 means the line begins
    // with the prefix; otherwise the result is npos.
    EXPECT_EQ(got[0].rfind(c.starts_with, 0), 0u) << got[0];
  }
  // The same key in two objects is fine.
  EXPECT_EQ(JsonDifferences(R"({"a":{"a":1},"b":{"a":1}})", R"({"a":{"a":1},"b":{"a":1}})"),
            Lines{});
}

TEST(IsRfc3339Time, Cases) {
  // The accepted extremes: nine fraction digits, lower-case "t" and "z", second 60 (a leap
  // second), and an offset of 23:59. 2000 has a February 29 because it divides by 400, unlike 1900
  // in the table below.
  const char* times[] = {
      "2024-02-29T13:05:09Z",
      "2024-02-29T13:05:09.123456789-05:30",
      "1999-12-31t23:59:60z",
      "2000-02-29T00:00:00+23:59",
  };
  for (const char* time : times) EXPECT_TRUE(IsRfc3339Time(time)) << time;
  // The numeric rows sit one step outside a range, such as month 13 or 00, hour 24, second 61 and
  // offset minute 60, so an off-by-one in a bound shows up here.
  const char* not_times[] = {
      "",
      "2024-02-29",
      "2024-02-29T13:05:09",       // no zone
      "2024-02-29 13:05:09Z",      // a blank for the T
      "2024-02-29T13:05Z",         // no seconds
      "2024-02-29T13:05:09.Z",     // an empty fraction
      "2024-02-29T13:05:09+0100",  // offset without its colon
      "2024-02-29T13:05:09Z ",     // something after it
      "24-02-29T13:05:09Z",        // short year
      "2023-02-29T00:00:00Z",      // no such day
      "1900-02-29T00:00:00Z",      // no leap year
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:61Z",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+01:60",
      "2024-01-01T0a:00:00Z",
  };
  // The text is streamed into the message because no trace names the row.
  for (const char* text : not_times) EXPECT_FALSE(IsRfc3339Time(text)) << text;
}

}  // namespace
}  // namespace vyr::teste2e
