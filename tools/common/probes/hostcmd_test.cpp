/*
 * Pins the exact argument lists, the reading of each program's output and the two failure rules.
 * Most tests script a FakeCommandRunner with one result per argument list, call a run function,
 * then check both the run's error and the value read from the output. What the fake recorded
 * (calls, standard input, deadlines) shows what really reached the runner, or that nothing did.
 * One test runs the real openssl instead, so it needs that program on the search path. Fakes are
 * local to their test, so no scripted answer carries over to another.
 */
#include "tools/common/probes/hostcmd.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/command_fake.h"

namespace vyr::probes {
namespace {

using base::FakeCommandRunner;
using base::FakeExit;
using base::FakeNotStarted;
using Args = std::vector<std::string>;

// The other tests script their fakes through these same builder functions, so a wrong argument
// would change both sides there and go unnoticed. Only the literal words here catch it.
TEST(HostCommandArgs, AreExactArgumentLists) {
  struct Case {
    Args got, want;
  };
  const std::vector<Case> cases = {
      // The certificate comes on standard input (CertSubject opens it).
      {CertSubjectArgs(), {"openssl", "x509", "-noout", "-subject"}},
      {UnitStateArgs("docker"), {"systemctl", "is-active", "docker"}},
      {UnitRestartArgs("vaq-dashboard"), {"systemctl", "restart", "vaq-dashboard"}},
      {UnitMainPidArgs("vaq-vyr-zk"), {"systemctl", "show", "vaq-vyr-zk", "--property", "MainPID"}},
      {ProcessElapsedArgs("42"), {"ps", "-p", "42", "-o", "etimes"}},
      // The double quotes belong to the argument: docker prints them around
      // every value.
      {ContainerNetworksArgs(), {"docker", "network", "ls", "--format", "\"{{.Name}}\""}},
      {NetworkSubnetArgs(),
       {"docker", "network", "inspect", "-f", "\"{{(index (.IPAM.Config) 0).Subnet}}\"", "vyrnet"}},
      {ForwardChainArgs(), {"iptables", "-L", "FORWARD", "-n"}},
      {DefaultZoneArgs(), {"/usr/bin/firewall-cmd", "--get-default-zone"}},
      {ZonePortsArgs("public"), {"/usr/bin/firewall-cmd", "--zone=public", "--list-ports"}},
      {ZoneMasqueradeArgs("trusted"),
       {"/usr/bin/firewall-cmd", "--zone=trusted", "--query-masquerade"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// `found` and `host` are checked apart because an empty host can go with either answer: "CN = , O
// = Org" names a CN whose value is empty, while a line that ends in "CN = " loses its last blank
// to trimming and names none.
TEST(HostFromSubject, TakesTheCommonNameAlone) {
  struct Case {
    std::string output;
    bool found;
    std::string host;
  };
  // Take "O = Org\, CN = x, CN = real.example": the backslash keeps the first comma in the value
  // of O, so the next attribute starts only after the second comma and x is passed over. The form
  // "/CN=host" has no blanks around "=", so it does not match "CN = ".
  const std::vector<Case> cases = {
      {"subject=CN = host.example\n", true, "host.example"},
      {"  subject=CN = host.example  \n", true, "host.example"},
      // Attributes after the common name are not part of it.
      {"subject=C = US, CN = host, O = Org\n", true, "host"},
      {"subject=C = US, O = Org, CN = host\n", true, "host"},
      {"subject=CN = host + UID = 7\n", true, "host"},
      {"subject=CN = a, CN = b\n", true, "a"},
      // An escaped comma stays inside the value.
      {"subject=CN = a\\, b, O = Org\n", true, "a\\, b"},
      // A comma inside a quoted value does not end it.
      {"subject=C = US, CN = host.example, O = \"Org, Inc\"\n", true, "host.example"},
      {"subject=CN = \"a,b\", O = x\n", true, "\"a,b\""},
      // "CN = " inside another attribute's value is no common name.
      {"subject=O = ACN = x, CN = real\n", true, "real"},
      {"subject=O = \"Evil, CN = evil.example\", CN = real.example\n", true, "real.example"},
      {"subject=O = Org\\, CN = x, CN = real.example\n", true, "real.example"},
      {"CN = bare.example", true, "bare.example"},
      {"subject=CN = , O = Org\n", true, ""},
      {"subject=CN = \n", false, ""},  // trimmed, the blank after "=" is gone
      {"subject=C = US, O = Org\n", false, ""},
      {"subject= /C=US/CN=host\n", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const SubjectHost got = HostFromSubject(c.output);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.host, c.host);
  }
}

// The rows above are written by hand; here the subject line comes from the installed openssl, so a
// parser that merely agrees with those rows is not enough. The organisation holds a comma to make
// openssl protect it in its output.
TEST(HostFromSubject, ReadsWhatTheRealOpensslPrints) {
  char tmpl[] = "/tmp/vyrhealth_cert_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array, and
  // `dir` may be copied only after the call.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto& runner = base::SystemCommandRunner();
  // With -nodes the key is not encrypted and with -subj the name is given, so openssl has no
  // passphrase or name to ask for and cannot wait for an answer.
  const auto made = runner.Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj",
                                "/C=US/CN=host.example/O=Org, Inc"});
  ASSERT_TRUE(made.Succeeded()) << made.stderr_text;

  const auto subject = CertSubject(runner, FailWhen::kNonZeroExitOrStderr, dir + "/cert.pem");
  EXPECT_FALSE(subject.run.failed()) << subject.run.errout;
  EXPECT_EQ(subject.value.host, "host.example") << subject.run.out;

  // A certificate that cannot be opened fails at once, without openssl:
  // a FIFO or a device would hold openssl's own open until the deadline.
  ASSERT_EQ(::mkfifo((dir + "/fifo.pem").c_str(), 0600), 0);
  // The link is judged by what it leads to: /dev/zero would feed openssl bytes without end.
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.pem").c_str()), 0);
  // The wording tells the cases apart: a missing path is reported as "open ...", a path that
  // exists but is no regular file as "read ...".
  const struct {
    std::string file, err;
  } refused[] = {
      {dir + "/none.pem", "open " + dir + "/none.pem: no such file or directory"},
      {dir + "/fifo.pem", "read " + dir + "/fifo.pem: not a regular file"},
      {dir + "/zero.pem", "read " + dir + "/zero.pem: not a regular file"},
      {dir, "read " + dir + ": is a directory"},
  };
  // Nothing is scripted here; this runner serves to show, through Calls(), that no command was
  // started.
  FakeCommandRunner never;
  BoundedRunner bounded(runner, std::chrono::seconds(60));  // old behaviour: killed, not hung
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    // The casts give both elements one type, without which the braced list cannot be deduced.
    for (base::CommandRunner* r : {static_cast<base::CommandRunner*>(&bounded),
                                   static_cast<base::CommandRunner*>(&never)}) {
      // Under the laxer rule standard error does not count, so the failure must come from the
      // open's error itself and not from its text in `errout`.
      const auto subject = CertSubject(*r, FailWhen::kNonZeroExit, c.file);
      EXPECT_EQ(ErrorText(subject.run.err), c.err);
      EXPECT_EQ(subject.run.errout, c.err);
      EXPECT_FALSE(subject.value.found);
    }
  }
  EXPECT_TRUE(never.Calls().empty());
  std::filesystem::remove_all(dir);
}

// White space has to go before the characters of "MainPID=": in "  MainPID=0 \n" the leading
// blanks would otherwise stop the stripping at once. Digits are not among those characters, so the
// number itself is never shortened.
TEST(HostOutput, ProcessNumberAndElapsedTime) {
  const std::vector<std::pair<std::string, std::string>> pids = {
      {"MainPID=1234\n", "1234"},
      {"  MainPID=0 \n", "0"},
      {"MainPID=\n", ""},
      {"1234", "1234"},
      // Characters of "MainPID=" are stripped, not the word: a trailing "="
      // or "D" goes too.
      {"MainPID=42=", "42"},
  };
  for (const auto& [output, want] : pids) EXPECT_EQ(MainPidFromOutput(output), want) << output;

  // The heading ELAPSED is the first word, so the number is the second and later words are
  // ignored: "ELAPSED 5 6" gives 5. A heading alone gives nullopt, not 0, which would read as a
  // process just started.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> elapsed = {
      {"ELAPSED\n    120\n", 120},
      {"ELAPSED 5 6", 5},
      {"ELAPSED\n+7\n", 7},
      {"ELAPSED\n-3\n", -3},
      {"ELAPSED\nabc\n", std::nullopt},
      {"ELAPSED\n12s\n", std::nullopt},
      {"ELAPSED\n-\n", std::nullopt},
      {"ELAPSED\n99999999999999999999\n", std::nullopt},  // beyond 64 bits
      {"  ELAPSED\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, want] : elapsed) EXPECT_EQ(ElapsedFromOutput(output), want) << output;
}

TEST(HostOutput, NetworkAndFirewallReadings) {
  EXPECT_TRUE(IsActiveOutput("active\n"));
  EXPECT_TRUE(IsActiveOutput("  active \n"));
  // "inactive" contains "active", so a mere search would pass it; the whole trimmed word is
  // compared.
  EXPECT_FALSE(IsActiveOutput("inactive\n"));
  EXPECT_FALSE(IsActiveOutput("activating\n"));

  EXPECT_TRUE(ListsVyrNetwork("\"bridge\"\n\"vyrnet\"\n\"host\"\n"));
  EXPECT_FALSE(ListsVyrNetwork("\"bridge\"\n\"host\"\n"));

  // White space is trimmed first, or the blanks outside the quotes would keep the quotes in place.
  // A pair of quotes with nothing between them gives an empty subnet.
  const std::vector<std::pair<std::string, std::string>> subnets = {
      {"\"172.18.0.0/16\"\n", "172.18.0.0/16"},
      {"  \"172.18.0.0/16\"  \n", "172.18.0.0/16"},
      {"172.18.0.0/16\n", "172.18.0.0/16"},
      {"\"\"\n", ""},
      {"", ""},
  };
  for (const auto& [output, want] : subnets) EXPECT_EQ(SubnetFromOutput(output), want) << output;
  const std::string chain = "ACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n";
  EXPECT_TRUE(ChainHasSubnet(chain, "172.18.0.0/16"));
  EXPECT_FALSE(ChainHasSubnet(chain, "10.0.0.0/8"));
  EXPECT_TRUE(ChainHasSubnet(chain, ""));  // no network: nothing to look for

  // Only newlines are stripped from the zone and the masquerade answer.
  EXPECT_EQ(ZoneFromOutput("public\n"), "public");
  EXPECT_EQ(ZoneFromOutput("\npublic\n\n"), "public");
  EXPECT_EQ(ZoneFromOutput(" public \n"), " public ");
  EXPECT_TRUE(MasqueradeOn("yes\n"));
  EXPECT_TRUE(MasqueradeOn("\nyes\n\n"));
  EXPECT_TRUE(MasqueradeOn("yes"));
  EXPECT_FALSE(MasqueradeOn("no\n"));
  EXPECT_FALSE(MasqueradeOn(" yes\n"));

  struct Ports {
    std::string output;
    bool open;
  };
  // Order and additional ports such as 22 do not matter, but each required port needs its own
  // "/tcp" entry.
  const std::vector<Ports> ports = {
      {"24224/tcp 8105/tcp 8343/tcp 8344/tcp\n", true},
      {"8344/tcp 8343/tcp 22/tcp 8105/tcp 24224/tcp\n", true},
      {"24224/tcp 8343/tcp 8344/tcp\n", false},             // 8105 missing
      {"24224/tcp 8105/udp 8343/tcp 8344/tcp\n", false},    // 8105 not over TCP
      {"", false},
  };
  for (const auto& p : ports) EXPECT_EQ(PortsOpen(p.output), p.open) << p.output;
}

// Both rules judge the same result; the "warning only" row is the one that sets them apart.
TEST(RunFailure, EachRuleCountsWhatItShould) {
  struct Case {
    const char* name;
    base::CommandResult result;
    bool health_fails;     // kNonZeroExitOrStderr
    bool dashboard_fails;  // kNonZeroExit
  };
  // A run ended by a signal is built by hand: status -1 with signal 9. Neither rule may take it
  // for a success, even with standard error empty.
  base::CommandResult killed = FakeExit(0);
  killed.exit_status = -1;
  killed.signal = 9;
  const std::vector<Case> cases = {
      {"clean", FakeExit(0, "out"), false, false},
      {"warning only", FakeExit(0, "out", "warning: x\n"), true, false},
      {"non-zero exit", FakeExit(3, "out"), true, true},
      {"not started", FakeNotStarted(), true, true},
      {"killed", killed, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunFailure(c.result, FailWhen::kNonZeroExitOrStderr) != nullptr, c.health_fails)
        << c.name;
    EXPECT_EQ(RunFailure(c.result, FailWhen::kNonZeroExit) != nullptr, c.dashboard_fails) << c.name;
  }
  EXPECT_EQ(ErrorText(RunFailure(FakeExit(3), FailWhen::kNonZeroExit)), "exit status 3");
}

TEST(HostCommands, FailedRunsStillCarryTheirOutput) {
  char tmpl[] = "/tmp/vyrhealth_cert_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string cert = std::string(tmpl) + "/cert.pem";
  // The temporary stream closes at the end of this statement, so the text is on file before
  // CertSubject opens it. It need not be a real certificate, since the fake only records it.
  std::ofstream(cert) << "the certificate";
  FakeCommandRunner fake;
  fake.Set(CertSubjectArgs(),
           FakeExit(0, "subject=C = US, CN = srv.example, O = Org\n", "Warning: odd\n"));
  fake.Set(UnitStateArgs("docker"), FakeExit(3, "inactive\n"));
  fake.Set(UnitRestartArgs("vaq-vyr-data"), FakeExit(0, "", "Warning: unit changed on disk\n"));

  const auto subject = CertSubject(fake, FailWhen::kNonZeroExitOrStderr, cert);
  EXPECT_TRUE(subject.run.failed());  // standard error fails the health check's run...
  EXPECT_EQ(subject.run.errout, "Warning: odd\n");
  EXPECT_EQ(subject.value.host, "srv.example");  // ...but the output is still read
  const auto for_dashboard = CertSubject(fake, FailWhen::kNonZeroExit, cert);
  EXPECT_FALSE(for_dashboard.run.failed());
  EXPECT_TRUE(for_dashboard.value.found);
  // openssl reads the certificate on its standard input.
  EXPECT_EQ(fake.Inputs(), (std::vector<std::optional<std::string>>{"the certificate",
                                                                     "the certificate"}));
  std::filesystem::remove_all(tmpl);

  // The run and the value are separate answers: status 3 fails the run, and the word "inactive"
  // makes the value false.
  const auto docker = UnitActive(fake, "docker");
  EXPECT_TRUE(docker.run.failed());
  EXPECT_FALSE(docker.value);

  // The scripted restart exits with 0, so the warning alone fails it: RestartUnit takes no rule
  // and applies the stricter one.
  EXPECT_TRUE(RestartUnit(fake, "vaq-vyr-data").failed());
  EXPECT_TRUE(RestartUnit(fake, "vaq-vyr-auth").failed());  // not installed
}

TEST(HostCommands, DefaultZoneAndTheZoneChecks) {
  FakeCommandRunner fake;
  // The default zone ignores standard error...
  fake.Set(DefaultZoneArgs(), FakeExit(0, "public\n", "deprecation warning\n"));
  fake.Set(ZonePortsArgs("public"), FakeExit(0, "24224/tcp 8105/tcp 8343/tcp 8344/tcp\n"));
  // ...the zone checks do not.
  fake.Set(ZoneMasqueradeArgs("public"), FakeExit(0, "yes\n", "deprecation warning\n"));

  // The value goes straight into the zone checks below. Their answers are scripted for
  // "--zone=public", so a newline left on the zone would miss them.
  const auto zone = DefaultZone(fake);
  EXPECT_FALSE(zone.run.failed());
  EXPECT_EQ(zone.value, "public");
  const auto ports = ZonePortsOpen(fake, zone.value);
  EXPECT_FALSE(ports.run.failed());
  EXPECT_TRUE(ports.value);
  const auto masquerade = ZoneMasqueradeOn(fake, zone.value);
  // Failed, yet the value is true: callers must look at the run as well as the value.
  EXPECT_TRUE(masquerade.run.failed());
  EXPECT_TRUE(masquerade.value);

  FakeCommandRunner broken;
  // The message is on standard output here, where it would pass for a zone name if the value were
  // kept; unlike other readings, this one is dropped when the run fails.
  broken.Set(DefaultZoneArgs(), FakeExit(252, "FirewallD is not running\n"));
  const auto none = DefaultZone(broken);
  EXPECT_TRUE(none.run.failed());
  EXPECT_EQ(none.value, "");  // a failed zone is no zone

  // As the tools ask for it: the failure printed with the program's
  // standard error, no line end; a zone that came is not printed.
  broken.Set(DefaultZoneArgs(), FakeExit(252, "", "FirewallD is not running\n"));
  ::testing::internal::CaptureStdout();
  // Both calls fall within one capture, so the exact text also proves that the good one printed
  // nothing, despite its deprecation warning. The final newline is the program's own.
  const auto reported = ReportedDefaultZone(broken);
  const auto good = ReportedDefaultZone(fake);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error occured while getting default firewall zone : FirewallD is not running\n");
  EXPECT_FALSE(reported.ok());
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value, "public");
}

TEST(HostCommands, ContainerNetworkAndForwardChain) {
  FakeCommandRunner fake;
  fake.Set(ContainerNetworksArgs(), FakeExit(0, "\"bridge\"\n\"vyrnet\"\n"));
  fake.Set(NetworkSubnetArgs(), FakeExit(0, "\"172.18.0.0/16\"\n"));
  fake.Set(ForwardChainArgs(), FakeExit(0, "ACCEPT all -- 0.0.0.0/0 172.18.0.0/16\n"));
  EXPECT_TRUE(VyrNetworkListed(fake).value);
  const auto subnet = VyrNetworkSubnet(fake);
  EXPECT_EQ(subnet.value, "172.18.0.0/16");
  // The subnet is the destination in this rule and the source in the earlier listing; either place
  // counts, as the text is searched whole.
  EXPECT_TRUE(ForwardChainHasSubnet(fake, subnet.value).value);
  EXPECT_FALSE(ForwardChainHasSubnet(fake, "10.9.0.0/16").value);
}

// Two commands are chained: "MainPID=4242" is read as "4242", which becomes the argument of ps,
// whose second word gives 120.
TEST(HostCommands, UnitElapsedSeconds) {
  FakeCommandRunner fake;
  fake.Set(UnitMainPidArgs("vaq-vyr-zk"), FakeExit(0, "MainPID=4242\n"));
  fake.Set(ProcessElapsedArgs("4242"), FakeExit(0, "ELAPSED\n    120\n"));
  EXPECT_EQ(UnitElapsedSeconds(fake, "vaq-vyr-zk"), 120);

  // An inactive unit has main process 0, which ps does not know.
  fake.Set(UnitMainPidArgs("vaq-vyr-es"), FakeExit(0, "MainPID=0\n"));
  fake.Set(ProcessElapsedArgs("0"), FakeExit(1, "ELAPSED\n"));
  EXPECT_EQ(UnitElapsedSeconds(fake, "vaq-vyr-es"), std::nullopt);

  // A failed show gives nothing, whatever it printed.
  fake.Set(UnitMainPidArgs("vaq-vyr-kafka"), FakeExit(1, "MainPID=4242\n"));
  // ps still has its answer of 120 for 4242 from above, so nullopt can come only from the failed
  // show.
  EXPECT_EQ(UnitElapsedSeconds(fake, "vaq-vyr-kafka"), std::nullopt);

  // Output that is no process number never reaches ps as an argument.
  FakeCommandRunner odd;
  // Stripped, this leaves "-e", which ps would take for an option. The single recorded call is
  // systemctl's, and the empty pid below adds none.
  odd.Set(UnitMainPidArgs("x"), FakeExit(0, "MainPID=-e\n"));
  EXPECT_EQ(UnitElapsedSeconds(odd, "x"), std::nullopt);
  EXPECT_EQ(odd.Calls().size(), 1u);
  EXPECT_TRUE(ProcessElapsed(odd, "").run.failed());
  EXPECT_EQ(odd.Calls().size(), 1u);
}

// The four calls cover no deadline (300 s is given), a shorter one (500 ms stays), a longer one
// (900 s is cut to 300 s) and a call made through a host-command function. The answers do not
// matter, so none are scripted.
TEST(BoundedRunner, GivesEveryCallItsDeadlineAtMost) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  FakeCommandRunner fake;
  BoundedRunner bounded(fake, seconds(300));
  bounded.Run(UnitStateArgs("docker"));
  bounded.Run(UnitStateArgs("docker"), milliseconds(500));
  bounded.Run(UnitStateArgs("docker"), seconds(900));
  // The host-command functions pass none of their own.
  UnitActive(bounded, "docker");
  EXPECT_EQ(fake.Deadlines(), (std::vector<base::CommandDeadline>{
                                  seconds(300), milliseconds(500), seconds(300), seconds(300)}));
}

}  // namespace
}  // namespace vyr::probes
