/*
 * These tests pin down how a settings reply is decoded and what body lifts the block. The first
 * runs a table of replies through the decoder and checks three separate outcomes: whether the text
 * decodes, whether the block is on, and whether the index's settings were present at all. The
 * second compares the encoded write with its exact expected text.
 */
#include "tools/vyrhealth/essettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr::vyrhealth {
namespace {

// Absence is tolerated but a wrong type is not. A null block decodes as not read-only, while a
// JSON true in place of the text "true" fails the whole decode.
TEST(EsSettings, ReadOnlyMarkOfTheInsightsIndex) {
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
    bool read_only;
    bool has_index;  // the reply carries the index's settings
  };
  const std::vector<Case> cases = {
      {"blocked",
       R"({"insights_file_info":{"settings":{"index":{"number_of_shards":"1",
           "blocks":{"read_only_allow_delete":"true"},"provided_name":"insights_file_info",
           "creation_date":"1","number_of_replicas":"0","uuid":"u","version":{"created":"7"}}}}})",
       true, true, true},
      {"block lifted", R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":"false"}}}}})", true, false, true},
      {"no blocks", R"({"insights_file_info":{"settings":{"index":{"uuid":"u"}}}})", true, false, true},
      {"empty index settings", R"({"insights_file_info":{"settings":{"index":{}}}})", true, false, true},
      {"a block on another index only", R"({"other":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})", true, false, false},
      {"null block", R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":null}}}}})", true, false, true},
      {"no index at all", "{}", true, false, false},
      {"the index without settings", R"({"insights_file_info":{}})", true, false, false},
      {"settings without index", R"({"insights_file_info":{"settings":{}}})", true, false, false},
      {"null index", R"({"insights_file_info":{"settings":{"index":null}}})", true, false, false},
      {"null top", "null", true, false, false},
      {"number where a text belongs", R"({"insights_file_info":{"settings":{"index":{"number_of_shards":1}}}})", false, false, false},
      {"boolean block", R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":true}}}}})", false, false, false},
      {"list for a record", R"({"insights_file_info":{"settings":[]}})", false, false, false},
      {"not an object", "[]", false, false, false},
      {"not JSON", "<html>", false, false, false},
  };
  for (const Case& c : cases) {
    auto got = DecodeEsSettings(c.body);
    EXPECT_EQ(got.ok(), c.decodes) << c.name;
    // Rows that must not decode never reach these checks, so their read_only and has_index values
    // have no effect.
    if (got.ok()) {
      EXPECT_EQ(got.value.ReadOnly(), c.read_only) << c.name;
      EXPECT_EQ(got.value.HasIndexSettings, c.has_index) << c.name;
    }
  }
  // Reuses the first row, which therefore has to keep its version and provided_name members.
  auto full = DecodeEsSettings(cases[0].body);
  EXPECT_EQ(full.value.InsightsFileIndex.Settings.Index.Version.Created, "7");
  EXPECT_EQ(full.value.InsightsFileIndex.Settings.Index.Name, "insights_file_info");
}

TEST(EsSettings, SettingsWriteLiftsTheBlock) {
  auto body = EncodePutSettings(PutSettings{});
  ASSERT_TRUE(body.ok());
  // The value is null rather than "false", and the full-text comparison also rejects extra
  // members.
  EXPECT_EQ(body.value, R"({"index":{"blocks":{"read_only_allow_delete":null}}})");
}

}  // namespace
}  // namespace vyr::vyrhealth
