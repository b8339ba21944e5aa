// The host programs that the health check and the status dashboard run:
// their exact argument lists, how each one's output is read, and when a run
// counts as failed.
//
// Every program runs to its end through a base::CommandRunner (never a
// shell); programs but firewall-cmd are found on the search path. Output
// and standard error come back with every run, so each run has buffers of
// its own; the health check's habit of reusing one pair of buffers and
// emptying them after each command leaves nothing behind from one command
// to the next, which fresh buffers per run reproduce.
//
// Failure rules (FailWhen). The health check counts a run as failed when
// the program cannot start, exits non-zero, or writes anything on standard
// error (but for the default zone, which ignores standard error). The
// dashboard counts only the start and the exit status, but for the zone
// ports and zone masquerade commands, which it judges as the health check
// does. The defaults below are the health check's; the dashboard passes
// its own rule. A failed run still carries the output it got: every caller
// evaluates it anyway.
//
// Deadlines: the run functions pass none of their own; a caller that bounds
// its host programs hands them a BoundedRunner, which gives every call its
// deadline (the program's process group is killed when it passes, and the
// run fails as for a non-zero exit: base/command.h).
//
// The parsing functions are pure; the run functions only call the runner
// (ReportedDefaultZone also prints its failure).
// All are thread-safe when the runner is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/command.h"
#include "shared/base/error.h"
#include "shared/productfiles/paths.h"

namespace vyr::probes {

inline constexpr char kFirewallCmd[] = "/usr/bin/firewall-cmd";
// The product's container network.
inline constexpr char kVyrNetwork[] = "vyrnet";
// The TCP ports the firewall's default zone must have open, in this order.
inline constexpr std::array<std::string_view, 4> kFirewallPorts = {"24224", "8105", "8343",
                                                                    "8344"};

enum class FailWhen {
  kNonZeroExit,          // the program cannot start or exits other than with 0
  kNonZeroExitOrStderr,  // the same, or it writes anything on standard error
};

// One run of a host program as its caller sees it.
struct HostRun {
  error err;               // null when the run succeeded under its rule
  std::string out;         // standard output as the program wrote it
  std::string errout;      // standard error as the program wrote it
  bool failed() const { return err != nullptr; }
};

// A run together with what the caller takes from its output. `value` is
// computed from the output even when the run failed.
template <class T>
struct HostValue {
  HostRun run;
  T value{};
};

// A runner that gives every call through it a deadline of at most `bound`
// (a shorter deadline asked for by the caller stays). Thread-safe when the
// runner it wraps is; it must outlive no call of that runner.
class BoundedRunner final : public base::CommandRunner {
 public:
  BoundedRunner(base::CommandRunner& runner, std::chrono::milliseconds bound)
      : runner_(runner), bound_(bound) {}
  using base::CommandRunner::Run;
  base::CommandResult Run(const std::vector<std::string>& argv, base::CommandDeadline deadline,
                          int input) override {
    return runner_.Run(argv, deadline && *deadline < bound_ ? *deadline : bound_, input);
  }

 private:
  base::CommandRunner& runner_;
  const std::chrono::milliseconds bound_;
};

// Null when `result` passes `rule`; otherwise its start or exit error, or
// "wrote on standard error".
error RunFailure(const base::CommandResult& result, FailWhen rule);
// `input`: the descriptor the program reads as its standard input
// (base::kNoInput: /dev/null).
HostRun RunHost(base::CommandRunner& runner, const std::vector<std::string>& argv, FailWhen rule,
                int input = base::kNoInput);

// ---- Argument lists ----

// openssl x509 -noout -subject, the certificate file on its standard input
std::vector<std::string> CertSubjectArgs();
// systemctl is-active <unit>
std::vector<std::string> UnitStateArgs(std::string_view unit);
// systemctl restart <unit>
std::vector<std::string> UnitRestartArgs(std::string_view unit);
// systemctl show <unit> --property MainPID
std::vector<std::string> UnitMainPidArgs(std::string_view unit);
// ps -p <pid> -o etimes
std::vector<std::string> ProcessElapsedArgs(std::string_view pid);
// docker network ls --format "{{.Name}}"   (the double quotes are part of the argument)
std::vector<std::string> ContainerNetworksArgs();
// docker network inspect -f "{{(index (.IPAM.Config) 0).Subnet}}" vyrnet   (quotes likewise)
std::vector<std::string> NetworkSubnetArgs();
// iptables -L FORWARD -n
std::vector<std::string> ForwardChainArgs();
// /usr/bin/firewall-cmd --get-default-zone
std::vector<std::string> DefaultZoneArgs();
// /usr/bin/firewall-cmd --zone=<zone> --list-ports
std::vector<std::string> ZonePortsArgs(std::string_view zone);
// /usr/bin/firewall-cmd --zone=<zone> --query-masquerade
std::vector<std::string> ZoneMasqueradeArgs(std::string_view zone);

// ---- Reading the output (pure) ----

struct SubjectHost {
  bool found = false;  // the subject names a "CN = " attribute
  std::string host;    // its value; empty when not found
};
// The server's host name from the certificate subject line, e.g.
// "subject=C = US, CN = host.example, O = Org" -> "host.example": the value
// of the first attribute that starts "CN = ", up to the "," or "+" that
// starts the next attribute (one inside double quotes or after a backslash
// belongs to the value), trimmed of white space and otherwise as openssl
// wrote it. A "CN = " inside another attribute's value names no CN; a line
// without a CN attribute gives found=false and an empty host.
SubjectHost HostFromSubject(std::string_view output);
// The trimmed output is exactly "active".
bool IsActiveOutput(std::string_view output);
// The trimmed output with every character of "MainPID=" stripped from both
// ends: "MainPID=1234\n" -> "1234".
std::string MainPidFromOutput(std::string_view output);
// The second white-space-separated word as a decimal 64-bit number (an
// optional sign, then digits): nullopt with fewer than two words, or when
// that word is no such number (so a garbled ps line never passes for a
// process that has just started).
std::optional<int64_t> ElapsedFromOutput(std::string_view output);
// The output contains "vyrnet".
bool ListsVyrNetwork(std::string_view output);
// The output trimmed of white space, then of double quotes at both ends.
std::string SubnetFromOutput(std::string_view output);
// The chain listing contains the subnet (an empty subnet is always contained).
bool ChainHasSubnet(std::string_view chain, std::string_view subnet);
// The output with newlines stripped from both ends.
std::string ZoneFromOutput(std::string_view output);
// The output contains "<port>/tcp" for every port of kFirewallPorts.
bool PortsOpen(std::string_view output);
// The output with newlines stripped from both ends is exactly "yes".
bool MasqueradeOn(std::string_view output);

// ---- Running the commands ----

// The certificate subject of `cert_file` and the host name in it. The file
// is opened here as every data file is (base::OpenDataFile: only a regular
// file, and an open that never waits) and handed to openssl as its
// standard input; a file that cannot be opened fails the run at once with
// the open's error (as `err` and as `errout`), and nothing is run.
HostValue<SubjectHost> CertSubject(base::CommandRunner& runner,
                                   FailWhen rule = FailWhen::kNonZeroExitOrStderr,
                                   std::string_view cert_file = productfiles::kServerCertFile);
// Whether the unit is active.
HostValue<bool> UnitActive(base::CommandRunner& runner, std::string_view unit,
                           FailWhen rule = FailWhen::kNonZeroExitOrStderr);
// Restarts the unit; the health check's rule.
HostRun RestartUnit(base::CommandRunner& runner, std::string_view unit);
// The process number of the unit's main process (the dashboard's rule).
HostValue<std::string> UnitMainPid(base::CommandRunner& runner, std::string_view unit,
                                   FailWhen rule = FailWhen::kNonZeroExit);
// The elapsed seconds of process `pid` (the dashboard's rule). A `pid` that
// is not a plain decimal number is refused without running ps.
HostValue<std::optional<int64_t>> ProcessElapsed(base::CommandRunner& runner,
                                                 std::string_view pid,
                                                 FailWhen rule = FailWhen::kNonZeroExit);
// How long the unit's main process has run, in seconds: nullopt when either
// command fails or ps prints no elapsed time (ElapsedFromOutput).
std::optional<int64_t> UnitElapsedSeconds(base::CommandRunner& runner, std::string_view unit);
// Whether the container networks include vyrnet.
HostValue<bool> VyrNetworkListed(base::CommandRunner& runner,
                                 FailWhen rule = FailWhen::kNonZeroExitOrStderr);
// The subnet of vyrnet.
HostValue<std::string> VyrNetworkSubnet(base::CommandRunner& runner,
                                        FailWhen rule = FailWhen::kNonZeroExitOrStderr);
// Whether the forward chain mentions `subnet`.
HostValue<bool> ForwardChainHasSubnet(base::CommandRunner& runner, std::string_view subnet,
                                      FailWhen rule = FailWhen::kNonZeroExitOrStderr);
// The firewall's default zone; standard error does not fail this run. The
// zone is empty when the run failed.
HostValue<std::string> DefaultZone(base::CommandRunner& runner);
// The default zone as both tools ask for it: a failed run prints "Error
// occured while getting default firewall zone : %v" (the program's
// standard-error text, no line end) and gives the run's error.
Result<std::string> ReportedDefaultZone(base::CommandRunner& runner);
// Whether the zone has every port of kFirewallPorts open over TCP.
HostValue<bool> ZonePortsOpen(base::CommandRunner& runner, std::string_view zone);
// Whether the zone masquerades.
HostValue<bool> ZoneMasqueradeOn(base::CommandRunner& runner, std::string_view zone);

}  // namespace vyr::probes
