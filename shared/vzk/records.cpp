/*
 * Moves scanner settings, data-server and gateway records and the media volume between C++ values
 * and ZooKeeper nodes. A read first makes sure the parent nodes exist, then checks the name, tests
 * the node, gets its bytes and, in the typed readers, decodes them; the list readers repeat this
 * for the children of one list node. A write takes the version from an existence test and hands it
 * to Set, so that the store itself detects a change made in between. Everything runs on the
 * connection from internal::Connection(), and the one piece of state held here is the test hook.
 */
#include "shared/vzk/records.h"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "shared/base/json_writer.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/vzk.h"

namespace vyr::vzk {
namespace {

using base::jsonrecord::Json;
namespace jr = base::jsonrecord;

// --- Test hook --------------------------------------------------------------

struct Hook {
  // Guards before_write, which a test may replace while another thread is writing.
  std::mutex mu;
  std::function<void(const std::string&)> before_write;
};

Hook& hook() {
  // Allocated once and never freed, so a write that runs while static objects are being destroyed
  // still finds a live mutex.
  static Hook* h = new Hook();
  return *h;
}

// Called after the existence test and before the write that depends on it; that gap is where a
// test lets another client interfere.
void BeforeConditionalWrite(const std::string& path) {
  std::function<void(const std::string&)> f;
  {
    // The function is copied under the lock and run after it is released. A hook that called
    // SetBeforeConditionalWriteForTesting would otherwise lock the same non-recursive mutex twice.
    std::lock_guard lock(hook().mu);
    f = hook().before_write;
  }
  if (f) f(path);
}

// --- Helpers ----------------------------------------------------------------

// A name used as one node below its parent. Anything else would address
// another node than the one the caller named.
error CheckNodeName(const std::string& name) {
  // The length 2 is needed: built from the bare literal, the view would end at the NUL and search
  // for "/" alone. "." and ".." are refused as whole names only, so "a.b" passes.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return NewError("not a single node name: " + base::QuoteJson(name));
  }
  return nullptr;
}

// Makes sure `path` exists (empty). A creation that loses the race to
// another client that made the node meanwhile is as good as our own.
error EnsureNode(zk::Conn& conn, const std::string& path) {
  auto exists = conn.Exists(path);
  if (!exists.ok()) return exists.err;
  if (exists.value.first) return nullptr;
  // vzkCreateNode returns null on success, so the second test below runs only after a failed
  // creation. If that test fails too or finds no node, the creation's error is reported, not the
  // test's.
  error created = vzkCreateNode(path, "");
  if (!created) return nullptr;
  auto again = conn.Exists(path);
  if (again.ok() && again.value.first) return nullptr;
  return created;
}

std::string Child(const std::string& parent, const std::string& name) { return parent + "/" + name; }

// Shared read for the three scale-out getters. It has four outcomes: an error before or during the
// test (exists false), no node (exists false, no error), a failed read (exists true with the
// error), and success. Callers rely on the third to tell an unreadable record from an absent one.
NodeRead GetRecord(const char* parent, const std::string& key) {
  NodeRead out;
  if (error e = vzkDatascaleInitCheck()) {
    out.err = e;
    return out;
  }
  auto conn = internal::Connection();
  if (!conn.ok()) {
    out.err = conn.err;
    return out;
  }
  // Wraps only a refused name and a failed existence test; failures of the setup above and of the
  // read below go out as they came.
  const auto checking = [&](error cause) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Error while checking object " + key,
                       std::move(cause));
  };
  if (error e = CheckNodeName(key)) {
    out.err = checking(e);
    return out;
  }
  const std::string path = Child(parent, key);
  auto exists = conn.value->Exists(path);
  if (!exists.ok()) {
    out.err = checking(exists.err);
    return out;
  }
  out.stat = exists.value.second;
  if (!exists.value.first) return out;
  // Set before the read, so that a failing Get still reports the node as present.
  out.exists = true;
  auto got = conn.value->Get(path);
  if (!got.ok()) {
    // Drops the status taken from the existence test, so that no version is returned without the
    // data it belongs to.
    out.stat = zk::Stat{};
    out.err = got.err;
    return out;
  }
  out.data = std::move(got.value.first);
  // Get's own status replaces the one from Exists: if the node changed between the two calls, only
  // this one matches the returned bytes.
  out.stat = got.value.second;
  return out;
}

// --- Decoding ---------------------------------------------------------------

error DecodeJson(const Json& value, AgtScanInfo& out) {
  const std::array<jr::Field, 4> fields{{
      {"version", [&](const Json& v) { return jr::DecodeInt(v, "AgtScanInfo.version", out.Version); }},
      {"fdn", [&](const Json& v) { return jr::DecodeText(v, "AgtScanInfo.fdn", out.Fdn); }},
      {"is_incremental",
       [&](const Json& v) {
         return jr::DecodeText(v, "AgtScanInfo.is_incremental", out.IncrementalScan);
       }},
      {"schedule",
       [&](const Json& v) -> error {
         // Checks the kind here so that the error names the field: "daily" in place of an object
         // is reported against AgtScanInfo.schedule. Null is let through to the schedule's own
         // decoder.
         if (!v.is_null() && !v.is_object()) {
           return jr::MismatchError(v, "AgtScanInfo.schedule", "ScheduleT");
         }
         return schedule::DecodeJson(v, out.Schedule);
       }},
  }};
  return jr::DecodeObject(value, "AgtScanInfo", fields);
}

error DecodeJson(const Json& value, DataserverInfo& out) {
  const std::array<jr::Field, 4> fields{{
      {"server_uri",
       [&](const Json& v) { return jr::DecodeText(v, "DataserverInfo.server_uri", out.ServerUri); }},
      {"health", [&](const Json& v) { return jr::DecodeText(v, "DataserverInfo.health", out.Health); }},
      {"gateway_uri",
       [&](const Json& v) {
         return jr::DecodeText(v, "DataserverInfo.gateway_uri", out.GatewayUri);
       }},
      {"agents", [&](const Json& v) { return jr::DecodeTexts(v, "DataserverInfo.agents", out.Agents); }},
  }};
  return jr::DecodeObject(value, "DataserverInfo", fields);
}

error DecodeJson(const Json& value, DatascalegatewayInfo& out) {
  const std::array<jr::Field, 4> fields{{
      {"gateway_uri",
       [&](const Json& v) {
         return jr::DecodeText(v, "DatascalegatewayInfo.gateway_uri", out.GatewayUri);
       }},
      {"dataservers",
       [&](const Json& v) {
         // The key and the member differ in name: "dataservers" fills DataserverUri. Gateway nodes
         // do not store this object form; they hold a bare array, read by UnmarshalGatewayServers.
         return jr::DecodeTexts(v, "DatascalegatewayInfo.dataservers", out.DataserverUri);
       }},
      {"agents",
       [&](const Json& v) { return jr::DecodeTexts(v, "DatascalegatewayInfo.agents", out.Agents); }},
      {"health",
       [&](const Json& v) { return jr::DecodeText(v, "DatascalegatewayInfo.health", out.Health); }},
  }};
  return jr::DecodeObject(value, "DatascalegatewayInfo", fields);
}

// The type of `out` selects the DecodeJson overload. Empty data is a parse error rather than an
// empty record, which GetDefaultScanInfo depends on for an absent node.
template <class T>
error UnmarshalRecord(std::string_view data, T& out) {
  auto parsed = jr::Parse(data);
  if (!parsed.ok()) return parsed.err;
  return DecodeJson(parsed.value, out);
}

}  // namespace

// --- JSON forms -------------------------------------------------------------

void to_json(Json& j, const AgtScanInfo& info) {
  // Keys come out in the order they are assigned below, so moving a line changes the stored text.
  // Starting from an empty object also discards whatever `j` held.
  j = Json::object();
  j["version"] = info.Version;
  j["fdn"] = info.Fdn;
  j["is_incremental"] = info.IncrementalScan;
  j["schedule"] = info.Schedule;
}

void to_json(Json& j, const DataserverInfo& info) {
  j = Json::object();
  j["server_uri"] = info.ServerUri;
  j["health"] = info.Health;
  j["gateway_uri"] = info.GatewayUri;
  j["agents"] = info.Agents;
}

void to_json(Json& j, const DatascalegatewayInfo& info) {
  j = Json::object();
  j["gateway_uri"] = info.GatewayUri;
  j["dataservers"] = info.DataserverUri;
  j["agents"] = info.Agents;
  j["health"] = info.Health;
}

// Json(info) goes through the to_json overload for the record's type; a failure of MarshalJson is
// passed on in the Result.
Result<std::string> Marshal(const AgtScanInfo& info) { return base::MarshalJson(Json(info)); }
Result<std::string> Marshal(const DataserverInfo& info) { return base::MarshalJson(Json(info)); }
Result<std::string> Marshal(const DatascalegatewayInfo& info) {
  return base::MarshalJson(Json(info));
}

error Unmarshal(std::string_view data, AgtScanInfo& out) { return UnmarshalRecord(data, out); }
error Unmarshal(std::string_view data, DataserverInfo& out) { return UnmarshalRecord(data, out); }
error Unmarshal(std::string_view data, DatascalegatewayInfo& out) {
  return UnmarshalRecord(data, out);
}

error UnmarshalGatewayServers(std::string_view data, std::vector<std::string>& out) {
  auto parsed = jr::Parse(data);
  if (!parsed.ok()) return parsed.err;
  // The array has no enclosing record, so "value" is the name that decoding errors give it.
  return jr::DecodeTexts(parsed.value, "value", out);
}

// --- Scanner settings -------------------------------------------------------

error vzkSanityCheck() {
  auto conn = internal::Connection();
  if (!conn.ok()) return conn.err;
  if (error e = EnsureNode(*conn.value, kAgentConfigNode)) {
    return vtserr::New(vtserr::ErrCreateFailed, "Error while creating root agent config object", e);
  }
  return nullptr;
}

// Two layouts are read here. The defaults sit directly under the config node as
// agentconfig/scnrdefaultinfo, while "agent-7" is read from agentconfig/agent-7/scnrconfig.
// Reading creates agentconfig when needed but never an agent's node.
NodeRead vzkGetScanConfig(const std::string& agent) {
  NodeRead out;
  if (error e = vzkSanityCheck()) {
    out.err = e;
    return out;
  }
  auto conn = internal::Connection();
  if (!conn.ok()) {
    out.err = conn.err;
    return out;
  }
  std::string path;
  if (agent == kDefaultScanInfoName) {
    path = Child(kAgentConfigNode, agent);
  } else {
    // The fixed defaults name skips this test. For other names it must come before the path is
    // built, because "x/y" would add a level to the tree.
    if (error e = CheckNodeName(agent)) {
      out.err = vtserr::New(vtserr::ErrConfigReadFailed, "Error while checking object " + agent, e);
      return out;
    }
    path = Child(Child(kAgentConfigNode, agent), kScanConfigName);
  }
  auto exists = conn.value->Exists(path);
  if (!exists.ok()) {
    out.err = vtserr::New(vtserr::ErrConfigReadFailed, "Error while checking object " + agent,
                          exists.err);
    return out;
  }
  if (!exists.value.first) return out;
  // The node is there even when its read fails: say so, so that no caller
  // takes settings it could not read for missing ones and writes over them.
  out.exists = true;
  auto got = conn.value->Get(path);
  if (!got.ok()) {
    out.err =
        vtserr::New(vtserr::ErrConfigReadFailed, "Error while reading object " + agent, got.err);
    return out;
  }
  out.data = std::move(got.value.first);
  // The version that belongs to the bytes just read; when the node is absent or unreadable, stat
  // stays at its zero value.
  out.stat = got.value.second;
  return out;
}

error vzkSetScanConfig(const std::string& agent, const AgtScanInfo& info) {
  if (error e = vzkSanityCheck()) return e;
  auto conn = internal::Connection();
  if (!conn.ok()) return conn.err;
  // Adds the agent's name to the message and keeps the cause; `what` must therefore end in a
  // space.
  const auto failed = [&](const char* what, error cause) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, what + agent, std::move(cause));
  };

  std::string target;
  if (agent == kDefaultScanInfoName) {
    target = Child(kAgentConfigNode, agent);
  } else {
    if (error e = CheckNodeName(agent)) return failed("Error while checking object ", e);
    const std::string agent_node = Child(kAgentConfigNode, agent);
    auto exists = conn.value->Exists(agent_node);
    if (!exists.ok()) return failed("Error while checking object ", exists.err);
    if (!exists.value.first) {
      // ZooKeeper does not create parents, so the agent's node has to exist before the record
      // below it can be made. It stays behind, empty, if a later step fails.
      if (error created = vzkCreateNode(agent_node, "")) {
        // Another writer may have made the agent's node meanwhile.
        auto again = conn.value->Exists(agent_node);
        if (!again.ok() || !again.value.first) {
          return failed("Error while writing object ", created);
        }
      }
    }
    target = Child(agent_node, kScanConfigName);
  }

  auto json = Marshal(info);
  if (!json.ok()) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Error while marshaling scan object " + agent);
  }
  auto exists = conn.value->Exists(target);
  if (!exists.ok()) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Error while checking object " + agent);
  }
  // Nothing that reads the version again may be placed after this call, or the write would accept
  // a change made in the gap.
  BeforeConditionalWrite(target);
  // Conditional on what was just seen: a node changed or made by another
  // writer in between makes this write fail instead of overwriting.
  error written = exists.value.first
                      ? conn.value->Set(target, json.value, exists.value.second.version).err
                      : vzkCreateNode(target, json.value);
  if (written) return failed("Error while writing object ", written);
  return nullptr;
}

// Has no branch for an absent node: its data is empty, decoding fails, and the caller gets exists
// false together with the "cannot be unmarshalled" error. After a decoding failure `info` can hold
// the fields that were decoded.
ScanInfoRead GetDefaultScanInfo() {
  ScanInfoRead out;
  NodeRead read = vzkGetScanConfig(kDefaultScanInfoName);
  out.exists = read.exists;
  if (read.err) {
    out.err = vtserr::New(vtserr::ErrConfigReadFailed, "Scanner Default setting not found", read.err);
    return out;
  }
  if (error e = Unmarshal(read.data, out.info)) {
    out.err = vtserr::New(vtserr::ErrConfigReadFailed,
                          "Scanner Default setting cannot be unmarshalled", e);
  }
  return out;
}

error SetDefaultScanInfo(const AgtScanInfo& info) {
  return vzkSetScanConfig(kDefaultScanInfoName, info);
}

// --- Media volume -----------------------------------------------------------

error SetMediaVolume(const std::string& path, const std::string& server) {
  auto conn = internal::Connection();
  if (!conn.ok()) return conn.err;
  // Pointers avoid copying the two texts. The array order is the write order, and it decides which
  // value is already stored when the second write fails.
  const std::pair<const char*, const std::string*> writes[] = {{kMediaVolPathNode, &path},
                                                               {kServerNameNode, &server}};
  for (const auto& [node, value] : writes) {
    auto exists = conn.value->Exists(node);
    if (!exists.ok()) return exists.err;
    BeforeConditionalWrite(node);
    // The existence flag is not used: ZooKeeper's set does not create nodes, so an absent one
    // makes this call fail and the loop stop.
    auto set = conn.value->Set(node, *value, exists.value.second.version);
    if (!set.ok()) return set.err;
  }
  return nullptr;
}

// --- Scale-out records ------------------------------------------------------

error vzkDatascaleInitCheck() {
  auto conn = internal::Connection();
  if (!conn.ok()) return conn.err;
  // The parent comes first because ZooKeeper refuses a child whose parent does not exist. When all
  // four are there, the cost is four existence tests and no write.
  for (const char* node : {kDatascaleNode, kDataServersNode, kDataGatewaysNode, kServerKeyNode}) {
    if (error e = EnsureNode(*conn.value, node)) {
      return vtserr::New(vtserr::ErrCreateFailed, "Error while creating root datascale node", e);
    }
  }
  return nullptr;
}

// Returns the stored bytes undecoded; they may contain NUL, so use the string's size and not a C
// string.
NodeRead GetServerKeyConfig(const std::string& server_id) {
  return GetRecord(kServerKeyNode, server_id);
}

NodeRead vzkGetDataServerConfig(const std::string& server_name) {
  return GetRecord(kDataServersNode, server_name);
}

NodeRead vzkGetDataGatewayConfig(const std::string& gateway_address) {
  return GetRecord(kDataGatewaysNode, gateway_address);
}

namespace {

// A scale-out record read by name: the node's read, then its decoding into
// `out` with `decode` when it exists.
template <class Read, class Decode>
Read ReadNamedRecord(const NodeRead& read, const std::string& name, Decode decode) {
  // `decode` receives the whole result rather than a record, since the two result types keep their
  // values in different members. An absent node gives an empty result without error, unlike
  // GetDefaultScanInfo.
  Read out;
  out.exists = read.exists;
  if (read.err) {
    out.err = vtserr::New(vtserr::ErrConfigReadFailed, "configuration not found", read.err);
    return out;
  }
  if (read.exists) {
    if (error e = decode(read.data, out)) {
      out.err = vtserr::New(vtserr::ErrConfigReadFailed, "Error while unmarshaling object " + name, e);
    }
  }
  return out;
}

}  // namespace

DataServerRead GetDataServerInfoByName(const std::string& server_name) {
  return ReadNamedRecord<DataServerRead>(
      vzkGetDataServerConfig(server_name), server_name,
      [](const std::string& data, DataServerRead& out) { return Unmarshal(data, out.info); });
}

GatewayRead GetGatewayInfoByName(const std::string& gateway_address) {
  return ReadNamedRecord<GatewayRead>(
      vzkGetDataGatewayConfig(gateway_address), gateway_address,
      [](const std::string& data, GatewayRead& out) {
        return UnmarshalGatewayServers(data, out.dataservers);
      });
}

namespace {

// The children of the list node `list`, or the failure to report.
Result<std::vector<std::string>> ListChildren(const std::string& list) {
  if (error e = vzkDatascaleInitCheck()) return e;
  auto conn = internal::Connection();
  if (!conn.ok()) return conn.err;
  auto exists = conn.value->Exists(list);
  if (!exists.ok() || !exists.value.first) {
    // One message covers both a failed test and an absent node; only the failed test has a cause
    // to attach.
    return vtserr::New(vtserr::ErrCreateFailed, "Error " + list + " node doesn't exists",
                       exists.ok() ? nullptr : exists.err);
  }
  auto kids = conn.value->Children(list);
  if (!kids.ok()) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Error while listing childrens for " + list,
                       kids.err);
  }
  // The explicit move is needed because a member of a local variable is not moved on return by
  // itself.
  return std::move(kids.value);
}

}  // namespace

// Each child is read through the by-name getter, which repeats the four setup tests. With the base
// nodes in place, 10 servers cost 6 calls for the listing and 10 x 6 for the records, 66 in all.
DataServerList GetAllDataServerInfo() {
  DataServerList out;
  auto kids = ListChildren(kDataServersNode);
  if (!kids.ok()) {
    out.err = kids.err;
    return out;
  }
  for (const std::string& name : kids.value) {
    DataServerRead read = GetDataServerInfoByName(name);
    if (read.err) {
      out.err = vtserr::New(vtserr::ErrConfigReadFailed,
                            "Error while getting dataserver info for " + name, read.err);
      return out;
    }
    // A server deleted after the listing shows up as exists false without error, and is left out
    // instead of ending the walk.
    if (read.exists) out.servers.push_back(std::move(read.info));
  }
  return out;
}

GatewayList GetAllGatewayInfo() {
  GatewayList out;
  auto kids = ListChildren(kDataGatewaysNode);
  if (!kids.ok()) {
    out.err = kids.err;
    return out;
  }
  for (const std::string& address : kids.value) {
    GatewayRead read = GetGatewayInfoByName(address);
    if (read.err) {
      out.err = vtserr::New(vtserr::ErrConfigReadFailed,
                            "Error while getting gateway info for " + address, read.err);
      return out;
    }
    if (read.exists) {
      // The address comes from the node's name, since the node's data is only the array of data
      // servers. The initializer is positional, so the member order of DatascalegatewayInfo
      // matters here.
      out.gateways.push_back(DatascalegatewayInfo{address, std::move(read.dataservers), {}, ""});
    }
  }
  return out;
}

namespace internal {

// An empty function switches the hook off. A write that has already copied the old one may still
// run it after this returns.
void SetBeforeConditionalWriteForTesting(std::function<void(const std::string& path)> f) {
  std::lock_guard lock(hook().mu);
  hook().before_write = std::move(f);
}

}  // namespace internal
}  // namespace vyr::vzk
