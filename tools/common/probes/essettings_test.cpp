/*
 * Checks which settings replies decode, what they say about the read-only block, and the exact
 * body that lifts it. The central point is the difference between "not blocked" and "says
 * nothing": both give ReadOnly() false, and only HasIndexSettings separates them. The second test
 * decodes replies holding either tool's index to show that neither reading affects the other.
 */
#include "tools/common/probes/essettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr::probes {
namespace {

TEST(EsSettings, ReadOnlyMarkOfTheInsightsIndex) {
  struct Case {
    const char* name;
    std::string body;
    // When this is false the two expectations after it are not looked at, as there is no record to
    // ask.
    bool decodes;
    bool read_only;
    bool has_index;  // the reply carries the index's settings
  };
  // The cases peel the reply from the inside out: first the block's own values, then missing or
  // null records at each level, then values of a wrong kind. A boolean true is refused and not
  // taken for "true", because the setting is expected as a text.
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
    auto got = DecodeEsSettings(c.body, kInsightsIndex);
    EXPECT_EQ(got.ok(), c.decodes) << c.name;
    // Guards the record: a failed decode is a wanted outcome for the last rows.
    if (got.ok()) {
      EXPECT_EQ(got.value.ReadOnly(), c.read_only) << c.name;
      EXPECT_EQ(got.value.HasIndexSettings, c.has_index) << c.name;
    }
  }
  // The first case is the one with all members filled; this checks that a nested text ("version",
  // "created") and a plain one reach their fields.
  auto full = DecodeEsSettings(cases[0].body, kInsightsIndex);
  EXPECT_EQ(full.value.IndexEntry.Settings.Index.Version.Created, "7");
  EXPECT_EQ(full.value.IndexEntry.Settings.Index.Name, "insights_file_info");
}

// The dashboard's index is read the same way; a block on the other tool's
// index says nothing about it, nor the other way round.
TEST(EsSettings, EachToolReadsItsOwnIndex) {
  // One index is blocked and the other has no "blocks" at all, so taking the wrong member would
  // flip ReadOnly().
  const std::string both =
      R"({"insights_file_info":{"settings":{"index":{"blocks":)"
      R"({"read_only_allow_delete":"true"}}}},)"
      R"("maze_runner_md":{"settings":{"index":{"provided_name":"maze_runner_md"}}}})";
  auto maze = DecodeEsSettings(both, kMazeRunnerIndex);
  ASSERT_TRUE(maze.ok());
  // The settings are present, so the missing block really means that writes are not refused.
  EXPECT_TRUE(maze.value.HasIndexSettings);
  EXPECT_FALSE(maze.value.ReadOnly());
  EXPECT_EQ(maze.value.IndexEntry.Settings.Index.Name, "maze_runner_md");
  auto insights = DecodeEsSettings(both, kInsightsIndex);
  ASSERT_TRUE(insights.ok());
  EXPECT_TRUE(insights.value.ReadOnly());

  // The reverse: only the dashboard's index is in the reply, and the health check's reading must
  // come out as nothing known, not as unblocked.
  const std::string blocked_maze =
      R"({"maze_runner_md":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})";
  EXPECT_TRUE(DecodeEsSettings(blocked_maze, kMazeRunnerIndex).value.ReadOnly());
  EXPECT_FALSE(DecodeEsSettings(blocked_maze, kInsightsIndex).value.HasIndexSettings);
  // A malformed member of the other index is not looked at.
  EXPECT_TRUE(DecodeEsSettings(R"({"insights_file_info":[],"maze_runner_md":{}})",
                               kMazeRunnerIndex).ok());
}

// A default record has no Readonly value, which must appear as an explicit null and not as a
// missing key or an empty object.
TEST(EsSettings, SettingsWriteLiftsTheBlock) {
  auto body = EncodePutSettings(PutSettings{});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value, R"({"index":{"blocks":{"read_only_allow_delete":null}}})");
}

}  // namespace
}  // namespace vyr::probes
