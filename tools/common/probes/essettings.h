// The search engine's index settings as the health check and the dashboard
// read them, the reply of GET "<address>/_all/_settings" (EsSettings), and
// the body of the PUT that lifts the read-only block (PutSettings). Each
// tool looks at one index of the reply.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace vyr::probes {

// The index whose settings the health check looks at.
inline constexpr char kInsightsIndex[] = "insights_file_info";
// The index whose settings the dashboard looks at.
inline constexpr char kMazeRunnerIndex[] = "maze_runner_md";
// The settings path, after the search engine's address.
inline constexpr char kAllSettingsPath[] = "/_all/_settings";

// "blocks": an absent "read_only_allow_delete" means no block; "true" means
// the index refuses writes.
struct EsBlocks {
  std::optional<std::string> Readonly;  // "read_only_allow_delete"
};

struct EsVersion {
  std::string Created;  // "created"
};

// "index", under "settings".
struct EsIndex {
  std::string Shards;    // "number_of_shards"
  EsBlocks Blocks;       // "blocks"
  std::string Name;      // "provided_name"
  std::string Date;      // "creation_date"
  std::string Replicas;  // "number_of_replicas"
  std::string UUID;      // "uuid"
  EsVersion Version;     // "version"
};

struct EsIndexSettings {
  EsIndex Index;  // "index"
};

// The member of the reply named by the index.
struct EsIndexEntry {
  EsIndexSettings Settings;  // "settings"
};

// The settings reply: an object keyed by index name, of which only the
// index asked for is taken.
struct EsSettings {
  EsIndexEntry IndexEntry;  // the index's name
  // The reply carries the index's settings ("<index>" -> "settings" ->
  // "index" is an object). A reply without them says nothing about a block.
  bool HasIndexSettings = false;

  // The index refuses writes: "read_only_allow_delete" is "true".
  bool ReadOnly() const { return IndexEntry.Settings.Index.Blocks.Readonly == "true"; }
};

// Decodes a settings reply into a fresh record, taking the member named
// `index` (kInsightsIndex, kMazeRunnerIndex). Keys match exactly; other
// members are ignored; a null leaves its member as it is (absent). The reply
// is undecodable (error) when it is no JSON, the top level or one of the
// records above is neither an object nor null, or a text member holds
// another kind of value.
Result<EsSettings> DecodeEsSettings(std::string_view body, std::string_view index);

// The settings write. An absent Readonly is sent as null, which resets the
// setting to its default and so lifts the block.
struct PutIndex {
  EsBlocks Blocks;  // "blocks"
};
struct PutSettings {
  PutIndex Index;  // "index"
};

// Compact JSON: {"index":{"blocks":{"read_only_allow_delete":null}}} for the
// default record.
Result<std::string> EncodePutSettings(const PutSettings& settings);

}  // namespace vyr::probes
