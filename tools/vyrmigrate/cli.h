// The command line of vyrmigrate: `vyrmigrate ACTION [options]`.
//
// The first argument names the action, exactly (case-sensitive, two leading
// dashes): "--standalone", "--scale", "--verify", "--update", "--generate",
// "--count" or "--javaversion". Without it, or with any other word, the
// program ends with status 1 and prints nothing.
//
// "--javaversion" takes no options (further arguments are ignored). Every
// other action parses the remaining arguments with its own option set
// (base::FlagSet named after the action, without the dashes); every option
// is a text option with the empty default and every one is required:
//   standalone  zk_uri, prefix_path
//   scale       zk_uri, vyr_server
//   verify      zk_uri, key_pair
//   update      zk_uri, prefix_path
//   generate    (none)
//   count       zk_uri, secure
// A rejected option or a help request prints the parser's report and usage
// on standard error: status 2. A required option left empty prints the
// set's option list (no "Usage of" line) on standard error: status 1.
//
// Exit statuses after the action: 0 success; 1 the action failed (its
// messages are its own; the error itself is not printed); 2 "--standalone"
// found the RSA keys already generated. "--javaversion" ends with the
// runtime check's answer (0 new enough, 1 not).
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "shared/base/error.h"

namespace vyr::vyrmigrate {

// What each action word runs; RealActions() gives the tool's own. Tests
// substitute recorders.
struct ActionSet {
  // (store address, configuration path) -> keys already generated.
  std::function<Result<bool>(const std::string&, const std::string&)> standalone;
  // (store address, main server host).
  std::function<error(const std::string&, const std::string&)> scale;
  // (store address, key pair type).
  std::function<error(const std::string&, const std::string&)> verify;
  // (store address, configuration path) -> exit status.
  std::function<int(const std::string&, const std::string&)> update;
  std::function<error()> generate;
  // (search host, secure text).
  std::function<error(const std::string&, const std::string&)> count;
  // -> 0 new enough, 1 not.
  std::function<int()> javaversion;
};

ActionSet RealActions();

// Runs the command line `args` (the arguments after the program name) and
// returns the exit status. Parser reports, usage and option lists go to
// `err`.
int RunCli(std::span<const std::string> args, const ActionSet& actions, std::FILE* err = stderr);

// The help texts of the options.
inline constexpr char kZkUriHelp[] = "Specify the Zookeeper URI. {Required}";
inline constexpr char kPrefixPathHelp[] = "Specify the Configuration path. {Required}";
inline constexpr char kVyrServerHelp[] = "Specify the VYR Server address. {Required}";
inline constexpr char kKeyPairHelp[] = "Specify the Key pair type. (cert | rsa) {Required}";
inline constexpr char kSecureHelp[] = "Specify if secure or no. (yes | no) {Required}";

}  // namespace vyr::vyrmigrate
