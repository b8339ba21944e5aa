#include "tools/nodeswap/nodeswap.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/base/file_lock.h"
#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/json_writer.h"
#include "shared/base/strings.h"
#include "shared/productfiles/config.h"
#include "shared/vzk/vzk.h"

namespace vyr::nodeswap {
namespace {

using base::Join;
using base::Split;

constexpr mode_t kFileMode = 0644;
constexpr const char* kStoreLineKey = "ZK_URI";

void PrintWithError(const char* message, const error& err) {
  base::Println(message, err);
}

bool ValidHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  return true;
}

// A host name or address, or an IPv6 address in brackets; never a port:
// the ports are added to every entry when the lists are derived.
bool ValidEntry(const std::string& entry) {
  if (!entry.empty() && entry.front() == '[') {
    if (entry.back() != ']') return false;
    in6_addr a6;
    return inet_pton(AF_INET6, entry.substr(1, entry.size() - 2).c_str(), &a6) == 1;
  }
  return ValidHostName(entry);
}

// The entry as it can be shown on a terminal: control characters and
// bytes outside ASCII as \xNN.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string getInfraURI(const std::string& hosts, int port) {
  std::vector<std::string> entries = Split(hosts, ',');
  for (std::string& e : entries) e = fmt::format("{}:{}", e, port);
  return Join(entries, ",");
}

Result<std::string> ParseInfraNodes(const std::string& config) {
  // The store line is read as the dashboard reads it: the last one wins,
  // and one without "=" fails the read, since the list it stands for is
  // unknown (taking it as empty would drop every node on the next change).
  productfiles::ConfigScanner scanner(productfiles::StoreLineRule::kValueRequired);
  for (const std::string& line : Split(config, '\n')) {
    if (error err = scanner.Line(line)) return err;
  }
  const std::string value = scanner.Addrs().zk;
  // The store port comes off an entry only where it is that entry's port,
  // so a port such as 22820 stays whole.
  const std::string suffix = fmt::format(":{}", kStorePort);
  std::vector<std::string> entries = Split(value, ',');
  for (std::string& e : entries) {
    if (e.size() >= suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0) {
      e.erase(e.size() - suffix.size());
    }
  }
  return Join(entries, ",");
}

std::string RewriteConfig(const std::string& config, const std::string& store_list) {
  std::vector<std::string> lines = Split(config, '\n');
  for (std::string& line : lines) {
    if (line.find(kStoreLineKey) != std::string::npos) line = "ZK_URI = " + store_list;
  }
  return Join(lines, "\n");
}

Result<std::string> RewriteConfigStatus(const std::string& status, const std::string& store_list,
                                        const std::string& kafka_list,
                                        const std::string& search_list) {
  // One JSON object and nothing after it, as every reader of the file takes
  // it: what follows the object would be lost by the rewrite.
  auto parsed = productfiles::ParseConfigStatus(status);
  if (!parsed.ok()) return parsed.err;
  nlohmann::json& doc = parsed.value;
  doc["zkURI"] = store_list;
  doc["esURI"] = search_list;
  doc["kafkaURI"] = kafka_list;
  return base::MarshalJson(doc);
}

Result<std::string> getCurrInfraNodes(const Files& files) {
  auto content = base::ReadFile(files.config);
  if (!content.ok()) {
    PrintWithError("Error reading config file", content.err);
    return content.err;
  }
  auto hosts = ParseInfraNodes(content.value);
  if (!hosts.ok()) PrintWithError("Error reading config file", hosts.err);
  return hosts;
}

Result<std::string> replaceInfraNode(const std::string& old_node, const std::string& new_node,
                                     const Files& files) {
  auto current = getCurrInfraNodes(files);
  if (!current.ok()) return current.err;
  std::vector<std::string> entries = Split(current.value, ',');
  for (std::string& e : entries) {
    if (e == old_node) {
      e = new_node;
      return Join(entries, ",");
    }
  }
  return NewError("Old infra node not found in config file");
}

std::string AddedHostList(const std::string& current, const std::string& infra) {
  // With no node yet, the new list is the added nodes alone: a leading
  // comma would make an empty first entry (":2282", ":9400", ":9094").
  return current.empty() ? infra : current + "," + infra;
}

// Both changes hold the lock from the read of the node list until the
// status file is written, so that two runs never interleave their reads
// and writes.
error AddNodes(const std::string& infra, const Files& files) {
  if (infra.empty()) return NewError("No infra node entry found");
  auto lock = base::FileLock::Take(files.lock(), "nodeswap", {kLockWait, kLockPoll});
  if (!lock.ok()) return lock.err;
  auto current = getCurrInfraNodes(files);
  if (!current.ok()) return current.err;
  return UpdateZK(AddedHostList(current.value, infra), files);
}

error ReplaceNode(const std::string& old_node, const std::string& new_node, const Files& files) {
  if (old_node.empty()) return NewError("Old infra node value is missing");
  if (new_node.empty()) return NewError("New infra node value is missing");
  auto lock = base::FileLock::Take(files.lock(), "nodeswap", {kLockWait, kLockPoll});
  if (!lock.ok()) return lock.err;
  auto hosts = replaceInfraNode(old_node, new_node, files);
  if (!hosts.ok()) return hosts.err;
  return UpdateZK(hosts.value, files);
}

error UpdateZK(const std::string& hosts, const Files& files) {
  const std::string store_list = getInfraURI(hosts, kStorePort);
  ::setenv("ZK_URI", store_list.c_str(), 1);
  struct UnsetOnExit {
    ~UnsetOnExit() { ::unsetenv("ZK_URI"); }
  } unset_on_exit;

  if (error e = vzk::InitVZK()) {
    PrintWithError("Error initialising zk client", e);
    return e;
  }
  const std::string search_list = getInfraURI(hosts, kSearchPort);
  const std::string kafka_list = getInfraURI(hosts, kKafkaPort);
  if (error e = vzk::SetConfigParam("esuri", search_list)) {
    PrintWithError("Error while setting esURI in zk", e);
    return e;
  }
  if (error e = vzk::SetConfigParam("kafkauri", kafka_list)) {
    PrintWithError("Error while setting kafkaURI in zk", e);
    return e;
  }
  if (error e = changeConfigFile(store_list, files)) return e;
  return updateConfigStatus(store_list, kafka_list, search_list, files);
}

error changeConfigFile(const std::string& store_list, const Files& files) {
  auto content = base::ReadFile(files.config);
  if (!content.ok()) {
    PrintWithError("Error reading config file", content.err);
    return content.err;
  }
  if (error e = base::WriteFileAtomic(files.config, RewriteConfig(content.value, store_list),
                                      kFileMode)) {
    return NewError(fmt::format("Error writing config file {}", ErrorText(e)));
  }
  return nullptr;
}

error updateConfigStatus(const std::string& store_list, const std::string& kafka_list,
                         const std::string& search_list, const Files& files) {
  auto content = base::ReadFile(files.status);
  if (!content.ok()) return content.err;
  auto rewritten = RewriteConfigStatus(content.value, store_list, kafka_list, search_list);
  if (!rewritten.ok()) return rewritten.err;
  return base::WriteFileAtomic(files.status, rewritten.value, kFileMode);
}

error ValidateNodeList(const std::string& option, const std::string& value) {
  for (const std::string& entry : Split(value, ',')) {
    if (!ValidEntry(entry)) {
      return NewError(fmt::format(
          "invalid value \"{}\" for -{}: each entry must be a host name or address without a "
          "port, blanks, control characters or \"=\"",
          Printable(entry), option));
    }
  }
  return nullptr;
}

}  // namespace vyr::nodeswap
