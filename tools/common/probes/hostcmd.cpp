/*
 * Runs the host's own tools (openssl, systemctl, ps, docker, iptables, firewall-cmd) and turns
 * their text into values. Each query joins three parts: a function that builds the argument list,
 * RunHost, which runs it and decides whether it failed, and a pure function that reads the output.
 * RunAndRead ties them together for most queries and reads the output even after a failure, so
 * callers look at the run before they rely on the value. UnitElapsedSeconds chains two queries,
 * the second using the process number printed by the first.
 */
#include "tools/common/probes/hostcmd.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/unique_fd.h"

namespace vyr::probes {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// `set` is a set of characters, not a prefix or suffix: any of them is taken off both ends, in any
// order. Text made only of such characters gives an empty view.
std::string_view TrimSet(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

std::string_view TrimSpace(std::string_view s) { return TrimSet(s, kSpace); }

// The words are views into `s`, so its text must outlive them. Runs of blanks count as one
// separator and no empty word is produced.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (true) {
    pos = s.find_first_not_of(kSpace, pos);
    if (pos == std::string_view::npos) break;
    const auto end = s.find_first_of(kSpace, pos);
    words.push_back(s.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return words;
}

// Digits only: a sign, a blank or an empty text is refused.
bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value is parsed from whatever was printed, even when the run failed. This keeps answers of
// tools that report "no" through their exit code, but makes the value meaningful only together
// with `run`.
template <class T, class Parse>
HostValue<T> RunAndRead(base::CommandRunner& runner, const std::vector<std::string>& argv,
                        FailWhen rule, Parse parse, int input = base::kNoInput) {
  HostValue<T> v;
  v.run = RunHost(runner, argv, rule, input);
  v.value = parse(v.run.out);
  return v;
}

}  // namespace

// A bad exit is reported first; output on standard error counts as a failure only under the
// stricter rule, even when the exit code is zero.
error RunFailure(const base::CommandResult& result, FailWhen rule) {
  if (error err = result.ExitError()) return err;
  if (rule == FailWhen::kNonZeroExitOrStderr && !result.stderr_text.empty()) {
    return NewError("wrote on standard error");
  }
  return nullptr;
}

HostRun RunHost(base::CommandRunner& runner, const std::vector<std::string>& argv, FailWhen rule,
                int input) {
  base::CommandResult result = runner.Run(argv, std::nullopt, input);
  HostRun run;
  // Must come before the moves below, since it reads the standard error text that they take away.
  run.err = RunFailure(result, rule);
  run.out = std::move(result.stdout_text);
  run.errout = std::move(result.stderr_text);
  return run;
}

// ---- Argument lists ----

std::vector<std::string> CertSubjectArgs() { return {"openssl", "x509", "-noout", "-subject"}; }

// Unit, zone and process names are each passed inside a single argument, so a blank in one does
// not split it.
std::vector<std::string> UnitStateArgs(std::string_view unit) {
  return {"systemctl", "is-active", std::string(unit)};
}

std::vector<std::string> UnitRestartArgs(std::string_view unit) {
  return {"systemctl", "restart", std::string(unit)};
}

std::vector<std::string> UnitMainPidArgs(std::string_view unit) {
  return {"systemctl", "show", std::string(unit), "--property", "MainPID"};
}

// ps prints a heading line and then the seconds; ElapsedFromOutput relies on that heading being
// there.
std::vector<std::string> ProcessElapsedArgs(std::string_view pid) {
  return {"ps", "-p", std::string(pid), "-o", "etimes"};
}

std::vector<std::string> ContainerNetworksArgs() {
  return {"docker", "network", "ls", "--format", "\"{{.Name}}\""};
}

std::vector<std::string> NetworkSubnetArgs() {
  // The inner double quotes belong to the template and can show up around the subnet;
  // SubnetFromOutput takes them off.
  return {"docker", "network", "inspect", "-f", "\"{{(index (.IPAM.Config) 0).Subnet}}\"",
          kVyrNetwork};
}

// With -n iptables prints addresses as numbers, which ForwardChainHasSubnet needs to find the
// subnet as text.
std::vector<std::string> ForwardChainArgs() { return {"iptables", "-L", "FORWARD", "-n"}; }

std::vector<std::string> DefaultZoneArgs() { return {kFirewallCmd, "--get-default-zone"}; }

std::vector<std::string> ZonePortsArgs(std::string_view zone) {
  return {kFirewallCmd, "--zone=" + std::string(zone), "--list-ports"};
}

std::vector<std::string> ZoneMasqueradeArgs(std::string_view zone) {
  return {kFirewallCmd, "--zone=" + std::string(zone), "--query-masquerade"};
}

// ---- Reading the output ----

SubjectHost HostFromSubject(std::string_view output) {
  // openssl writes "subject=" and then the attributes as "KEY = value",
  // separated by "," (by "+" inside one part of the name); a value holding
  // such a character is put in double quotes, and a backslash escapes the
  // character after it. Walking the attributes one by one keeps a "CN = "
  // inside another attribute's value from being taken for the name.
  static constexpr std::string_view kPrefix = "subject=";
  static constexpr std::string_view kCn = "CN = ";
  std::string_view text = TrimSpace(output);
  if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  SubjectHost subject;
  size_t begin = 0;
  // Each round takes one attribute. For O = "A, CN = x", CN = host1 the first comma is inside
  // quotes, so the rounds see O = "A, CN = x" and then CN = host1, and the host is host1. The last
  // round leaves begin at size + 1, which ends the loop.
  while (begin <= text.size()) {
    size_t end = begin;
    bool quoted = false;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '\\') {
        // Steps over the escaped character as well, so an escaped quote or comma neither toggles
        // quoting nor ends the attribute.
        end += 2;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ',' || c == '+')) {
        break;
      }
      ++end;
    }
    // A backslash as the last character has moved end one past the text.
    end = std::min(end, text.size());
    std::string_view attribute = text.substr(begin, end - begin);
    // Drops the blank after a separator. For an attribute of blanks only, find_first_not_of gives
    // npos and the minimum turns that into its full length.
    attribute.remove_prefix(std::min(attribute.find_first_not_of(kSpace), attribute.size()));
    if (attribute.substr(0, kCn.size()) == kCn) {
      subject.found = true;
      subject.host = std::string(TrimSpace(attribute.substr(kCn.size())));
      // The first CN wins; later ones are not looked at.
      return subject;
    }
    begin = end + 1;
  }
  return subject;
}

// Compared whole, because "inactive" contains "active".
bool IsActiveOutput(std::string_view output) { return TrimSpace(output) == "active"; }

std::string MainPidFromOutput(std::string_view output) {
  // Works although TrimSet takes characters and not a prefix, because no digit is in the set:
  // "MainPID=1234" gives "1234". Unexpected output may leave other text, which ProcessElapsed
  // refuses.
  return std::string(TrimSet(TrimSpace(output), "MainPID="));
}

std::optional<int64_t> ElapsedFromOutput(std::string_view output) {
  const auto words = Words(output);
  // A heading without a second word means that ps found no such process.
  if (words.size() < 2) return std::nullopt;
  // The word after the heading: "ELAPSED 3600" gives 3600.
  std::string_view word = words[1];
  // An optional sign, then digits only; anything else (or a value out of
  // range) gives no value.
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (!IsDecimal(word)) return std::nullopt;
  // from_chars takes a minus but no plus, so a plus is dropped and a minus put back. Converting
  // with the sign also lets the lowest 64-bit value through.
  std::string digits = negative ? "-" + std::string(word) : std::string(word);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool ListsVyrNetwork(std::string_view output) {
  return output.find(kVyrNetwork) != std::string_view::npos;
}

std::string SubnetFromOutput(std::string_view output) {
  // Blanks go first, since the line end stands outside the quotes and would shield the closing
  // one.
  return std::string(TrimSet(TrimSpace(output), "\""));
}

bool ChainHasSubnet(std::string_view chain, std::string_view subnet) {
  return chain.find(subnet) != std::string_view::npos;
}

std::string ZoneFromOutput(std::string_view output) { return std::string(TrimSet(output, "\n")); }

bool PortsOpen(std::string_view output) {
  for (std::string_view port : kFirewallPorts) {
    // The protocol is part of the match, so a port opened for udp alone does not count. One
    // missing port decides the answer.
    if (output.find(std::string(port) + "/tcp") == std::string_view::npos) return false;
  }
  return true;
}

bool MasqueradeOn(std::string_view output) { return TrimSet(output, "\n") == "yes"; }

// ---- Running the commands ----

HostValue<SubjectHost> CertSubject(base::CommandRunner& runner, FailWhen rule,
                                   std::string_view cert_file) {
  // openssl would open a FIFO or a device itself and wait on it until the
  // run's deadline: the certificate is opened and checked here instead, and
  // openssl reads what was checked.
  const base::DataFileOpen cert = base::OpenDataFile(std::string(cert_file));
  // Nothing is run. The reason goes into errout too, so a caller that prints the command's error
  // text has something to show.
  if (cert.err) {
    HostValue<SubjectHost> refused;
    refused.run.err = cert.err;
    refused.run.errout = ErrorText(refused.run.err);
    return refused;
  }
  // The arguments name no input file, so openssl reads standard input, which is this descriptor.
  // `cert` owns it and must live until the run is over.
  return RunAndRead<SubjectHost>(runner, CertSubjectArgs(), rule, HostFromSubject, cert.fd.get());
}

// systemctl is-active exits non-zero for a unit that is not active, so a false value normally
// comes with a failed run.
HostValue<bool> UnitActive(base::CommandRunner& runner, std::string_view unit, FailWhen rule) {
  return RunAndRead<bool>(runner, UnitStateArgs(unit), rule, IsActiveOutput);
}

HostRun RestartUnit(base::CommandRunner& runner, std::string_view unit) {
  return RunHost(runner, UnitRestartArgs(unit), FailWhen::kNonZeroExitOrStderr);
}

HostValue<std::string> UnitMainPid(base::CommandRunner& runner, std::string_view unit,
                                   FailWhen rule) {
  return RunAndRead<std::string>(runner, UnitMainPidArgs(unit), rule, MainPidFromOutput);
}

HostValue<std::optional<int64_t>> ProcessElapsed(base::CommandRunner& runner,
                                                 std::string_view pid, FailWhen rule) {
  if (!IsDecimal(pid)) {
    // The number comes from another program's output; anything else in its
    // place would be read by ps as something other than a process number.
    HostValue<std::optional<int64_t>> refused;
    // Only the error is set here; errout stays as it was, as no command has written anything.
    refused.run.err = NewError("not a process number: \"" + std::string(pid) + "\"");
    return refused;
  }
  return RunAndRead<std::optional<int64_t>>(runner, ProcessElapsedArgs(pid), rule,
                                            ElapsedFromOutput);
}

// No value when either command fails or when ps printed no usable number; callers cannot tell
// these apart.
std::optional<int64_t> UnitElapsedSeconds(base::CommandRunner& runner, std::string_view unit) {
  const auto pid = UnitMainPid(runner, unit);
  if (pid.run.failed()) return std::nullopt;
  const auto elapsed = ProcessElapsed(runner, pid.value);
  if (elapsed.run.failed()) return std::nullopt;
  return elapsed.value;
}

HostValue<bool> VyrNetworkListed(base::CommandRunner& runner, FailWhen rule) {
  return RunAndRead<bool>(runner, ContainerNetworksArgs(), rule, ListsVyrNetwork);
}

HostValue<std::string> VyrNetworkSubnet(base::CommandRunner& runner, FailWhen rule) {
  return RunAndRead<std::string>(runner, NetworkSubnetArgs(), rule, SubnetFromOutput);
}

HostValue<bool> ForwardChainHasSubnet(base::CommandRunner& runner, std::string_view subnet,
                                      FailWhen rule) {
  // The lambda holds a view of `subnet`, which is enough because it is used only during this call.
  return RunAndRead<bool>(runner, ForwardChainArgs(), rule,
                          [subnet](std::string_view out) { return ChainHasSubnet(out, subnet); });
}

HostValue<std::string> DefaultZone(base::CommandRunner& runner) {
  HostValue<std::string> zone;
  zone.run = RunHost(runner, DefaultZoneArgs(), FailWhen::kNonZeroExit);
  // Unlike the other queries, the output is read only after success, so a failed run leaves the
  // zone empty. Messages on standard error do not count as failure here.
  if (!zone.run.failed()) zone.value = ZoneFromOutput(zone.run.out);
  return zone;
}

Result<std::string> ReportedDefaultZone(base::CommandRunner& runner) {
  HostValue<std::string> zone = DefaultZone(runner);
  if (zone.run.failed()) {
    base::Printf("Error occured while getting default firewall zone : %v", zone.run.errout);
    return zone.run.err;
  }
  // The move is spelled out because a member of a local is not moved by a plain return.
  return std::move(zone.value);
}

HostValue<bool> ZonePortsOpen(base::CommandRunner& runner, std::string_view zone) {
  return RunAndRead<bool>(runner, ZonePortsArgs(zone), FailWhen::kNonZeroExitOrStderr, PortsOpen);
}

// firewall-cmd answers "no" with a non-zero exit, so masquerading that is off gives a false value
// and a failed run together.
HostValue<bool> ZoneMasqueradeOn(base::CommandRunner& runner, std::string_view zone) {
  return RunAndRead<bool>(runner, ZoneMasqueradeArgs(zone), FailWhen::kNonZeroExitOrStderr,
                          MasqueradeOn);
}

}  // namespace vyr::probes
