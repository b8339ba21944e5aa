// Records that the coordination store holds under the config node, besides
// the named parameters: the agents' scanner settings and their defaults, the
// media volume, and the scale-out deployment's data servers, gateways and
// per-server product keys.
//
// Node tree (A, D and M below the config node):
//   A = .../agentconfig                   empty; made by vzkSanityCheck
//   A/scnrdefaultinfo                     the default AgtScanInfo (JSON)
//   A/<agent>                             empty; made on the first write
//   A/<agent>/scnrconfig                  that agent's AgtScanInfo (JSON)
//   D = .../datascale, D/dataservers, D/datagateways, D/serverkey
//                                         empty; made by vzkDatascaleInitCheck
//   D/dataservers/<server name>           one DataserverInfo (JSON)
//   D/datagateways/<gateway address>      JSON array of data-server addresses
//   D/serverkey/<server identifier>       the server's wrapped product key
//   M = .../mediavolume: mediavolpath, servername (made by InitVZK)
// Nodes made here are persistent and carry the connection's access rule.
//
// Records are written compact with every field, keys in field order, and
// read by the rules of shared/base/json_record.h (keys in any letter case,
// unknown keys ignored, missing keys leave zero, a value of the wrong kind
// fails).
//
// Every operation opens the store connection when the process has none
// (its failure is returned) and reports failures as library errors with
// the codes and messages given below; nothing is rolled back. Names of
// agents, servers and gateways must be single node names: a name that is
// empty, ".", "..", or holds "/" or a NUL is refused as a failed test of
// its node, so that a name never reaches another node than its own.
//
// Thread-safety: every operation may run from any task on the process's
// one store connection. The writes of vzkSetScanConfig and SetMediaVolume
// are conditional on the version read just before: they fail, rather than
// overwrite, when another client changed the node in between.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/schedule/schedule.h"
#include "shared/base/error.h"
#include "shared/base/format.h"
#include "shared/base/json_record.h"
#include "shared/vzk/zk/zk.h"

namespace vyr::vzk {

inline constexpr const char* kAgentConfigNode = "/quorlane/vyr/config/agentconfig";
inline constexpr const char* kDefaultScanInfoName = "scnrdefaultinfo";
inline constexpr const char* kScanConfigName = "scnrconfig";
inline constexpr const char* kDatascaleNode = "/quorlane/vyr/config/datascale";
inline constexpr const char* kDataServersNode = "/quorlane/vyr/config/datascale/dataservers";
inline constexpr const char* kDataGatewaysNode = "/quorlane/vyr/config/datascale/datagateways";
inline constexpr const char* kServerKeyNode = "/quorlane/vyr/config/datascale/serverkey";

// The scanner settings of an agent, or the defaults.
struct AgtScanInfo {
  int64_t Version = 0;                // "version"
  std::string Fdn;                    // "fdn"
  std::string IncrementalScan;        // "is_incremental"
  schedule::ScheduleT Schedule;       // "schedule"

  friend bool operator==(const AgtScanInfo&, const AgtScanInfo&) = default;
  base::Fields FormatFields() const {
    return {{"Version", Version}, {"Fdn", Fdn}, {"IncrementalScan", IncrementalScan},
            {"Schedule", Schedule}};
  }
};

// A data server of the scale-out deployment.
struct DataserverInfo {
  std::string ServerUri;            // "server_uri"
  std::string Health;               // "health"
  std::string GatewayUri;           // "gateway_uri"
  std::vector<std::string> Agents;  // "agents"

  friend bool operator==(const DataserverInfo&, const DataserverInfo&) = default;
  base::Fields FormatFields() const {
    return {{"ServerUri", ServerUri}, {"Health", Health}, {"GatewayUri", GatewayUri},
            {"Agents", Agents}};
  }
};

// A gateway, built by the readers from its node's name and array; Agents
// and Health stay empty.
struct DatascalegatewayInfo {
  std::string GatewayUri;                  // "gateway_uri"
  std::vector<std::string> DataserverUri;  // "dataservers"
  std::vector<std::string> Agents;         // "agents"
  std::string Health;                      // "health"

  friend bool operator==(const DatascalegatewayInfo&, const DatascalegatewayInfo&) = default;
  base::Fields FormatFields() const {
    return {{"GatewayUri", GatewayUri}, {"DataserverUri", DataserverUri}, {"Agents", Agents},
            {"Health", Health}};
  }
};

// --- JSON forms -------------------------------------------------------------

void to_json(base::jsonrecord::Json& j, const AgtScanInfo& info);
void to_json(base::jsonrecord::Json& j, const DataserverInfo& info);
void to_json(base::jsonrecord::Json& j, const DatascalegatewayInfo& info);
Result<std::string> Marshal(const AgtScanInfo& info);
Result<std::string> Marshal(const DataserverInfo& info);
Result<std::string> Marshal(const DatascalegatewayInfo& info);

// Decode JSON bytes into `out`; on failure `out` holds what was decoded.
error Unmarshal(std::string_view data, AgtScanInfo& out);
error Unmarshal(std::string_view data, DataserverInfo& out);
error Unmarshal(std::string_view data, DatascalegatewayInfo& out);
// A gateway node's data: a JSON array of texts (null: none).
error UnmarshalGatewayServers(std::string_view data, std::vector<std::string>& out);

// --- Results ----------------------------------------------------------------
// These carry their values together with the error, because the callers use
// the exists flag (and what was gathered) also when an error is reported.

// A record node: whether it exists, its data and its status (version).
struct [[nodiscard]] NodeRead {
  bool exists = false;
  std::string data;
  zk::Stat stat;
  error err;
};

struct [[nodiscard]] ScanInfoRead {
  AgtScanInfo info;
  bool exists = false;
  error err;
};

struct [[nodiscard]] DataServerRead {
  DataserverInfo info;
  bool exists = false;
  error err;
};

struct [[nodiscard]] GatewayRead {
  std::vector<std::string> dataservers;
  bool exists = false;
  error err;
};

struct [[nodiscard]] DataServerList {
  std::vector<DataserverInfo> servers;  // those gathered before a failure too
  error err;
};

struct [[nodiscard]] GatewayList {
  std::vector<DatascalegatewayInfo> gateways;  // those gathered before a failure too
  error err;
};

// --- Scanner settings -------------------------------------------------------

// Makes sure A exists. ErrCreateFailed "Error while creating root agent
// config object" with the failure of the test or creation as cause.
error vzkSanityCheck();

// Reads A/<agent>/scnrconfig, or A/scnrdefaultinfo for the agent
// "scnrdefaultinfo". vzkSanityCheck's failure as it is; ErrConfigReadFailed
// "Error while checking object <agent>" / "Error while reading object
// <agent>" with cause. A missing node: exists false, no error; a node whose
// read fails: exists true with the error.
// Every caller must look at `err` before `exists` and treat exists true
// with an error as a failure: the node is there but its settings were not
// read. Taken as "present" (for instance "already up to date, nothing to
// write") it would keep settings nobody has seen; taken as "missing" it
// would write over them.
NodeRead vzkGetScanConfig(const std::string& agent);

// Writes an agent's settings (the defaults for "scnrdefaultinfo"), making
// the agent's node when missing, then creating the record node or
// replacing it at the version just read. ErrConfigWriteFailed with "Error
// while checking object <agent>", "Error while writing object <agent>" or
// "Error while marshaling scan object <agent>"; a version conflict is a
// write failure and is not retried.
error vzkSetScanConfig(const std::string& agent, const AgtScanInfo& info);

// The default settings. A failed read: ErrConfigReadFailed "Scanner Default
// setting not found" with cause; data that does not decode (a missing node
// has none): ErrConfigReadFailed "Scanner Default setting cannot be
// unmarshalled" with the decoder's failure. `exists` is the node's
// existence in every case.
ScanInfoRead GetDefaultScanInfo();

// vzkSetScanConfig("scnrdefaultinfo", info).
error SetDefaultScanInfo(const AgtScanInfo& info);

// --- Media volume -----------------------------------------------------------

// Writes M/mediavolpath, then M/servername, each at the version just read.
// Failures are the store client's errors, unchanged; a failure of the
// second write leaves the first one done.
error SetMediaVolume(const std::string& path, const std::string& server);

// --- Scale-out records ------------------------------------------------------

// Makes sure D, D/dataservers, D/datagateways and D/serverkey exist, in
// this order. ErrCreateFailed "Error while creating root datascale node"
// with cause.
error vzkDatascaleInitCheck();

// Read D/serverkey/<id>, D/dataservers/<name>, D/datagateways/<address>.
// vzkDatascaleInitCheck's failure as it is; a failed test: ErrConfigWriteFailed
// "Error while checking object <key>" with cause; a missing node: exists
// false, no error; a failed read: exists true and the client's error.
NodeRead GetServerKeyConfig(const std::string& server_id);
NodeRead vzkGetDataServerConfig(const std::string& server_name);
NodeRead vzkGetDataGatewayConfig(const std::string& gateway_address);

// A data server's record / a gateway's data-server addresses. A failed read:
// ErrConfigReadFailed "configuration not found" with cause; data that does
// not decode: ErrConfigReadFailed "Error while unmarshaling object <name>".
DataServerRead GetDataServerInfoByName(const std::string& server_name);
GatewayRead GetGatewayInfoByName(const std::string& gateway_address);

// Every data server / gateway, in the order the store lists them; a node
// that vanished meanwhile is skipped. L missing or its test failing:
// ErrCreateFailed "Error <L> node doesn't exists"; listing failing:
// ErrConfigWriteFailed "Error while listing childrens for <L>"; one record
// failing: ErrConfigReadFailed "Error while getting dataserver info for
// <name>" / "Error while getting gateway info for <address>", returned with
// the records gathered before it.
DataServerList GetAllDataServerInfo();
GatewayList GetAllGatewayInfo();

namespace internal {
// Runs `hook` with the node's path between the version test and the
// conditional write of vzkSetScanConfig and SetMediaVolume (null: nothing),
// so a test can change the node in between.
void SetBeforeConditionalWriteForTesting(std::function<void(const std::string& path)> hook);
}  // namespace internal

}  // namespace vyr::vzk
