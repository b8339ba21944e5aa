// vyrtelemetry: when the administrator has opted in, writes one JSON file
// summing up the installation (role, infrastructure nodes, gateways and data
// servers, policies, policy runs, migrated files) into the telemetry data
// folder. Its own failures go to its log file.
//
// One pass (Run):
//   1. the log file is opened for appending (created 0666 less the umask)
//      and logging set up on it at level "Error"; a failure prints
//      "Error while initializing vlog <error>" as a dated line on standard
//      error and ends with 1. The open never waits: it fails only where the
//      open itself fails (a FIFO without a reader, a socket, a folder); a
//      FIFO with a reader or a device (/dev/null) is written to;
//   2. no opt-in: the pass ends with 0, nothing logged, no file;
//   3. the configuration status file gives the role ("configType"); for
//      "core" and "standalone" it also gives ZK_URI, DB_URI and DB_USER (set
//      in that order) and the infrastructure count; a file that cannot be
//      opened or decoded (valid JSON that is not an object included) or that
//      says "vyrConfigSuccess": false ends the pass with 0 and no file;
//   4. "core" and "standalone" only: the token checker's public key, the
//      product key and the SQL store are started (any failure: its message,
//      then "Initialization failed, is VYR configured?", 0, no file); the
//      three counts are read (a failed count is 0, so an empty or unreadable
//      policy table gives -1 policies) and the scale-out records counted
//      (a data server that a gateway lists counts twice; a failed read
//      leaves both scale counts 0);
//   5. the data file "VYR_<Unix seconds>.json" is written, the same seconds
//      in "unixtimestamp"; the store is shut down.
//
// The data file appears whole or not at all: it is replaced atomically
// (a hidden temporary file renamed over it), a new one gets 0666 less the
// umask, one of the same second keeps its mode. A failure ends with 1 and
// leaves no data file: "Error Creating <path>" in the log for a new file,
// "Unable to Write Health to file <path> with error <error>" on standard
// output for an existing one, "Error getting file info for <path>" on
// standard output when the file cannot even be looked up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/productfiles/paths.h"
#include "shared/vzk/records.h"

namespace vyr::vyrtelemetry {

inline constexpr char kLogFile[] = "/var/opt/ardane/log/telemetry/vyrtelemetry.log";
inline constexpr char kOptinFile[] = "/etc/opt/ardane/telemetry/config/telemetry.json";
// With its final "/": the file name is joined to it as it stands.
inline constexpr char kDataDir[] = "/var/opt/ardane/telemetry/data/";

// The one record of a run, written as the data file.
struct TelemetrySchema {
  std::string Service;          // "VAQService"
  std::string Timestamp;        // "unixtimestamp"
  std::string ConfType;         // "configurationType"
  int64_t InfraCount = 0;       // "infraCount"
  int64_t GatewayCount = 0;     // "gatewayCount"
  int64_t DataScaleCount = 0;   // "datascaleCount"
  int64_t PolicyCount = 0;      // "numPolicies"
  int64_t RunHistoryCount = 0;  // "numRuns"
  uint64_t FilesMigrated = 0;   // "numFilesMigrated"
};

// The record as the data file holds it: keys in field order, two blanks a
// level, no line end at the end, texts escaped as base's JSON writer does.
Result<std::string> EncodeTelemetry(const TelemetrySchema& record);

// The product database as the tool uses it: the process's SQL store handle,
// started once and shut down at the end of a normal pass. Each count gives
// 0 with the error when it fails.
class TelemetryStore {
 public:
  virtual ~TelemetryStore() = default;
  virtual error Init() = 0;
  virtual void Fini() = 0;
  virtual Result<int64_t> GetPolicyCount() = 0;
  virtual Result<int64_t> GetCountInRHist() = 0;
  virtual Result<uint64_t> GetCountFromFileJournal() = 0;
};

// The product's SQL store (store_vtssql.cpp, linked into the program only).
TelemetryStore& ProductStore();

// Whether opt-in file content opts in: one JSON object whose member "opt-in"
// (the key matched in any letter case, the last matching member winning) is
// exactly the text "yes". Anything that does not decode opts out.
bool OptinFromContent(std::string_view content);

struct Options {
  std::string log_file = kLogFile;
  std::string optin_file = kOptinFile;
  std::string status_file = productfiles::kConfigStatusFile;
  std::string data_dir = kDataDir;
};

// What the pass calls outside this package; the defaults are the real ones.
struct Backends {
  std::function<error()> init_public_key;  // vjwtclient::InitPublicKey
  std::function<error()> init_vyr_keys;    // crypt::InitVYRKeys
  std::function<vzk::DataServerList()> data_servers;  // vzk::GetAllDataServerInfo
  std::function<vzk::GatewayList()> gateways;         // vzk::GetAllGatewayInfo
  TelemetryStore* store = nullptr;  // the SQL store; needed for "core" and "standalone"

  static Backends Real();
};

// One whole pass; the exit status.
int Run(const Options& options, const Backends& backends);

}  // namespace vyr::vyrtelemetry
