// nodeswap: adds infrastructure nodes to, or replaces one in, the node list
// held in the configuration file, the configuration status file and the
// store parameters "esuri" and "kafkauri".
//
// Console messages go to standard output, one line each; a message printed
// with an error is the message, a blank and the error's text.
#pragma once

#include <chrono>
#include <string>

#include "shared/base/error.h"
#include "shared/productfiles/paths.h"

namespace vyr::nodeswap {

inline constexpr int kStorePort = 2282;
inline constexpr int kSearchPort = 9400;
inline constexpr int kKafkaPort = 9094;

// How long a change waits for another run's lock, and how often it looks.
inline constexpr std::chrono::milliseconds kLockWait{60000};
inline constexpr std::chrono::milliseconds kLockPoll{100};

// The files nodeswap reads and rewrites (tests point them elsewhere).
struct Files {
  std::string config = productfiles::kConfigFile;
  std::string status = productfiles::kConfigStatusFile;

  // The lock file beside the configuration file: made (mode 0600) by the
  // first change and never removed; only a regular file there, not a
  // symbolic link, is taken (base::FileLock).
  std::string lock() const { return config + ".lock"; }
};

// Each change takes the exclusive lock on files.lock() before it reads the
// node list and keeps it until the status file is written or the change
// fails; a change that finds the lock held waits for it up to kLockWait,
// then fails naming the lock file. Empty arguments are refused before the
// lock is taken.
error AddNodes(const std::string& infra, const Files& files = {});
error ReplaceNode(const std::string& old_node, const std::string& new_node,
                  const Files& files = {});

// The list AddNodes applies: the current list, a comma and the added
// nodes; the added nodes alone when the current list is empty.
std::string AddedHostList(const std::string& current, const std::string& infra);

// Applies a host list: store parameters, then the configuration file, then
// the status file. ZK_URI is set only while it runs. The caller holds the
// lock (AddNodes, ReplaceNode).
error UpdateZK(const std::string& hosts, const Files& files = {});
error changeConfigFile(const std::string& store_list, const Files& files = {});
error updateConfigStatus(const std::string& store_list, const std::string& kafka_list,
                         const std::string& search_list, const Files& files = {});

// Every entry of the comma-separated `hosts` followed by ":<port>".
std::string getInfraURI(const std::string& hosts, int port);
Result<std::string> getCurrInfraNodes(const Files& files = {});
Result<std::string> replaceInfraNode(const std::string& old_node, const std::string& new_node,
                                     const Files& files = {});

// Pure forms of the file rules, shared by the operations and the fuzzers.
// The host list of a configuration file's content: the value of the last
// store line (productfiles::StoreLineValue), with the store port taken off
// every entry that carries it. A line naming ZK_URI without "=" fails, as
// in the dashboard (productfiles::StoreLineRule::kValueRequired).
Result<std::string> ParseInfraNodes(const std::string& config);
// The content with every store line replaced by "ZK_URI = <store_list>".
std::string RewriteConfig(const std::string& config, const std::string& store_list);
// The status file's content with "zkURI", "esURI" and "kafkaURI" set; fails
// when the content is not one JSON object with nothing after it but white
// space (productfiles::ParseConfigStatus).
Result<std::string> RewriteConfigStatus(const std::string& status, const std::string& store_list,
                                        const std::string& kafka_list,
                                        const std::string& search_list);

// Checks the value of -infra or -new (never -old, which is only compared
// with the list's entries): comma-separated entries, each a host name or
// address (an IPv6 address in brackets) without a port, since the ports
// are added to every entry; no blanks, control characters, "=" or empty
// entries. The error names the entry.
error ValidateNodeList(const std::string& option, const std::string& value);

}  // namespace vyr::nodeswap
