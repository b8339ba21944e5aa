/*
 * Exercises the formatting and printing functions by comparing their results with exact expected
 * strings. The small types at the top exist to steer an operand into a particular branch of
 * AppendValue, such as the enum, String() and FormatFields() ones. The formatting tests build a
 * table of named cases and pass it to ExpectCases. The last two tests write to real destinations
 * instead, namely a string stream, a temporary file and captured standard error. The dated-line
 * test also changes the process-wide TZ variable and must put it back before it ends.
 */
#include "shared/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "shared/base/clock.h"

namespace vyr::base {
namespace {

struct Point {
  int x;
  int y;
  Fields FormatFields() const { return {{"X", x}, {"Y", y}}; }
};

// Nests a list of records, an error and a number, so one call shows the verb travelling down. Each
// Field holds a copy of its value and formats it through AppendValue, which is how "+" reaches the
// Points inside the list: "{Name:r Points:[{X:1 Y:2} ...".
struct Report {
  std::string name;
  std::vector<Point> points;
  error err;
  double ratio;
  Fields FormatFields() const {
    return {{"Name", name}, {"Points", points}, {"Err", err}, {"Ratio", ratio}};
  }
};

struct Health {
  int code;
  std::string String() const { return code == 0 ? "Healthy" : "Unhealthy"; }
};

// A scoped enum has no implicit conversion to int, so AppendValue casts it to its underlying type
// and formats the result, here 3.
enum class Level { kLow = 3 };

// The texts in `got` are computed while the table is built, so all of a table's formatting calls
// run before its first comparison. `what` is a bare pointer and must outlive the table, as string
// literals do.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a mismatch, and `what` tells
// which row failed.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Sprintf, Verbs) {
  const std::string text = "abc";
  // Width counts characters, not bytes: "\xc3\xa9" is one character in two bytes, so width 4 adds
  // three blanks. std::uint8_t is a distinct type from char and so takes the integer branch.
  ExpectCases({
      {"s text", Sprintf("<%s>", text), "<abc>"},
      {"v literal", Sprintf("%v", "lit"), "lit"},
      {"s char", Sprintf("%s", 'c'), "c"},
      {"d", Sprintf("%d", 42), "42"},
      {"d negative", Sprintf("%d", -7), "-7"},
      {"d int64 min", Sprintf("%d", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"d uint64 max", Sprintf("%d", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"d byte is a number", Sprintf("%d", std::uint8_t{7}), "7"},
      {"v enum", Sprintf("%v", Level::kLow), "3"},
      {"+d sign", Sprintf("%+d", 5), "+5"},
      {"width", Sprintf("[%5d]", 42), "[   42]"},
      {"left", Sprintf("[%-5s]", "ab"), "[ab   ]"},
      {"zero pad after sign", Sprintf("%05d", -42), "-0042"},
      {"width counts characters", Sprintf("[%4s]", "\xc3\xa9"), "[   \xc3\xa9]"},
      {"bool", Sprintf("%v %s", true, false), "true false"},
      {"percent", Sprintf("%d%%", 50), "50%"},
      {"two operands", Sprintf("%s=%d", "n", 3), "n=3"},
  });
}

TEST(Sprintf, FloatingForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding works on the stored binary value: 2.675 is held slightly below itself and gives 2.67,
  // while 0.125 and 2.5 are exact ties and go to the even digit, 0.12 and 2. The float case needs
  // the `single` flag, since 0.1f widened to double would need many more digits than "0.1".
  ExpectCases({
      {"v plain", Sprintf("%v", 1.5), "1.5"},
      {"v integral", Sprintf("%v", 100.0), "100"},
      {"v below a million", Sprintf("%v", 123456.0), "123456"},
      {"v a million", Sprintf("%v", 1e6), "1e+06"},
      {"v many digits", Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {"v 0.0001", Sprintf("%v", 0.0001), "0.0001"},
      {"v below 0.0001", Sprintf("%v", 0.00001), "1e-05"},
      {"v shortest", Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {"v float32 shortest", Sprintf("%v", 0.1f), "0.1"},
      {"v negative zero", Sprintf("%v", -0.0), "-0"},
      {"v infinities", Sprintf("%v %v", inf, -inf), "+Inf -Inf"},
      {"v NaN", Sprintf("%v", std::nan("")), "NaN"},
      {".2f", Sprintf("%.2f", 3.14159), "3.14"},
      {".2f rounds the binary value", Sprintf("%.2f", 2.675), "2.67"},
      {".2f exact tie to even", Sprintf("%.2f", 0.125), "0.12"},
      {".2f rounds up", Sprintf("%.2f", 99.999), "100.00"},
      {".2f negative", Sprintf("%.2f", -0.5), "-0.50"},
      {"f default precision", Sprintf("%f", 1.5), "1.500000"},
      {".0f", Sprintf("%.0f", 2.5), "2"},
      {"+.1f", Sprintf("%+.1f", 2.0), "+2.0"},
      {"6.2f", Sprintf("[%6.2f]", 3.14159), "[  3.14]"},
      {".2f infinity", Sprintf("%.2f", inf), "+Inf"},
  });
}

TEST(Sprintf, ErrorsListsAndRecords) {
  const error boom = NewError("boom");
  const error none;
  const Report report{"r", {{1, 2}, {3, 4}}, boom, 0.5};
  // The keys are deliberately out of order, because nlohmann::json sorts them and the output must
  // start with "a". The integer 1000000 comes out as 1e+06, since JSON numbers are formatted as
  // floating ones.
  const auto doc = nlohmann::json::parse(
      R"({"b":1000000,"a":"x","c":[true,null],"d":0.5,"e":{"k":1}})");
  ExpectCases({
      {"error", Sprintf("failed: %v", boom), "failed: boom"},
      {"error s", Sprintf("%s", boom), "boom"},
      {"null error", Sprintf("%v", none), "<nil>"},
      {"nullptr", Sprintf("%v", nullptr), "<nil>"},
      {"null C string", Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {"list", Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {"list of text", Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {"empty list", Sprintf("%v", std::vector<int>{}), "[]"},
      {"verb applies to elements", Sprintf("%.2f", std::vector<double>{1, 2.5}), "[1.00 2.50]"},
      {"map", Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {"record", Sprintf("%v", Point{1, 2}), "{1 2}"},
      {"record names", Sprintf("%+v", Point{1, 2}), "{X:1 Y:2}"},
      {"nested record", Sprintf("%v", report), "{r [{1 2} {3 4}] boom 0.5}"},
      {"nested record names", Sprintf("%+v", report),
       "{Name:r Points:[{X:1 Y:2} {X:3 Y:4}] Err:boom Ratio:0.5}"},
      {"String()", Sprintf("%v/%s", Health{0}, Health{1}), "Healthy/Unhealthy"},
      {"json value", Sprintf("%v", doc), "map[a:x b:1e+06 c:[true <nil>] d:0.5 e:map[k:1]]"},
      {"json text", Sprintf("%v", doc["a"]), "x"},
      {"json null", Sprintf("%v", doc["c"][1]), "<nil>"},
  });
}

TEST(Sprintf, MistakesStayVisible) {
  ExpectCases({
      {"missing", Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {"extra", Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      {"d on text", Sprintf("%d", "abc"), "%!d(string=abc)"},
      {"f on integer", Sprintf("%.2f", 5), "%!f(int=5)"},
      {"d on float", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {"d on error", Sprintf("%d", NewError("e")), "%!d(error=e)"},
      {"unknown verb", Sprintf("%x", 5), "%!x(int=5)"},
      {"no verb", Sprintf("50%"), "50%!(NOVERB)"},
  });
}

TEST(Sprint, BlanksAndLines) {
  const error boom = NewError("boom");
  // In "a1 2bc" only the pair 1 and 2 gets a blank, as every other neighbouring pair includes a
  // text.
  ExpectCases({
      {"message with error", Sprintln("Failed to add new infra nodes", boom),
       "Failed to add new infra nodes boom\n"},
      {"ln blanks everywhere", Sprintln("a", "b", 1), "a b 1\n"},
      {"ln nothing", Sprintln(), "\n"},
      {"ln null error", Sprintln("x", error()), "x <nil>\n"},
      {"blank between non-texts", Sprint(1, 2, true), "1 2 true"},
      {"no blank next to text", Sprint("a", 1, 2, "b", "c"), "a1 2bc"},
      {"error is not text", Sprint(boom, 1), "boom 1"},
  });
}

TEST(Print, WritesToStreamsAndFiles) {
  std::ostringstream os;
  Fprintf(os, "%s=%d\n", "n", 3);
  Fprintln(os, "done", NewError("e"));
  EXPECT_EQ(os.str(), "n=3\ndone e\n");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Fprintf(f, "%.2f|", 1.0);
  Fprintln(f, "x", 2);
  // Switching a stream from writing to reading requires a reposition in between, which also
  // returns to the first byte.
  std::rewind(f);
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  // fread adds no terminator, so the string is built from the count it returned.
  EXPECT_EQ(std::string(buf, n), "1.00|x 2\n");
}

TEST(PrintDated, LocalDateAndTimeBeforeTheTextOneLineEnd) {
  const char* old_tz = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer from getenv. Afterwards `old_tz`
  // serves only as a null test, telling an unset variable from an empty one.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1700000005 seconds is 19675 whole days plus 80005 seconds, hence 22:13:25 on 2023/11/14 in
  // UTC.
  ScopedFakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000005)));
  for (const char* text : {"open /x: no such file or directory", "ends with a line end\n", ""}) {
    ::testing::internal::CaptureStderr();
    PrintDated(text);
    const std::string got = ::testing::internal::GetCapturedStderr();
    std::string want = std::string("2023/11/14 22:13:25 ") + text;
    // The date prefix keeps `want` non-empty, so back() is valid even for the empty text, which
    // still expects a line end after the blank.
    if (want.back() != '\n') want.push_back('\n');
    EXPECT_EQ(got, want);
  }
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vyr::base
