// The Configuration and Scale categories against fake host programs and a
// fake service status call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/command_fake.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/hostcmd.h"
#include "tools/common/probes/probes_fake.h"
#include "tools/vyrdashboard/dashboard.h"

namespace vyr::vyrdashboard {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;
using base::FakeCommandRunner;
using base::FakeExit;
using base::FakeNotStarted;
using probes::ContainerNetworksArgs;
using probes::DefaultZoneArgs;
using probes::FakeBackends;
using probes::FakeRequester;
using probes::ForwardChainArgs;
using probes::NetworkSubnetArgs;
using probes::ProcessElapsedArgs;
using probes::ServiceStatusAddress;
using probes::UnitMainPidArgs;
using probes::UnitStateArgs;
using probes::ZoneMasqueradeArgs;
using probes::ZonePortsArgs;
using Strings = std::vector<std::string>;

// Passed to each run as the server host, so the service status address expected below starts with
// it.
constexpr char kHost[] = "vyr.test";
// Expected start times are this value minus the elapsed seconds: docker, up for 120 s, is expected
// at 1699999880.
constexpr int64_t kNow = 1700000000;  // the fake clock's time
// Two blanks, because the label ends in one and the format adds another. Two line ends, because
// the program's own "yes\n" is followed by the one in the format.
constexpr char kMasqueradeYes[] = "Mosqurade option -  yes\n\n";

// A unit whose main process `pid` has run for `seconds`.
void Running(FakeCommandRunner& r, const std::string& unit, const std::string& pid,
             int seconds) {
  // The up-time takes two programs: the first gives the unit's main pid, the second the elapsed
  // time of that pid. Units scripted on one runner therefore need different pids, or they would
  // share one elapsed answer.
  r.Set(UnitMainPidArgs(unit), FakeExit(0, "MainPID=" + pid + "\n"));
  r.Set(ProcessElapsedArgs(pid), FakeExit(0, "ELAPSED\n   " + std::to_string(seconds) + "\n"));
}

// Host programs that all pass; docker up for 120 s, fluentbit for 60 s.
void HealthyHost(FakeCommandRunner& r) {
  // The baseline that the tests start from. A test that wants a failure sets the same arguments
  // again afterwards, and the later answer counts.
  r.Set(UnitStateArgs("docker"), FakeExit(0, "active\n"));
  Running(r, "docker", "100", 120);
  Running(r, "vaq-vyr-fluentbit", "200", 60);
  r.Set(ContainerNetworksArgs(), FakeExit(0, "\"bridge\"\n\"vyrnet\"\n"));
  r.Set(NetworkSubnetArgs(), FakeExit(0, "\"172.18.0.0/16\"\n"));
  // Holds the subnet of the line above without its quotes, since that bare text is what the chain
  // is searched for.
  r.Set(ForwardChainArgs(), FakeExit(0, "ACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n"));
  r.Set(DefaultZoneArgs(), FakeExit(0, "public\n"));
  r.Set(ZonePortsArgs("public"), FakeExit(0, "24224/tcp 8105/tcp 8343/tcp 8344/tcp\n"));
  r.Set(ZoneMasqueradeArgs("public"), FakeExit(0, "yes\n"));
}

// A flat copy of one child that can be compared as a whole. The field since holds the child's
// Uptime, which is a start time in epoch seconds and not a duration; 0 stands for a child with no
// start time.
struct Record {
  std::string name, status;
  int64_t since;
  Strings info;
  friend bool operator==(const Record&, const Record&) = default;
  // Lets a failed comparison print the records as readable text.
  friend std::ostream& operator<<(std::ostream& os, const Record& r) {
    os << "{" << r.name << ", " << r.status << ", " << r.since << ", [";
    for (const auto& i : r.info) os << i << ";";
    return os << "]}";
  }
};

// Keeps the order of the children, so comparing the result also checks the order in which they
// were added. A Record has no place for grandchildren; the expectation inside makes them fail the
// test instead of dropping out unnoticed.
std::vector<Record> Records(const ServiceHealth& category) {
  std::vector<Record> out;
  for (const auto& c : category.Children) {
    EXPECT_TRUE(c->Children.empty()) << c->ServiceName;
    out.push_back({c->ServiceName, c->Status, c->Uptime, c->AdditionalInfo});
  }
  return out;
}

// RunCategory builds a new run each time and leaves it in run_, where Category reads the result.
// The run is declared last and so is destroyed before the backends and the clock it was used with.
class HostTest : public ::testing::Test {
 protected:
  // Runs one category on a fresh run with the given role and services;
  // returns what it printed.
  std::string RunCategory(FakeCommandRunner& runner, FakeRequester& http, const std::string& role,
                          const std::string& services, void (DashboardRun::*category)()) {
    // A new run starts with an empty root, which is why Category can expect exactly one child even
    // when a test loops over several cases.
    run_ = std::make_unique<DashboardRun>(Paths{}, runner, http, backends_);
    run_->SetRunStateForTesting(role, services, kHost);
    ::testing::internal::CaptureStdout();
    (run_.get()->*category)();
    // Capturing starts after the run is built and its state is set, so the text holds only what
    // the category itself printed.
    return ::testing::internal::GetCapturedStdout();
  }
  // The reference points into run_ and ends with the next RunCategory. When there is no child,
  // at() throws, as the expectation before it does not stop the test.
  const ServiceHealth& Category() {
    EXPECT_EQ(run_->root().Children.size(), 1u);
    return *run_->root().Children.at(0);
  }

  base::ScopedFakeClock clock_;
  FakeBackends backends_;
  std::unique_ptr<DashboardRun> run_;
};

// ---- Configuration ----

const std::vector<Record> kHealthyConfig = {
    {"Docker Daemon", kHealthy, kNow - 120, {}},
    {"VYR docker Network", kHealthy, 0, {}},
    {"VYR Network iptables", kHealthy, 0, {}},
    {"VYR Ports", kHealthy, 0, {}},
    {"VYR Network Masquerade", kHealthy, 0, {}},
    {"Fluentbit Service", kHealthy, kNow - 60, {}},
};

// Both roles that get the full set of checks must give the same records. The services text is
// empty here because the Configuration category does not look at it.
TEST_F(HostTest, ConfigurationOfAHealthyServer) {
  for (const char* role : {"standalone", "core"}) {
    FakeCommandRunner runner;
    HealthyHost(runner);
    FakeRequester http;
    http.Set(ServiceStatusAddress(kHost), 200);
    const std::string out = RunCategory(runner, http, role, "", &DashboardRun::AddConfigHealth);
    EXPECT_EQ(out, kMasqueradeYes) << role;
    EXPECT_EQ(Category().ServiceName, kConfigurationCategory);
    EXPECT_EQ(Category().Status, kHealthy) << role;
    EXPECT_EQ(Category().Uptime, 0);
    EXPECT_TRUE(Category().AdditionalInfo.empty());
    EXPECT_EQ(Records(Category()), kHealthyConfig) << role;
    // The service status call: POST over HTTPS, the body alone.
    const auto calls = http.Calls();
    // An assertion and not an expectation, since the lines after it index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "data");
    EXPECT_EQ(calls[0].address, "vyr.test:8105/api/v1/config/checkservicestatus");
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].body, R"({"service":"vaq-vyr-fluentbit","action":""})");
    // Every host program bounded.
    for (const auto& deadline : runner.Deadlines()) EXPECT_EQ(deadline, kWaitBound);
  }
}

// Each row changes the healthy server; the records it names differ from
// the healthy ones as given, every other record stays healthy.
TEST_F(HostTest, ConfigurationFailures) {
  // The change is applied on top of the healthy host. Then changed lists the records that differ,
  // category is the status of the whole, and out is the exact text printed.
  struct Case {
    const char* name;
    std::function<void(FakeCommandRunner&, FakeRequester&)> change;
    std::vector<Record> changed;
    const char* category;
    std::string out;
  };
  // An empty status means not checked. It is not kUnhealthy, so the category stays healthy in the
  // cases that use these two records.
  const Record kPortsUnchecked{"VYR Ports", "", 0, {}};
  const Record kMasqueradeUnchecked{"VYR Network Masquerade", "", 0, {}};
  const std::vector<Case> cases = {
      {"docker inactive",
       [](FakeCommandRunner& r, FakeRequester&) {
         r.Set(UnitStateArgs("docker"), FakeExit(3, "inactive\n"));
       },
       {{"Docker Daemon", kUnhealthy, 0, {"Docker", "Common_DaemonService2"}}},
       kUnhealthy,
       kMasqueradeYes},
      {"docker active, exit status ignored",
       [](FakeCommandRunner& r, FakeRequester&) {
         // Only the printed state counts for docker, so exit status 1 with "active" passes. The
         // Scale test below has the opposite rule for its units.
         r.Set(UnitStateArgs("docker"), FakeExit(1, "active\n", "warning\n"));
       },
       {},
       kHealthy,
       kMasqueradeYes},
      {"network listing fails",
       [](FakeCommandRunner& r, FakeRequester&) {
         // Two codes are expected: one for the failed run, and one because the empty output does
         // not name vyrnet.
         r.Set(ContainerNetworksArgs(), FakeExit(1, "", "Cannot connect to the Docker daemon\n"));
       },
       {{"VYR docker Network", kUnhealthy, 0, {"VYR_ErrConfig", "VYR_ErrConfig"}}},
       kUnhealthy,
       kMasqueradeYes},
      {"network listing fails but names vyrnet",
       [](FakeCommandRunner& r, FakeRequester&) {
         // The failed run adds its code, but the output still names vyrnet, so the status stays
         // healthy. A record can thus carry a code without being unhealthy.
         r.Set(ContainerNetworksArgs(), FakeExit(1, "\"vyrnet\"\n"));
       },
       {{"VYR docker Network", kHealthy, 0, {"VYR_ErrConfig"}}},
       kHealthy,
       kMasqueradeYes},
      {"no vyrnet",
       [](FakeCommandRunner& r, FakeRequester&) {
         r.Set(ContainerNetworksArgs(), FakeExit(0, "\"bridge\"\n"));
       },
       {{"VYR docker Network", kUnhealthy, 0, {"VYR_ErrConfig"}}},
       kUnhealthy,
       kMasqueradeYes},
      {"subnet fails",
       [](FakeCommandRunner& r, FakeRequester&) {
         // One code only: a failed subnet read skips the chain, so the chain cannot add a second.
         r.Set(NetworkSubnetArgs(), FakeExit(1, "", "No such network: vyrnet\n"));
         r.Set(ForwardChainArgs(), FakeNotStarted());  // never asked
       },
       {{"VYR Network iptables", kUnhealthy, 0, {"VYR_ErrConfig"}}},
       kUnhealthy,
       kMasqueradeYes},
      {"chain fails but holds the subnet",
       [](FakeCommandRunner& r, FakeRequester&) {
         // As with the network listing, the failed run leaves a code while the subnet found in the
         // output keeps the status healthy.
         r.Set(ForwardChainArgs(), FakeExit(1, "ACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n"));
       },
       {{"VYR Network iptables", kHealthy, 0, {"VYR_ErrConfig"}}},
       kHealthy,
       kMasqueradeYes},
      {"chain lacks the subnet",
       [](FakeCommandRunner& r, FakeRequester&) {
         r.Set(ForwardChainArgs(), FakeExit(0, "ACCEPT all -- 10.1.0.0/16 0.0.0.0/0\n"));
       },
       {{"VYR Network iptables", kUnhealthy, 0, {"VYR_ErrConfig"}}},
       kUnhealthy,
       kMasqueradeYes},
      {"chain fails and lacks the subnet",
       [](FakeCommandRunner& r, FakeRequester&) { r.Set(ForwardChainArgs(), FakeExit(4)); },
       {{"VYR Network iptables", kUnhealthy, 0, {"VYR_ErrConfig", "VYR_ErrConfig"}}},
       kUnhealthy,
       kMasqueradeYes},
      {"empty subnet is in every chain",
       [](FakeCommandRunner& r, FakeRequester&) {
         // The quotes are stripped, which leaves an empty subnet. Empty text is found in any text,
         // even in the empty chain set on the next line.
         r.Set(NetworkSubnetArgs(), FakeExit(0, "\"\"\n"));
         r.Set(ForwardChainArgs(), FakeExit(0, ""));
       },
       {},
       kHealthy,
       kMasqueradeYes},
      {"no default zone",
       [](FakeCommandRunner& r, FakeRequester&) {
         // Without a zone the ports and masquerade programs are not run, so nothing but the zone
         // message is printed, not even the masquerade option line.
         r.Set(DefaultZoneArgs(), FakeExit(252, "", "FirewallD is not running\n"));
       },
       {kPortsUnchecked, kMasqueradeUnchecked},
       kHealthy,
       "Error occured while getting default firewall zone : FirewallD is not running\n"},
      {"firewall-cmd missing",
       [](FakeCommandRunner& r, FakeRequester&) { r.Set(DefaultZoneArgs(), FakeNotStarted()); },
       {kPortsUnchecked, kMasqueradeUnchecked},
       kHealthy,
       "Error occured while getting default firewall zone : "},
      {"8105 not open, 8344 open",
       [](FakeCommandRunner& r, FakeRequester&) {
         // Port 8105 appears with udp only, so this fails unless the protocol is matched together
         // with the number.
         r.Set(ZonePortsArgs("public"), FakeExit(0, "24224/tcp 8343/tcp 8344/tcp 8105/udp\n"));
       },
       {{"VYR Ports", kUnhealthy, 0, {"VYR_ErrConfig"}}},
       kUnhealthy,
       kMasqueradeYes},
      {"ports listed with a warning",
       [](FakeCommandRunner& r, FakeRequester&) {
         // Exit status 0, but text on standard error makes the run count as failed. That only
         // prints the message; the listed ports still decide the status.
         r.Set(ZonePortsArgs("public"),
               FakeExit(0, "24224/tcp 8105/tcp 8343/tcp 8344/tcp\n", "Warning: stale\n"));
       },
       {},
       kHealthy,
       std::string("Error occured while fetching list of open ports in firewall : "
                   "Warning: stale\n") +
           kMasqueradeYes},
      {"masquerade off, command fails",
       [](FakeCommandRunner& r, FakeRequester&) {
         // The error message comes first and the option line follows even though the run failed,
         // as the output is printed in either case.
         r.Set(ZoneMasqueradeArgs("public"), FakeExit(1, "no\n", "not enabled\n"));
       },
       {{"VYR Network Masquerade", kUnhealthy, 0, {"VYR_ErrConfig"}}},
       kUnhealthy,
       "Error occured fetching masqurade information1 : not enabled\n"
       "Mosqurade option -  no\n\n"},
      {"masquerade output without line end",
       [](FakeCommandRunner& r, FakeRequester&) {
         // Only the line end of the format remains here, so the text has one where kMasqueradeYes
         // has two.
         r.Set(ZoneMasqueradeArgs("public"), FakeExit(0, "yes"));
       },
       {},
       kHealthy,
       "Mosqurade option -  yes\n"},
      {"fluentbit not running",
       [](FakeCommandRunner&, FakeRequester& http) { http.Set(ServiceStatusAddress(kHost), 503); },
       {{"Fluentbit Service", kUnhealthy, 0, {"FluentBit", "Common_DaemonService2"}}},
       kUnhealthy,
       kMasqueradeYes},
  };
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    HealthyHost(runner);
    FakeRequester http;
    http.Set(ServiceStatusAddress(kHost), 200);
    // Has to come after the healthy answers are set, because a case works by replacing some of
    // them.
    c.change(runner, http);
    const std::string out =
        RunCategory(runner, http, "standalone", "both", &DashboardRun::AddConfigHealth);
    EXPECT_EQ(out, c.out) << c.name;
    // Starts from the healthy list and swaps records by name in place, so the expected order stays
    // the same and untouched records are checked too.
    std::vector<Record> want = kHealthyConfig;
    for (const Record& changed : c.changed) {
      for (Record& r : want) {
        if (r.name == changed.name) r = changed;
      }
    }
    EXPECT_EQ(Records(Category()), want) << c.name;
    EXPECT_EQ(Category().Status, c.category) << c.name;
    for (const auto& call : runner.Calls()) {
      // Wrapped in a string so that the text is compared and not the pointers.
      if (std::string(c.name) == "subnet fails") {
        EXPECT_NE(call, ForwardChainArgs());
      }
      // Covers both cases without a zone. No program may then be called with a zone argument,
      // whatever the zone would have been.
      if (std::string(c.name).find("default zone") != std::string::npos ||
          std::string(c.name) == "firewall-cmd missing") {
        EXPECT_THAT(call, Not(Contains(StartsWith("--zone=")))) << c.name;
      }
    }
  }
}

// Any role but "core" and "standalone" (compared exactly) checks docker
// alone, and asks no service.
TEST_F(HostTest, ConfigurationOfOtherRoles) {
  // "Core" and "Standalone" differ from the full-check roles only in the first letter, which pins
  // down that case matters.
  for (const char* role : {"infraHA", "scale", "Core", "Standalone", "<nil>", ""}) {
    FakeCommandRunner runner;
    HealthyHost(runner);
    FakeRequester http;
    const std::string out = RunCategory(runner, http, role, "both", &DashboardRun::AddConfigHealth);
    EXPECT_EQ(out, "") << role;
    EXPECT_EQ(Records(Category()), std::vector<Record>{kHealthyConfig[0]}) << role;
    EXPECT_EQ(Category().Status, kHealthy) << role;
    EXPECT_TRUE(http.Calls().empty()) << role;
    // The unit state and the up-time of docker.
    EXPECT_EQ(runner.Calls(), (std::vector<Strings>{UnitStateArgs("docker"),
                                                     UnitMainPidArgs("docker"),
                                                     ProcessElapsedArgs("100")}))
        << role;
  }
}

// ---- Scale ----

TEST_F(HostTest, ScaleUnitsNamedByTheServicesText) {
  // The start times follow from the elapsed seconds scripted in the loop: 300 for the data unit
  // and 30 for the gateway unit.
  const Record data_up{"VYR Data Scale Service", kHealthy, kNow - 300, {}};
  const Record gateway_up{"VYR Gateway Service", kHealthy, kNow - 30, {}};
  const Record data_down{"VYR Data Scale Service", kUnhealthy, 0,
                         {"Data Server", "Common_DaemonService2"}};
  const Record gateway_down{"VYR Gateway Service", kUnhealthy, 0,
                            {"Gateway", "Common_DaemonService2"}};
  struct Case {
    const char* services;
    base::CommandResult data, gateway;  // the units' states
    std::vector<Record> records;
    const char* category;
  };
  const auto active = FakeExit(0, "active\n");
  const std::vector<Case> cases = {
      {"both", active, active, {data_up, gateway_up}, kHealthy},
      {"both", active, FakeExit(3, "inactive\n"), {data_up, gateway_down}, kUnhealthy},
      {"data", active, active, {data_up}, kHealthy},
      {"gateway", active, FakeNotStarted(), {gateway_down}, kUnhealthy},
      // Here a non-zero exit fails the unit even when it says "active".
      {"data", FakeExit(1, "active\n"), active, {data_down}, kUnhealthy},
      {"<nil>", active, active, {}, kHealthy},
      {"Both", active, active, {}, kHealthy},
  };
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    // Both units are scripted in each case, so a record that is absent is absent because of the
    // services text and not for lack of an answer.
    runner.Set(UnitStateArgs("vaq-vyr-dataatscale"), c.data);
    runner.Set(UnitStateArgs("vaq-vyr-gatewayforscale"), c.gateway);
    Running(runner, "vaq-vyr-dataatscale", "300", 300);
    Running(runner, "vaq-vyr-gatewayforscale", "301", 30);
    FakeRequester http;
    const std::string out =
        RunCategory(runner, http, "scale", c.services, &DashboardRun::AddDataGatewayScaleHealth);
    EXPECT_EQ(out, "") << c.services;
    EXPECT_EQ(Category().ServiceName, kScaleCategory);
    EXPECT_EQ(Records(Category()), c.records) << c.services;
    // When the services text names no unit, the category has no children and keeps the healthy
    // status it started with.
    EXPECT_EQ(Category().Status, c.category) << c.services;
    EXPECT_TRUE(http.Calls().empty());
  }
}

}  // namespace
}  // namespace vyr::vyrdashboard
