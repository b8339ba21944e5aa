// The coordination-store client of the common library: the one store
// connection of the process (ZooKeeper over TLS with digest authentication,
// opened from ZK_URI), the product's node tree, the table of named
// parameters, and the log-level watch.
//
// Thread-safety: every operation may be called from any task. Opening the
// connection is done by one task at a time; a task that finds an attempt in
// progress waits for it and uses its result. The connection is never closed
// before the process exits.
//
// Digest credentials: the user name is ZK_DIGEST_USER (default "vyruser"),
// the password ZK_DIGEST_PASSWORD (no built-in value). Both are read from
// the environment when the connection is opened and are never logged.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/error.h"
#include "shared/productfiles/paths.h"
#include "shared/vzk/zk/transport.h"

namespace vyr::vzk {

// The node tree.
inline constexpr const char* kRootNode = "/quorlane";
inline constexpr const char* kProductNode = "/quorlane/vyr";
inline constexpr const char* kConfigNode = "/quorlane/vyr/config";
inline constexpr const char* kLogLevelNode = "/quorlane/vyr/config/loglevel";
inline constexpr const char* kRecoveryNode = "/quorlane/vyr/config/recovery";
inline constexpr const char* kMediaVolumeNode = "/quorlane/vyr/config/mediavolume";
inline constexpr const char* kMediaVolPathNode = "/quorlane/vyr/config/mediavolume/mediavolpath";
inline constexpr const char* kServerNameNode = "/quorlane/vyr/config/mediavolume/servername";

inline constexpr const char* kDefaultDigestUser = "vyruser";

// One row of the parameter table.
struct ConfParamT {
  std::string name;    // lower case
  std::string defVal;  // default value
};

// The 26 parameters, in table order.
const std::vector<ConfParamT>& ConfParams();

// Opens the store connection when there is none, on the comma-separated
// servers of ZK_URI (zk::Conn::Connect: blanks around an entry are dropped,
// an entry that is not a host with an optional port is skipped). Fails with
// ErrConfigReadFailed "Invalid ZK details" when ZK_URI is empty or unset.
error InitVZK();

// Reads a parameter, creating its node with the default when missing.
// "Invalid config parameter" for a name outside the table.
Result<std::string> GetConfigParam(const std::string& name);

// Writes a parameter, conditional on the node's version read just before.
error SetConfigParam(const std::string& name, const std::string& value);

// Whether the config node's child `name` exists. Does not open the
// connection: fails when none is open.
Result<bool> DoesNodeExists(const std::string& name);

// (row name, default, found) of the first row equal to the lower-cased name.
std::tuple<std::string, std::string, bool> IsValidParamName(const std::string& name);

// Makes sure the config node's child `row_name` exists (default as data).
error initConfigParam(const std::string& row_name, const std::string& def_val);

// Makes sure `path` exists, creating it with `data` and the access rule.
error initzNode(const std::string& path, const std::string& data);

// Creates `path` with `data` and the access rule; ErrConfigWriteFailed
// "Error while creating object <path>" with the client's error as cause.
error vzkCreateNode(const std::string& path, const std::string& data);

// The current log level and a rendezvous queue carrying each later value of
// the log-level node; a task follows the node for the rest of the process.
struct LogLevelWatch {
  std::string level;
  std::shared_ptr<base::Chan<std::string>> updates;
};
Result<LogLevelWatch> GetLogLevelW();

// The TLS files of the store connection (productfiles::kRel...): each one
// from certs/ under the working directory, unless missing there and present
// under `product_dir`.
Result<zk::TlsFiles> initTLS(const std::string& product_dir = productfiles::kProductDir);

// False only when the file system reports that `path` does not exist.
bool doesFileExists(const std::string& path);

namespace internal {
// The open store connection, opening it first when there is none (for the
// record operations of this package, which use the client directly).
Result<std::shared_ptr<zk::Conn>> Connection();
// Replaces the TLS dialer (the benchmark measures the plain port with it).
void SetDialerForTesting(zk::Dialer dialer);
// Closes and forgets the connection so a test can open it again.
void ResetForTesting();
}  // namespace internal

}  // namespace vyr::vzk
