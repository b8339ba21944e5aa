// The search engine's index settings as the health check reads and writes
// them: the reply of GET "<address>/_all/_settings" (EsSettings) and the
// body of the PUT that lifts the read-only block (PutSettings).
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

struct EsInsightsFileIndex {
  EsIndexSettings Settings;  // "settings"
};

// The settings reply: an object keyed by index name, of which only
// "insights_file_info" is taken.
struct EsSettings {
  EsInsightsFileIndex InsightsFileIndex;  // "insights_file_info"
  // The reply carries the index's settings ("insights_file_info" ->
  // "settings" -> "index" is an object). A reply without them says nothing
  // about a block.
  bool HasIndexSettings = false;

  // The index refuses writes: "read_only_allow_delete" is "true".
  bool ReadOnly() const { return InsightsFileIndex.Settings.Index.Blocks.Readonly == "true"; }
};

// Decodes a settings reply into a fresh record. Keys match exactly; other
// members are ignored; a null leaves its member as it is (absent). The reply
// is undecodable (error) when it is no JSON, the top level or one of the
// records above is neither an object nor null, or a text member holds
// another kind of value.
Result<EsSettings> DecodeEsSettings(std::string_view body);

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
