// The update action of vyrmigrate, run after a release upgrade: it loads the
// key pair and the product key, clears the store parameter "rsa" and, unless
// the default scanner settings already exist, creates the message topic
// "InsightsEvents", copies the three search indices into their new
// "reporting_" forms with new mappings, deletes the obsolete indices,
// records the configuration path with the server that owns it and, last,
// writes the default scanner settings.
//
// The default scanner settings are the sign that an earlier run finished:
// they are written only once everything else succeeded, so a run that fails
// part-way is done again in full next time. Every step is safe to repeat: a
// missing source index is skipped, an existing destination is kept and the
// copy skips the documents it already holds, a missing obsolete index is no
// failure and the media volume is written over.
//
// Everything is printed to Deps::out (standard output); a text without a
// final "\n" ends no line, so the next output continues on it.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "microservices/common/es/es.h"
#include "shared/base/error.h"
#include "shared/productfiles/paths.h"
#include "shared/vzk/records.h"
#include "tools/vyrmigrate/cluster.h"

namespace vyr::vyrmigrate {

// Index pairs, processed in this order.
inline constexpr const char* kCacheSource = "cloudstat_cache";
inline constexpr const char* kCacheDest = "reporting_cache";
inline constexpr const char* kFileinfoSource = "cloudstat_fileinfo";
inline constexpr const char* kFileinfoDest = "reporting_fileinfo";
inline constexpr const char* kJobinfoSource = "cloudstat_jobinfo";
inline constexpr const char* kJobinfoDest = "reporting_jobinfo";
// The obsolete indices, deleted with one request.
inline constexpr const char* kObsoleteIndices = "status_summary,maze_runner_md,*_tierinfo,vol_*";
inline constexpr const char* kInsightsTopic = "InsightsEvents";
inline constexpr const char* kKeysDir = "/etc/opt/ardane/vyr/certs/";
inline constexpr std::chrono::hours kCopyLimit{12};

// The mappings of the three destination indices: compact JSON.
const std::string& CacheMapping();
const std::string& FileinfoMapping();
const std::string& JobinfoMapping();

// The default scanner settings: version 1, no fdn, not incremental, no
// schedule.
vzk::AgtScanInfo DefaultScanInfo();

// What the action uses from outside; DefaultDeps() gives the real ones, and
// the action takes the real one for every function left empty.
struct Deps {
  std::FILE* out = stdout;
  std::string keys_dir = kKeysDir;
  // The key lock, held while the keys load and "rsa" is cleared
  // (key_lock.h).
  std::string keys_lock = productfiles::kKeysLockFile;
  // Keys (crypt).
  std::function<error(const std::string&)> InitKeys;
  std::function<error()> InitVYRKeys;
  // The store (vzk).
  std::function<error(const std::string&, const std::string&)> SetConfigParam;
  std::function<vzk::ScanInfoRead()> GetDefaultScanInfo;
  std::function<error(const vzk::AgtScanInfo&)> SetDefaultScanInfo;
  std::function<error(const std::string&, const std::string&)> SetMediaVolume;
  // The message topic (mq).
  std::function<error(const std::string&)> CreateTopic;
  // The search engine: its settings' set-up and the client it fills.
  std::function<error()> InitES;
  es::ElasticSearch* ES = nullptr;  // null: es::Default()
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);
  // How long one copy may take before the action gives up on it (the
  // search engine's task goes on; the source stays, and a re-run copies
  // what is still missing).
  std::chrono::nanoseconds copy_limit = kCopyLimit;
  // The storage server.
  ClusterQuestions Cluster;
  // The pause between failed search-engine set-ups.
  std::function<void(std::chrono::nanoseconds)> Sleep;
};

Deps DefaultDeps();

// The action: an error ends the process with status 1. A run that cannot
// take the key lock prints "Failed to read certificates for initializing
// VYR encryption keys." and changes nothing.
error UpdateCoreServices(const std::string& zk_uri, const std::string& prefix_path,
                         const Deps& deps = DefaultDeps());
inline error updateCoreServices(const std::string& zk_uri, const std::string& prefix_path) {
  return UpdateCoreServices(zk_uri, prefix_path);
}

// Copies `source` into `destination` (created with `mapping` when that is
// not empty) and deletes `source` once the copy completed without error.
error reindex(const std::string& source, const std::string& destination,
              const std::string& mapping, const Deps& deps = DefaultDeps());

namespace internal {
// Takes from the two queues of a copy until the error queue gives an error
// or is found closed and empty, printing each progress record. Records that
// wait in the progress queue are printed before the outcome, so the output
// is the same whichever queue is looked at first (`progress_first`). After
// `limit` without an outcome it gives up with an error.
error DrainCopy(const es::ReindexProgress& queues, std::FILE* out, bool progress_first,
                std::chrono::nanoseconds limit = kCopyLimit);
// "\rCompleted %.2f%%..." for one record; a total of 0 shows 0.00%.
std::string ProgressText(const es::ESReindexResponse& record);
}  // namespace internal

}  // namespace vyr::vyrmigrate
