// The schedule type's JSON forms, and the shared record-decoding rules
// (shared/base/json_record.h) as the schedule applies them.
#include "microservices/common/schedule/schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/vtserr/vtserr.h"

namespace vyr::schedule {
namespace {

// Marshals each schedule, compares the exact text, then feeds that text back to Unmarshal. The
// exact comparison pins key order and compact form as well as the values.
TEST(ScheduleJson, Encoding) {
  struct Case {
    ScheduleT schedule;
    std::string want;
    bool reads_back;
  };
  const Case cases[] = {
      {ScheduleT{kFrequencyWeekly, "2024-01-31", "10:00", "2h"},
       R"({"type":"weekly","startdate":"2024-01-31","starttime":"10:00","duration":"2h"})", true},
      {ScheduleT{kFrequencyNone, "<a&b>", "\"\u00e9", ""},
       R"({"type":"none","startdate":"\u003ca\u0026b\u003e","starttime":"\"é","duration":""})",
       true},
      // Written unchecked, so these do not read back.
      {ScheduleT{}, R"({"type":"","startdate":"","starttime":"","duration":""})", false},
      {ScheduleT{ScheduleFrequencyT("Bogus"), "", "", ""},
       R"({"type":"Bogus","startdate":"","starttime":"","duration":""})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Marshal(c.schedule);
    ASSERT_TRUE(got.ok()) << ErrorText(got.err);
    EXPECT_EQ(got.value, c.want);
    ScheduleT back;
    // Checked in both directions: a row marked false must fail to decode, as the default schedule
    // does because its empty type is not one of the five frequencies.
    EXPECT_EQ(Unmarshal(got.value, back) == nullptr, c.reads_back);
    if (c.reads_back) {
      EXPECT_EQ(back, c.schedule);
    }
  }
  // The frequency's own encoder accepts a text outside the five too, and only adds the quotes.
  EXPECT_EQ(ScheduleFrequencyT("Never").MarshalJSON().value, "\"Never\"");
}

TEST(ScheduleJson, FrequencyDecoding) {
  struct Case {
    std::string json;
    std::optional<std::string> value;  // nothing: fails
    std::string error_text;            // the start of the failure's text
  };
  // Start of the failures that carry a cause, whose text follows the comma. The last two rows
  // expect only this prefix, which leaves the parser's wording open.
  const std::string kUnmarshalling =
      "ErrInvalidScheduleFrequency: Error Unmarshalling(JSON) schedule frequency, ";
  // Blanks around the text are accepted, but a second token after it is a parse failure. The null
  // row expects the same error as the empty text, since null decodes to an empty string and is
  // then refused as a frequency.
  const Case cases[] = {
      {R"("none")", "none", ""},
      {R"("once")", "once", ""},
      {R"("daily")", "daily", ""},
      {R"( "weekly" )", "weekly", ""},
      {R"("monthly")", "monthly", ""},
      {R"("Daily")", std::nullopt,
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: Daily"},
      {R"("hourly")", std::nullopt,
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: hourly"},
      {R"("")", std::nullopt, "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: "},
      {"null", std::nullopt, "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: "},
      {"5", std::nullopt, kUnmarshalling + "json: cannot decode number 5"},
      {R"(["daily"])", std::nullopt, kUnmarshalling + "json: cannot decode array"},
      {"", std::nullopt, kUnmarshalling},
      {R"("daily" x)", std::nullopt, kUnmarshalling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from a valid frequency lets the last check tell a kept value from one that was
    // cleared.
    ScheduleFrequencyT f = kFrequencyOnce;
    const error err = f.UnmarshalJSON(c.json);
    if (c.value) {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
      EXPECT_EQ(f.String(), *c.value);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(vtserr::HasCode(err, vtserr::ErrInvalidScheduleFrequency));
      EXPECT_EQ(ErrorText(err).substr(0, c.error_text.size()), c.error_text);
      // A refused text has no cause, so the whole error must match and not just its start.
      if (c.error_text.find("Invalid data") != std::string::npos) {
        EXPECT_EQ(ErrorText(err), c.error_text);  // no cause
      }
      EXPECT_EQ(f, kFrequencyOnce);  // unchanged
    }
  }
}

TEST(ScheduleJson, RecordDecoding) {
  struct Case {
    const char* name;
    std::string json;
    ScheduleT want;
    const char* error_start;  // null: succeeds
  };
  // Every field starts non-empty, so each row shows which fields were written and which were kept.
  const ScheduleT start{kFrequencyDaily, "old-date", "old-time", "old-duration"};
  // A wrong kind is remembered while decoding goes on: with startdate 5 and starttime true,
  // duration still becomes "x" and the error names startdate, the first failure. A refused
  // frequency stops at once, so member order matters: duration after the bad type stays
  // "old-duration", while duration before it is already "x".
  const Case cases[] = {
      {"every key", R"({"type":"monthly","startdate":"d","starttime":"t","duration":"1h"})",
       {kFrequencyMonthly, "d", "t", "1h"}, nullptr},
      {"keys in any letter case, unknown ignored, missing kept",
       R"({"TYPE":"once","StartDate":"d","extra":[1,{"x":2}]})",
       {kFrequencyOnce, "d", "old-time", "old-duration"}, nullptr},
      {"long s folds to s", "{\"\xC5\xBFtarttime\":\"t\"}",
       {kFrequencyDaily, "old-date", "t", "old-duration"}, nullptr},
      {"the later of two members wins", R"({"duration":"a","DURATION":"b"})",
       {kFrequencyDaily, "old-date", "old-time", "b"}, nullptr},
      {"null changes nothing", R"({"startdate":null,"type":"weekly"})",
       {kFrequencyWeekly, "old-date", "old-time", "old-duration"}, nullptr},
      {"null record", "null", start, nullptr},
      {"wrong kind: the rest still decoded", R"({"startdate":5,"duration":"x","starttime":true})",
       {kFrequencyDaily, "old-date", "old-time", "x"},
       "json: cannot decode number 5 into ScheduleT.startdate of type string"},
      {"frequency in another case stops the decoding", R"({"type":"Once","duration":"x"})",
       start, "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: Once"},
      {"empty frequency", R"({"duration":"x","type":""})",
       {kFrequencyDaily, "old-date", "old-time", "x"},
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: "},
      {"not an object", "[1]", start, "json: cannot decode array into value of type ScheduleT"},
      {"not JSON", "{", start, "parse error"},
      {"nothing", "", start, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleT got = start;
    const error err = Unmarshal(c.json, got);
    if (c.error_start == nullptr) {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(ErrorText(err).rfind(c.error_start, 0), 0u) << ErrorText(err);
    }
    // Compared after failures as well, which pins the partly decoded result.
    EXPECT_EQ(got, c.want);
  }
}

// The plus form takes its labels from FormatFields, so they are the member names and not the
// lower-case JSON keys. The empty Duration keeps its place, which leaves a blank before the
// closing brace in the plain form.
TEST(ScheduleJson, TextForms) {
  const ScheduleT s{kFrequencyNone, "d", "t", ""};
  EXPECT_EQ(base::Sprintf("%v", s), "{none d t }");
  EXPECT_EQ(base::Sprintf("%+v", s), "{Type:none StartDate:d StartTime:t Duration:}");
}

}  // namespace
}  // namespace vyr::schedule
