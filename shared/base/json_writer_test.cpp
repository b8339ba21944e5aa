/*
 * Checks the JSON writer and reader against exact expected text, since the output's bytes are the
 * contract. Tables of input and wanted output cover escaping and number forms; further cases cover
 * member order, indentation, refused values and parsing. Several tests parse a document and write
 * it back, so they exercise both directions at once. Nesting limits are built from kMaxJsonDepth
 * and follow it if it changes.
 */
#include "shared/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vyr::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function; after a
// failure the caller's comparison still runs.
std::string Compact(const json& v) {
  auto out = MarshalJson(v);
  EXPECT_TRUE(out.ok()) << ErrorText(out.err);
  return out.value;
}

TEST(QuoteJson, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Every byte that does not start a valid sequence becomes \ufffd.
      {"a\xff", R"("a\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                                // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                        // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},              // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
      {"\xe2\x80x", R"("\ufffd\ufffdx")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteJson(c.in), c.want) << c.in;
}

TEST(MarshalJson, NumberForms) {
  struct Case {
    json in;
    std::string want;
  };
  // The pairs 1e-6 and 1e-7, and 1e20 and 1e21, sit on either side of the switch between plain and
  // exponent notation. The C++ type of each input picks the stored kind, so the two integer maxima
  // cover the signed and unsigned paths.
  const std::vector<Case> cases = {
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.want;

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto out = MarshalJson(json(bad));
    ASSERT_FALSE(out.ok());
    // Asks isnan because NaN equals nothing, itself included.
    EXPECT_EQ(ErrorText(out.err), std::isnan(bad) ? "json: unsupported value: NaN"
                                                   : "json: unsupported value: +Inf");
  }
}

TEST(MarshalJson, ObjectsInByteOrderOrInsertionOrder) {
  json doc = json::parse(R"({"b":1,"a":[true,null,"x"],"c":{},"d":[]})");
  doc["\xc3\xa9"] = 1;
  doc["B"] = 2;
  doc["_"] = 3;
  doc["<k>"] = "v&";
  EXPECT_EQ(Compact(doc),
            R"({"\u003ck\u003e":"v\u0026","B":2,"_":3,"a":[true,null,"x"],"b":1,"c":{},"d":[],)"
            "\"\xc3\xa9\":1}");

  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "2";
  auto out = MarshalJson(record);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value, R"({"zeta":1,"alpha":"2"})");
}

TEST(MarshalJson, Indent) {
  const json doc = json::parse(R"({"a":1,"b":[1,{"c":"x"}],"e":{},"f":[]})");
  auto out = MarshalJsonIndent(doc, ">", "  ");
  ASSERT_TRUE(out.ok());
  // Member "c" is at depth 3, so its line has the prefix and three indents, six blanks. The
  // closing brace at depth 0 has the prefix alone.
  EXPECT_EQ(out.value,
            "{\n"
            ">  \"a\": 1,\n"
            ">  \"b\": [\n"
            ">    1,\n"
            ">    {\n"
            ">      \"c\": \"x\"\n"
            ">    }\n"
            ">  ],\n"
            ">  \"e\": {},\n"
            ">  \"f\": []\n"
            ">}");
  EXPECT_EQ(MarshalJsonIndent(json(5), "", "\t").value, "5");
}

TEST(MarshalJson, RefusesWhatCannotBeWritten) {
  json nested = json::array({std::nan("")});
  // The NaN lies two containers down, which shows that a nested failure reaches the caller.
  EXPECT_FALSE(MarshalJson(json::object({{"k", nested}})).ok());
  EXPECT_EQ(ErrorText(MarshalJson(json::binary({1, 2})).err), "json: unsupported type: binary");

  json deep = 1;
  // Runs kMaxJsonDepth + 1 times, so the number 1 ends up one level beyond the limit.
  for (int i = 0; i <= kMaxJsonDepth; ++i) deep = json::array({std::move(deep)});
  EXPECT_FALSE(MarshalJson(deep).ok());
}

TEST(ParseJson, ReadsWithoutThrowing) {
  // The status-file rewrite: other keys keep their values, output sorted.
  auto doc = ParseJson(
      R"({"vyrConfigSuccess":true,"configType":"core","n":12345678901234567890,"r":2.50})");
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.err);
  doc.value["zkURI"] = "a:2282,b:2282";
  // 12345678901234567890 exceeds int64 but fits uint64, so it comes back digit for digit; 2.50 is
  // a double and returns as 2.5.
  EXPECT_EQ(Compact(doc.value),
            R"({"configType":"core","n":12345678901234567890,"r":2.5,)"
            R"("vyrConfigSuccess":true,"zkURI":"a:2282,b:2282"})");

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} {}"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 tests for a prefix, which also proves that the library's bracketed tag
    // was removed.
    EXPECT_EQ(ErrorText(r.err).rfind("parse error at line", 0), 0U) << ErrorText(r.err);
  }

  // Invalid UTF-8 inside a text reads as U+FFFD, one per byte.
  auto lenient = ParseJson("{\"k\":\"a\xff\xfe\"}");
  ASSERT_TRUE(lenient.ok()) << ErrorText(lenient.err);
  EXPECT_EQ(lenient.value["k"], "a\xef\xbf\xbd\xef\xbf\xbd");

  EXPECT_TRUE(ParseJson(std::string(100, '[') + std::string(100, ']')).ok());
  auto deep = ParseJson(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'));
  EXPECT_FALSE(deep.ok());

  auto ordered = ParseOrderedJson(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered.ok());
  // A repeated key keeps its first position but takes the last value, so "z" stays ahead of "a"
  // and holds 3.
  EXPECT_EQ(MarshalJson(ordered.value).value, R"({"z":3,"a":2})");
}

}  // namespace
}  // namespace vyr::base
