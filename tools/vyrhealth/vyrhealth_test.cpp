/*
 * Checks the health run at four levels: the verdict, health-file and table functions by
 * themselves, single tasks called directly, probes sent to local HTTP and HTTPS servers, and whole
 * passes through Main(). Command and request fakes answer by argument list or address, so a test
 * prepares a healthy server and then changes the one reply it is about. A task called directly has
 * no receiver, so its queue is given room for the results it owes and is drained afterwards. The
 * runs borrow the fakes of their fixture or test, which therefore have to outlive them. Printed
 * text is mostly compared word for word.
 */
#include "tools/vyrhealth/vyrhealth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/command_fake.h"
#include "shared/base/files.h"
#include "test/certs/test_certs.h"
#include "test/net/test_server.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/hostcmd.h"
#include "tools/common/probes/probes_fake.h"

namespace vyr::vyrhealth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using base::FakeCommandRunner;
using base::FakeExit;
using base::Reporter;
using probes::CertSubjectArgs;
using probes::ContainerNetworksArgs;
using probes::DbSettings;
using probes::DefaultZoneArgs;
using probes::FakeBackends;
using probes::FakeRequester;
using probes::ForwardChainArgs;
using probes::GatewayNodeHealthAddress;
using probes::HttpRequester;
using probes::kSqlServerTrust;
using probes::LivenessProbe;
using probes::NeedsFreeTdsTrust;
using probes::NetworkSubnetArgs;
using probes::Reply;
using probes::Requester;
using probes::ServiceStatusAddress;
using probes::TlsPaths;
using probes::UnitRestartArgs;
using probes::UnitStateArgs;
using probes::ZoneMasqueradeArgs;
using probes::ZonePortsArgs;
using testnet::LocalServer;
using Args = std::vector<std::string>;

// ---- Fakes ----

// A runner whose "systemctl restart" also calls `on_restart`.
class RestartRunner final : public base::CommandRunner {
 public:
  FakeCommandRunner fake;
  std::function<void()> on_restart;

  using base::CommandRunner::Run;
  // The hook runs before the fake answers, so a server that the hook switches to 200 is already
  // healthy when the second probe goes out. The call is still passed to the fake, which records it
  // and supplies the reply. Only the three-word form, program, verb and unit, fires the hook, and
  // an unset hook is skipped.
  base::CommandResult Run(const std::vector<std::string>& argv, base::CommandDeadline deadline,
                          int input) override {
    if (argv.size() == 3 && argv[0] == "systemctl" && argv[1] == "restart" && on_restart) {
      on_restart();
    }
    return fake.Run(argv, deadline, input);
  }
};

// RunTest's certificate subject spells this same name out as text, and several expected addresses
// do too, so a change here has to be made in those places as well.
constexpr char kHost[] = "vyr.test";

// Host commands that all pass.
void HealthyHost(FakeCommandRunner& runner) {
  // These replies are the base that the host cases change one at a time. A later Set for the same
  // arguments replaces the one given here.
  runner.Set(UnitStateArgs("docker"), FakeExit(0, "active\n"));
  runner.Set(ContainerNetworksArgs(), FakeExit(0, "\"bridge\"\n\"vyrnet\"\n"));
  runner.Set(NetworkSubnetArgs(), FakeExit(0, "\"172.18.0.0/16\"\n"));
  // Repeats the subnet of the reply above, without its quotes, so that the two replies describe
  // the same network.
  runner.Set(ForwardChainArgs(), FakeExit(0, "ACCEPT all -- 172.18.0.0/16 0.0.0.0/0\n"));
  // The reply ends in a line end but the two zone commands below are keyed on plain "public", so
  // they are found only when the zone name is used without it.
  runner.Set(DefaultZoneArgs(), FakeExit(0, "public\n"));
  runner.Set(ZonePortsArgs("public"), FakeExit(0, "24224/tcp 8105/tcp 8343/tcp 8344/tcp\n"));
  runner.Set(ZoneMasqueradeArgs("public"), FakeExit(0, "yes\n"));
}

// Every service of the server, the search engine and the nodes call answer.
void HealthyServices(FakeRequester& http, const std::string& host = kHost) {
  for (const Service& row : kCoreServices) {
    http.Set(LivenessProbe(host, row.Service, row.api).address, 200);
  }
  for (const Service& row : kGatewayServices) {
    http.Set(GatewayNodeHealthAddress(host, row.Service), 200);
  }
  http.Set(ServiceStatusAddress(host), 200);
  // Index settings without a "blocks" entry mean that the search engine takes writes. With a
  // "read_only_allow_delete" block here, the best verdict of a whole pass would be "Partially
  // Healthy".
  http.Set("zk1:9400/_all/_settings", 200, R"({"insights_file_info":{"settings":{"index":{}}}})");
  // The node check asks the store's host on port 8105, not on the store's own port: zk1:2282 in
  // the configuration leads to zk1:8105 here.
  http.Set("zk1:8105/api/v1/config/checkinfranodes", 200,
           R"({"nodescount":3,"nodesready":3,"nodesdown":[]})");
}

// Takes what is already in the queue and never waits, so it belongs after the check has returned.
// The queue needs room for every result of that check: with no receiver running, a send into a
// full queue would have nobody to wait for.
template <class T>
std::vector<T> Drain(base::Chan<T>& queue) {
  std::vector<T> out;
  while (auto v = queue.TryRecv()) out.push_back(*v);
  return out;
}

// ---- Verdict and health file ----

TEST(Verdict, RequiredChecksReportServicesNodesAndReadOnly) {
  Health all;
  // Sets 27 fields: the 25 required checks and the two report services. EsReadonly and InfraNodes
  // are left out because their defaults, false and true, are already the good values. A new
  // required check has to be added to this list, or the "Healthy" expectation below fails on its
  // default of false.
  for (bool Health::*f :
       {&Health::Docker, &Health::Vyrnet, &Health::Iptables, &Health::Masquerade, &Health::Ports,
        &Health::Fluentbit, &Health::GwAuth, &Health::GwData, &Health::GwMetaData,
        &Health::GwMgmt, &Health::GwCollector, &Health::GwPolicy, &Health::GwDashboard,
        &Health::Auth, &Health::Data, &Health::Metadata, &Health::Mgmt, &Health::Collector,
        &Health::Policy, &Health::Aggregator, &Health::Repcollector, &Health::Repaggregator,
        &Health::Dashboard, &Health::Zk, &Health::Es, &Health::Db, &Health::Kafka}) {
    all.*f = true;
  }
  EXPECT_EQ(VYRHealth(all), "Healthy");
  struct Case {
    const char* name;
    std::function<void(Health&)> change;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"repcollector down", [](Health& h) { h.Repcollector = false; }, "Partially Healthy"},
      {"repaggregator down", [](Health& h) { h.Repaggregator = false; }, "Partially Healthy"},
      {"search engine read-only", [](Health& h) { h.EsReadonly = true; }, "Partially Healthy"},
      {"nodes without quorum", [](Health& h) { h.InfraNodes = false; }, "Partially Healthy"},
      {"aggregator down", [](Health& h) { h.Aggregator = false; }, "Not Healthy"},
      {"one gateway cluster down", [](Health& h) { h.GwPolicy = false; }, "Not Healthy"},
      {"store down", [](Health& h) { h.Zk = false; }, "Not Healthy"},
      {"fluentbit down, repcollector down",
       [](Health& h) {
         // Fluentbit is a required check and repcollector is not. With both down the required one
         // has to win, so this case fails if the report services are judged first.
         h.Fluentbit = false;
         h.Repcollector = false;
       },
       "Not Healthy"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the healthy state, so the failure set by one row does
    // not carry over into the next.
    Health h = all;
    c.change(h);
    EXPECT_EQ(VYRHealth(h), c.want) << c.name;
  }
}

TEST(HealthFile, OneCompactLineInFieldOrder) {
  Health h;
  h.State = "Not Healthy";
  h.Docker = true;
  auto line = EncodeHealth(h);
  ASSERT_TRUE(line.ok());
  // The line is compared as text and not parsed, so a moved key, an added space or a line end at
  // the close all count as a change of the format. InfraNodes is true here although nothing set
  // it, and the node list is null because none was copied.
  EXPECT_EQ(line.value,
            R"({"State":"Not Healthy","Docker":true,"Vyrnet":false,"Iptables":false,)"
            R"("Masquerade":false,"Ports":false,"Fluentbit":false,"GwAuth":false,"GwData":false,)"
            R"("GwMetaData":false,"GwMgmt":false,"GwCollector":false,"GwPolicy":false,)"
            R"("GwDashboard":false,"Auth":false,"Data":false,"Metadata":false,"Mgmt":false,)"
            R"("Collector":false,"Policy":false,"Aggregator":false,"Repcollector":false,)"
            R"("Repaggregator":false,"Dashboard":false,"Zk":false,"Es":false,)"
            R"("EsReadonly":false,"Db":false,"Kafka":false,"InfraNodes":true,)"
            R"("InfraNodesDown":null})");
  h.InfraNodesDown = {"n3"};
  // InfraNodesDown is the last key, which is why the expected piece can include the closing brace
  // of the whole object.
  EXPECT_THAT(EncodeHealth(h).value, HasSubstr(R"("InfraNodesDown":["n3"]})"));
  // A reply's empty list is written as one; only "no list copied" is null.
  h.InfraNodesDown = std::vector<std::string>{};
  // The vector type is written out in the assignment above because a bare {} would reset the
  // optional, and the line would then say null instead of [].
  EXPECT_THAT(EncodeHealth(h).value, HasSubstr(R"("InfraNodesDown":[]})"));
}

TEST(DatabaseTrust, OnlyAnEncryptedSqlServerConnectionNeedsIt) {
  struct Case {
    const char* secure;
    const char* uri;
    bool needs;
  };
  // Two conditions have to hold together: `secure` is exactly "yes" in lower case, and the address
  // has the "server=" form. Each of the false rows breaks just one of them, so a check that looked
  // at a single condition would fail here.
  const std::vector<Case> cases = {
      {"yes", "server=db.test;port=1433", true},
      {"yes", "db.test:3306", false},  // MySQL: its own TLS profile
      {"YES", "server=db.test", false},
      {"no", "server=db.test", false},
  };
  for (const Case& c : cases) {
    DbSettings db;
    db.secure = c.secure;
    db.uri = c.uri;
    // The same certificate path is set in every row, so a false answer cannot come from a missing
    // one.
    db.client_ca = "/etc/opt/ardane/vyr/certs/db/ca.pem";
    EXPECT_EQ(NeedsFreeTdsTrust(db), c.needs) << c.secure << " " << c.uri;
  }
  EXPECT_STREQ(kSqlServerTrust, "system");
}

TEST(ServiceTables, UnitsAndAddresses) {
  EXPECT_EQ(UnitSuffix("dashboard"), "dashboard");
  EXPECT_EQ(UnitSuffix("mgmt"), "vyr-mgmt");
  for (const Service& row : kGatewayServices) {
    // The path column of the table and the address built by the probes library are written in two
    // places. This holds them together: for "mgmt" both have to give
    // h:8343/v1/health/node/vyr-mgmt.
    EXPECT_EQ(GatewayNodeHealthAddress("h", row.Service), "h:8343" + std::string(row.api));
    EXPECT_NE(GatewayField(row.Service), nullptr);
  }
  // A null field pointer means the name is outside the tables, so a service added to a table also
  // needs its entry in the field lookup to have a place for its result.
  for (const Service& row : kCoreServices) EXPECT_NE(CoreField(row.Service), nullptr);
  // The collector is the one core service asked under /api/v2; the other nine rows use /api/v1.
  EXPECT_EQ(kCoreServices[5].api, "/api/v2/collector/isalive");
}

// ---- Tasks on their own ----

class TaskTest : public ::testing::Test {
 protected:
  // A run over the fixture's fakes, or over the given ones.
  HealthRun MakeRun(Options options = {}, base::CommandRunner* runner = nullptr,
                    Requester* http = nullptr) {
    // Only the status file is redirected. The other paths keep their installed defaults, so runs
    // made here are meant for calling check functions, not for Main(), which would go to the real
    // configuration and health files.
    Paths paths;
    paths.config_status = dir_ + "/configurationStatus.json";
    // The run has to be built in the return statement itself: its copy constructor is deleted, so
    // a named local could not be returned. It borrows the runner, requester and backends, so a
    // fake passed in from a test must be declared before the run.
    return HealthRun(options, paths, runner != nullptr ? *runner : runner_,
                     http != nullptr ? *http : http_, backends_);
  }
  void WriteStatus(const std::string& text) {
    // The temporary stream replaces any earlier content and closes at the end of the statement, so
    // the whole text is on disk before a run reads it.
    std::ofstream(dir_ + "/configurationStatus.json") << text;
  }

  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. Within
    // one process the tests follow one another, and TearDown removes the folder in between.
    dir_ = ::testing::TempDir() + "vyrhealth-task-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  FakeCommandRunner runner_;
  FakeRequester http_;
  FakeBackends backends_;
};

// Runs the host task once per case on the test's own thread, against a healthy host with one reply
// changed. Whatever fails, six results have to arrive in the same order, since the main task
// counts them and recognises a check by its place.
TEST_F(TaskTest, HostChecksSendExactlySixResults) {
  struct Case {
    const char* name;
    std::function<void(FakeCommandRunner&)> change;
    std::vector<int> codes;  // docker, vyrnet, iptables, ports, masquerade, fluentbit
    std::string out;
  };
  const std::vector<Case> cases = {
      {"all pass", [](FakeCommandRunner&) {}, {200, 200, 200, 200, 200, 200}, ""},
      {"8105 missing though 8344 is open",
       [](FakeCommandRunner& r) {
         // Port 8105 is open for udp only, and 8344 is open for tcp. The ports check still has to
         // fail, so neither the bare number nor a neighbouring port may stand in for 8105/tcp.
         r.Set(ZonePortsArgs("public"), FakeExit(0, "24224/tcp 8343/tcp 8344/tcp 8105/udp\n"));
       },
       {200, 200, 200, 500, 200, 200},
       "VYR Ports: Failed\n"},
      {"masquerade off",
       [](FakeCommandRunner& r) { r.Set(ZoneMasqueradeArgs("public"), FakeExit(1, "no\n")); },
       {200, 200, 200, 200, 500, 200},
       "Error occured fetching masqurade information1 : VYR Network Masquerade: Failed\n"},
      {"no default zone: both zone checks fail without a command",
       [](FakeCommandRunner& r) {
         // Without a zone name there is nothing to ask about, so ports and masquerade both fail.
         // The healthy zone replies are still set, which means a zone command sent by mistake
         // would get a passing answer; the call check further down rules that out.
         r.Set(DefaultZoneArgs(), FakeExit(252, "", "FirewallD is not running\n"));
       },
       {200, 200, 200, 500, 500, 200},
       "Error occured while getting default firewall zone : FirewallD is not running\n"
       "VYR Ports: Failed\nVYR Network Masquerade: Failed\n"},
      {"no container network: the chain check passes on the empty subnet",
       [](FakeCommandRunner& r) {
         // The network list lacks vyrnet, so the second result fails, but the subnet is still
         // asked for. That command prints only an error, which leaves the subnet empty, and the
         // chain check then passes with 200.
         r.Set(ContainerNetworksArgs(), FakeExit(0, "\"bridge\"\n"));
         r.Set(NetworkSubnetArgs(), FakeExit(1, "", "Error: No such network: vyrnet\n"));
       },
       {200, 500, 200, 200, 200, 200},
       "VYR docker Network : Failed\n"
       "Error occured while Docker Network : Error: No such network: vyrnet\n"},
      {"docker writes a warning",
       [](FakeCommandRunner& r) {
         // Text on the error output is printed as a message but does not decide the result: the
         // exit status is 0 and the output says active, so docker still counts as passed.
         r.Set(UnitStateArgs("docker"), FakeExit(0, "active\n", "warning\n"));
       },
       {200, 200, 200, 200, 200, 200},
       "Error occured while Docker Daemon Status : warning\n"},
  };
  // This requester is shared by all the cases, so the sixth result, Fluentbit, is 200 in each of
  // them.
  http_.Set(ServiceStatusAddress(kHost), 200);
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    HealthyHost(runner);
    c.change(runner);
    HealthRun run = MakeRun({}, &runner);
    run.serverHost = kHost;
    base::Chan<ConfigStatus> queue(6);
    Reporter<ConfigStatus> out(queue);
    ::testing::internal::CaptureStdout();
    run.CheckConfiguration(out);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.name;
    std::vector<int> codes;
    for (const ConfigStatus& r : Drain(queue)) {
      codes.push_back(r.Code);
      // Compares two truth values: the status line has to be empty exactly when the code is not
      // 200. The main task can then print a line without looking at the code.
      EXPECT_EQ(r.Status.empty(), r.Code != 200) << c.name;
    }
    EXPECT_EQ(codes, c.codes) << c.name;
    // Index 3 is the ports result. Results are sent with ports before masquerade, while the Health
    // fields stand the other way round, so the index follows the order of sending.
    EXPECT_EQ(run.health.Ports, c.codes[3] == 200) << c.name;
    // rfind with position 0 tests whether the name begins with this text, which ties this check to
    // the wording of the case name above.
    if (std::string(c.name).rfind("no default zone", 0) == 0) {
      for (const Args& call : runner.Calls()) {
        EXPECT_THAT(call, Not(::testing::Contains(::testing::StartsWith("--zone=")))) << c.name;
      }
    }
  }
  // The log-forwarding service is asked with its own body.
  const auto calls = http_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().address, "vyr.test:8105/api/v1/config/checkservicestatus");
  EXPECT_EQ(calls.back().body, R"({"service":"vaq-vyr-fluentbit","action":""})");
}

// The real runner, but `docker` is a script that hangs (and starts a
// helper that hangs too); every other program answers from `fake`.
class WedgedDockerRunner final : public base::CommandRunner {
 public:
  explicit WedgedDockerRunner(std::string script) : script_(std::move(script)) {}
  FakeCommandRunner fake;

  using base::CommandRunner::Run;
  base::CommandResult Run(const std::vector<std::string>& argv, base::CommandDeadline deadline,
                          int input) override {
    // Commands other than docker never start a process, so the time measured by the test is spent
    // in the docker commands alone.
    if (argv.empty() || argv[0] != "docker") return fake.Run(argv, deadline, input);
    std::vector<std::string> wedged = argv;
    wedged[0] = script_;
    // Only the program name has been swapped. The deadline is handed on unchanged, because it is
    // the bound of the run that has to end the script.
    return base::SpawnCommandRunner().Run(wedged, deadline, input);
  }

 private:
  const std::string script_;
};

TEST_F(TaskTest, AWedgedHostProgramIsKilledAtTheBoundAndTheTaskGoesOn) {
  const std::string script = dir_ + "/docker";
  // The background sleep inherits the script's output. If only the shell were ended, that helper
  // could keep the output open for 1000 s, and a runner waiting for the end of the output would go
  // on waiting.
  std::ofstream(script) << "#!/bin/sh\nsleep 1000 &\nsleep 1000\n";
  // A file made through a stream has no execute permission, so the script could not be started
  // without this.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  WedgedDockerRunner runner(script);
  HealthyHost(runner.fake);
  http_.Set(ServiceStatusAddress(kHost), 200);
  // The bound is 300 ms instead of the default 300 s. Two docker commands run into it, the network
  // list and the subnet, which gives the lower limit of 600 ms checked below.
  HealthRun run({}, {}, runner, http_, backends_, std::chrono::milliseconds(300));
  run.serverHost = kHost;

  base::Chan<ConfigStatus> queue(6);
  Reporter<ConfigStatus> out(queue);
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  run.CheckConfiguration(out);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  // Both docker commands waited for the bound, no longer.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  // Wide enough for a slow machine, yet far below the 1000 s that the script would sleep, so it
  // tells an ended program from one that was waited out.
  EXPECT_LT(took, std::chrono::seconds(30));
  // Nothing follows the colons because the script wrote no error text before it was ended, so the
  // next message continues on the same line.
  EXPECT_EQ(printed,
            "Error occured while Docker Network list : VYR docker Network : Failed\n"
            "Error occured while Docker Network : ");
  std::vector<int> codes;
  for (const ConfigStatus& r : Drain(queue)) codes.push_back(r.Code);
  // The daemon's state is asked without the docker program, so the first result passes. The
  // network list fails with 500, and the chain check passes on the empty subnet just as it does
  // when the network is missing.
  EXPECT_EQ(codes, (std::vector<int>{200, 500, 200, 200, 200, 200}));
}

TEST_F(TaskTest, InfrastructureResultsThenTheNodeCheckUnlessStandalone) {
  HealthRun run = MakeRun();
  // The tests call the task without the start-up steps, so the state those would set is filled in
  // by hand: store, Kafka and search-engine addresses in that order, then the mark that the
  // database settings were read.
  run.addrs = {"zk1:2282", "zk1:9092", "zk1:9400"};
  run.dbInfoFound = true;
  backends_.kafka = NewError("no brokers");
  http_.Set("zk1:9400/_all/_settings", 200, R"({"insights_file_info":{"settings":{"index":{}}}})");
  // This reply would turn InfraNodes false and name n3. It is set before the standalone run on
  // purpose, so a node check that should have been skipped would show in the fields as well as in
  // the list of requests.
  http_.Set("zk1:8105/api/v1/config/checkinfranodes", 200,
            R"({"nodescount":3,"nodesready":2,"nodesdown":["n3"]})");

  WriteStatus(R"({"configType":"standalone"})");
  base::Chan<ConfigStatus> queue(4);
  Reporter<ConfigStatus> out(queue);
  ::testing::internal::CaptureStdout();
  run.CheckInfraServiceHealth("vyr", "secret", out);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Kafka Not Reachable\n");
  std::vector<std::string> lines;
  for (const ConfigStatus& r : Drain(queue)) lines.push_back(r.Status);
  // The order is store, Kafka, search engine, database. Kafka failed and so has an empty line, and
  // its message was printed by the task itself. The database line carries a line end of its own,
  // which the other lines lack.
  EXPECT_THAT(lines, ElementsAre("Service ZooKeeper : OK", "", "Service Elastic search : OK",
                                 "Service Database : OK\n"));
  EXPECT_EQ(backends_.db_password, "secret");
  EXPECT_TRUE(run.health.Zk && run.health.Es && run.health.Db && !run.health.Kafka);
  EXPECT_FALSE(run.health.EsReadonly);
  EXPECT_TRUE(run.health.InfraNodes);
  EXPECT_FALSE(run.health.InfraNodesDown.has_value());
  EXPECT_TRUE(http_.Addresses("data").empty());

  WriteStatus(R"({"configType":"core"})");
  ::testing::internal::CaptureStdout();
  run.CheckInfraServiceHealth("vyr", "secret", out);
  ::testing::internal::GetCapturedStdout();
  // The same queue and reporter serve both calls. The first four results were drained, so there is
  // room for the four of this call, and the node check after them adds no fifth.
  EXPECT_EQ(Drain(queue).size(), 4u);
  EXPECT_FALSE(run.health.InfraNodes);
  EXPECT_THAT(run.health.InfraNodesDown, ::testing::Optional(ElementsAre("n3")));
}

TEST_F(TaskTest, NodeCheckAsksUntilTheFirst200) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> replies;
    bool nodes_ok;
    std::optional<std::vector<std::string>> down;  // none: null in the health file
    std::vector<std::string> asked;
    std::string out;
  };
  using Names = std::vector<std::string>;
  // The addresses show the port change: host a of "a:2282" is asked at a:8105. Hosts without a
  // reply set count as not answering 200, so the search moves on past them.
  const std::string a = "a:8105/api/v1/config/checkinfranodes";
  const std::string b = "b:8105/api/v1/config/checkinfranodes";
  const std::string c3 = "c:8105/api/v1/config/checkinfranodes";
  // The replies pin the threshold by example: 2 ready of 3 is not enough, while 3 of 4 and 3 of 3
  // are. A plain majority would give another answer for the first row. The last row shows that a
  // 200 ends the search even when its body cannot be decoded; b and c are not asked, and the
  // fields keep their defaults.
  const std::vector<Case> cases = {
      {"second host answers, no quorum",
       {{b, {200, R"({"nodescount":3,"nodesready":2,"nodesdown":["c"]})"}}},
       false, Names{"c"}, {a, b}, ""},
      {"quorum of 4 is 3",
       {{a, {200, R"({"nodescount":4,"nodesready":3,"nodesdown":["d"]})"}}},
       true, Names{"d"}, {a}, ""},
      {"an empty list is copied as one",
       {{a, {200, R"({"nodescount":3,"nodesready":3,"nodesdown":[]})"}}},
       true, Names{}, {a}, ""},
      {"a reply without a list copies none",
       {{a, {200, R"({"nodescount":3,"nodesready":3})"}}}, true, std::nullopt, {a}, ""},
      {"no 200 anywhere changes nothing", {{a, {503, ""}}}, true, std::nullopt, {a, b, c3}, ""},
      {"undecodable reply", {{a, {200, R"({"nodescount":"3"})"}}}, true, std::nullopt, {a},
       "Unable to decode Infranodescheck response from a : "},
  };
  for (const Case& c : cases) {
    FakeRequester http;
    for (const auto& [address, reply] : c.replies) http.Set(address, reply.status, reply.body);
    HealthRun run = MakeRun({}, nullptr, &http);
    ::testing::internal::CaptureStdout();
    run.checkInfraNodesHealth("a:2282,b:2282,c:2282");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Only the beginning is compared because the decoder's own error text follows the colon.
    EXPECT_THAT(out, ::testing::StartsWith(c.out)) << c.name;
    EXPECT_EQ(run.health.InfraNodes, c.nodes_ok) << c.name;
    EXPECT_EQ(run.health.InfraNodesDown, c.down) << c.name;
    EXPECT_EQ(http.Addresses("data"), c.asked) << c.name;
  }
}

TEST_F(TaskTest, ConfigurationTypeOfTheStatusFile) {
  HealthRun run = MakeRun();
  ::testing::internal::CaptureStdout();
  // "<nil>" is the text form of a missing value. A file that cannot be opened prints two messages,
  // the open error and then the decoding one, while a file that opens but is not JSON prints the
  // second alone, as checked further down.
  EXPECT_EQ(run.getServerConfigurationType(), "<nil>");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "open " + dir_ + "/configurationStatus.json: no such file or directory\n"
            "Unable to unmarshal configuration file\n");
  // A FIFO is refused by the open, at once.
  const std::string status_file = dir_ + "/configurationStatus.json";
  // Opening a FIFO for reading normally waits until somebody opens it for writing. Nobody does
  // here, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(status_file.c_str(), 0600), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run.getServerConfigurationType(), "<nil>");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "read " + status_file + ": not a regular file\n"
            "Unable to unmarshal configuration file\n");
  // The FIFO has to go before the next write, since opening it for writing would wait for a
  // reader.
  std::filesystem::remove(status_file);
  WriteStatus("not json");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run.getServerConfigurationType(), "<nil>");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to unmarshal configuration file\n");
  WriteStatus(R"({"configType":7})");
  // A number is accepted as well and comes back as its text, so callers can compare strings
  // whatever the type in the file.
  EXPECT_EQ(run.getServerConfigurationType(), "7");
}

TEST_F(TaskTest, ReadOnlyBlockOverEveryAddress) {
  const std::string blocked =
      R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})";
  const std::string open = R"({"insights_file_info":{"settings":{"index":{}}}})";
  struct Case {
    const char* name;
    bool autofix;
    // Hosts a, b and c are asked in this order. One that is not listed here does not answer 200
    // and adds a "Getting data" line to the output.
    std::map<std::string, std::string> replies;  // 200 bodies by host
    int put_status;
    bool read_only;
    std::string out;
  };
  // The notice names a:9400, so a row that expects it has to block host a.
  const std::string notice =
      "\nElastic search is on Read only mode since disk space is almost full/full on server - "
      "a:9400 \n";
  const std::string failed = "Getting data from Elastic Search Failed\n";
  // Each row is a walk over three addresses. In the row with no settings after a block, a sets the
  // verdict to read-only and the replies of b and c leave it, so the answer is true. In the last
  // row a reports nothing about the index, b does not answer, and c reports no block, so the
  // answer is false.
  const std::vector<Case> cases = {
      {"only the second of three answers, unblocked", false, {{"b", open}}, 0, false,
       failed + failed},
      {"nobody answers", false, {}, 0, true, failed + failed + failed},
      {"blocked, no autofix", false, {{"a", blocked}, {"b", "null"}, {"c", blocked}}, 0, true,
       notice +
           "Ensure that sufficient disk space is available and Run \"vyrhealth -autofix\" to "
           "fix the issue.\n"},
      {"blocked, autofix lifts it", true, {{"a", blocked}, {"b", open}, {"c", open}}, 200, false,
       notice + "Setting read_only_allow_delete to false\n"},
      {"blocked, the lift fails", true, {{"a", blocked}}, 500, true,
       notice + "Setting read_only_allow_delete to false\n" + failed + failed},
      {"undecodable reply counts as no answer", false, {{"a", "[1]"}}, 0, true,
       "JSON unmarshaling failed: "},
      // A reply without the index's settings tells nothing: a blocked
      // engine before it stays blocked; with no engine before it, it shows
      // no block.
      {"blocked, then no settings for the index", false,
       {{"a", blocked}, {"b", "{}"}, {"c", R"({"insights_file_info":{}})"}}, 0, true,
       notice +
           "Ensure that sufficient disk space is available and Run \"vyrhealth -autofix\" to "
           "fix the issue.\n"},
      {"no settings for the index anywhere", false,
       {{"a", "{}"}, {"b", R"({"other_index":{"settings":{"index":{}}}})"}}, 0, false,
       failed},
      {"no settings for the index, then blocked", false, {{"a", "{}"}, {"c", blocked}}, 0, true,
       failed},
      {"no settings for the index, then unblocked", false, {{"a", "{}"}, {"c", open}}, 0, false,
       failed},
  };
  for (const Case& c : cases) {
    FakeRequester http;
    // The reply to the request that lifts the block. With 200 the address counts as writable
    // again; with 500 the verdict stays read-only.
    http.put_status = c.put_status;
    for (const auto& [host, body] : c.replies) http.Set(host + ":9400/_all/_settings", 200, body);
    Options options;
    options.autofix = c.autofix;
    HealthRun run = MakeRun(options, nullptr, &http);
    ::testing::internal::CaptureStdout();
    const bool got = run.EsReadOnly("a:9400,b:9400,c:9400");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.read_only) << c.name;
    EXPECT_THAT(out, ::testing::StartsWith(c.out)) << c.name;
    // Only a blocked address is written to, and only with autofix.
    EXPECT_EQ(http.Addresses("put"),
              c.autofix ? std::vector<std::string>{"a:9400/_all/_settings"}
                        : std::vector<std::string>{})
        << c.name;
  }
}

// ---- Probes against local servers ----

class ProbeTest : public testcerts::TestCertsSuite {
 protected:
  static TlsPaths Tls() { return {Path("ca.pem"), Path("client.pem"), Path("client.key")}; }
  static LocalServer Https() {
    return LocalServer(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  }

  HealthRun MakeRun(bool autofix) {
    Options options;
    options.autofix = autofix;
    Paths paths;
    paths.tls = Tls();
    // The options and paths are copied into the run, but the runner, requester and backends are
    // the fixture's members and are only referred to.
    return HealthRun(options, paths, runner_, http_, backends_);
  }

  // Runs one core task and returns its record and what it printed.
  std::pair<ServiceStatus, std::string> Core(HealthRun& run, const std::string& address,
                                             const std::string& name) {
    // One place is enough because a core task owes exactly one result, with autofix too: the
    // restart and the second probe happen before anything is sent.
    base::Chan<ServiceStatus> queue(1);
    Reporter<ServiceStatus> out(queue);
    ::testing::internal::CaptureStdout();
    run.CheckVYRServiceHealth(address, name, out);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    auto record = queue.TryRecv();
    EXPECT_TRUE(record.has_value());
    EXPECT_EQ(out.sent(), 1);
    // A failed expectation does not end the function, so an absent record is replaced by a default
    // one here instead of reading an empty optional.
    return {record.value_or(ServiceStatus{}), printed};
  }

  RestartRunner runner_;
  // A real requester, so these tests cover the TLS set-up, the method and the body that the fake
  // requester cannot show.
  HttpRequester http_{Tls()};
  FakeBackends backends_;
};

TEST_F(ProbeTest, HealthyAndDownCoreServices) {
  LocalServer server = Https();
  HealthRun run = MakeRun(false);
  auto [ok, ok_out] = Core(run, server.HostPort() + "/api/v1/mgmt/isalive", "mgmt");
  EXPECT_EQ(ok.Code, 200);
  // The record carries the "%s" unfilled together with the name; whoever takes the result does the
  // formatting.
  EXPECT_EQ(ok.Status, "Service %s : OK\n");
  EXPECT_EQ(ok.Service, "mgmt");
  EXPECT_EQ(ok_out, "");
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].method, "POST");
  EXPECT_EQ(server.Seen()[0].path, "/api/v1/mgmt/isalive");

  server.Reply(503);
  auto [down, down_out] = Core(run, server.HostPort() + "/api/v1/dashboard/isalive", "dashboard");
  // A core service's own status is passed on, so 503 arrives as 503. A failed gateway cluster is
  // reported as 500 instead, whatever the server answered.
  EXPECT_EQ(down.Code, 503);
  EXPECT_EQ(down.Status, "");
  EXPECT_EQ(down_out,
            "Service dashboard : Failed\n"
            "Service vaq-dashboard is Not Reachable.Please try one of the following\n"
            "1. Check logs in /var/opt/ardane/log/vyr/microservices\n"
            "2. Check systemctl service log using command journalctl -fu vaq-dashboard \n"
            "3. Run vyrhealth tool with autofix option to automatically restart the service e.g. "
            "vyrhealth -autofix\n");
  // Without autofix the task only prints advice; no command may have been run.
  EXPECT_TRUE(runner_.fake.Calls().empty());

  // Nothing listening: a local failure is 500.
  const std::string closed = "127.0.0.1:" + std::to_string(testnet::ClosedPort());
  // With no connection there is no HTTP status to pass on, so the result is the 500 that stands
  // for a local failure.
  auto [gone, gone_out] = Core(run, closed + "/api/v1/auth/user/isalive", "auth");
  EXPECT_EQ(gone.Code, 500);
  EXPECT_THAT(gone_out, ::testing::StartsWith("Error making HTTP request to " + closed));
}

TEST_F(ProbeTest, AutofixRestartsTheUnitAndProbesAgain) {
  // Plain HTTP for repcollector, HTTPS for the others; each server answers
  // 503 until its unit has been restarted.
  LocalServer plain;
  LocalServer secure = Https();
  // Atomic because the servers call the handler on threads of their own while the restart hook
  // writes the flag from the test's thread.
  std::atomic<bool> restarted{false};
  for (LocalServer* s : {&plain, &secure}) {
    s->SetHandler([&restarted](const httplib::Request&, httplib::Response& res) {
      res.status = restarted ? 200 : 503;
    });
  }
  runner_.on_restart = [&restarted] { restarted = true; };
  runner_.fake.Set({"systemctl", "restart", "vaq-vyr-repcollector"}, FakeExit(0));
  HealthRun run = MakeRun(true);

  auto [rec, out] = Core(run, plain.HostPort() + "/api/v1/repcollector/isalive", "repcollector");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(base::Sprintf(rec.Status, rec.Service), "Service repcollector : OK\n");
  EXPECT_EQ(out, "Service repcollector : Failed\nRestarting Service vaq-vyr-repcollector \n");
  // One request before the restart and one after it. The first got 503 and the second 200, and
  // only the second decides the result.
  EXPECT_EQ(plain.Seen().size(), 2u);
  EXPECT_THAT(runner_.fake.Calls(), ElementsAre(Args{"systemctl", "restart", "vaq-vyr-repcollector"}));

  // A restart that writes only a warning is reported as failed; the second
  // probe still decides.
  restarted = false;
  // The exit status is 0, but text on the error output alone is enough for the restart to be
  // reported. The unit is vaq-dashboard without "vyr-", the exception made by UnitSuffix.
  runner_.fake.Set({"systemctl", "restart", "vaq-dashboard"}, FakeExit(0, "", "warning: x\n"));
  auto [dash, dash_out] = Core(run, secure.HostPort() + "/api/v1/dashboard/isalive", "dashboard");
  EXPECT_EQ(dash.Code, 200);
  EXPECT_EQ(dash_out,
            "Service dashboard : Failed\nRestarting Service vaq-dashboard \n"
            "Error occured while Restarting service dashboard : warning: x\n\n");

  // Still down after the restart: the second status is sent.
  secure.Reply(502);
  // The fixed 502 takes the place of the handler, so the restart no longer helps. No reply is set
  // for restarting this unit, so what is printed about the restart itself is left open and only
  // the last line is compared.
  auto [still, still_out] = Core(run, secure.HostPort() + "/api/v1/mgmt/isalive", "mgmt");
  EXPECT_EQ(still.Code, 502);
  EXPECT_EQ(still.Status, "");
  EXPECT_THAT(still_out, ::testing::EndsWith("Service mgmt : Failed after Restart\n"));
  EXPECT_EQ(runner_.fake.Calls().back(), (Args{"systemctl", "restart", "vaq-vyr-mgmt"}));
}

TEST_F(ProbeTest, GatewayClusters) {
  LocalServer server = Https();
  HealthRun run = MakeRun(false);
  base::Chan<ServiceStatus> queue(2);
  Reporter<ServiceStatus> out(queue);
  run.CheckGatewayHealth(server.HostPort() + "/v1/health/node/vyr-auth", "auth", out);
  server.Reply(404);
  run.CheckGatewayHealth(server.HostPort() + "/v1/health/node/vyr-data", "data", out);
  const auto records = Drain(queue);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Code, 200);
  EXPECT_EQ(base::Sprintf(records[0].Status, records[0].Service), "Gateway Cluster auth : OK\n");
  // The server said 404, but the record holds 500. Unlike a failed core service, a failed cluster
  // sends its message in the record instead of an empty status.
  EXPECT_EQ(records[1].Code, 500);
  EXPECT_EQ(base::Sprintf(records[1].Status, records[1].Service), "Gateway Service data : Failed\n");
  EXPECT_EQ(server.Seen()[0].method, "GET");
}

TEST_F(ProbeTest, ReadOnlyMarkOfOneAddressStaysWithIt) {
  // The first engine is blocked; the second answers without a block. Its
  // verdict is its own: no PUT goes to it, and the engine takes writes.
  LocalServer first = Https();
  LocalServer second = Https();
  // The handler goes on reporting the block after the PUT. A false verdict therefore has to come
  // from the accepted PUT and not from reading the settings again, which the two recorded requests
  // confirm.
  first.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "PUT") {
      res.status = 200;
      return;
    }
    res.set_content(
        R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})",
        "application/json");
  });
  second.Reply(200, R"({"insights_file_info":{"settings":{"index":{"uuid":"x"}}}})");
  HealthRun run = MakeRun(true);
  ::testing::internal::CaptureStdout();
  const bool read_only = run.EsReadOnly(first.HostPort() + "," + second.HostPort());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(read_only) << out;

  const auto put = first.Seen();
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[0].method, "GET");
  EXPECT_EQ(put[1].method, "PUT");
  EXPECT_EQ(put[1].path, "/_all/_settings");
  // In Elasticsearch a null value resets a setting to its default, and that removes the block.
  EXPECT_EQ(put[1].body, R"({"index":{"blocks":{"read_only_allow_delete":null}}})");
  EXPECT_EQ(put[1].content_type, "application/json");
  ASSERT_EQ(second.Seen().size(), 1u);
  EXPECT_EQ(second.Seen()[0].method, "GET");
  EXPECT_EQ(out,
            "\nElastic search is on Read only mode since disk space is almost full/full on "
            "server - " + first.HostPort() + " \nSetting read_only_allow_delete to false\n");
}

// ---- The whole pass ----

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vyrhealth-run-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    paths_.config = dir_ + "/config";
    paths_.config_status = dir_ + "/configurationStatus.json";
    paths_.health = dir_ + "/health.json";
    paths_.tls = {dir_ + "/ca.pem", dir_ + "/servercert.pem", dir_ + "/serverkey.pem"};
    // Opened by the run and handed to the fake openssl.
    std::ofstream(paths_.tls.cert) << "the server certificate";
    // The comment line and the spaces around the equals sign are part of the test: the store
    // address has to come out as plain zk1:2282.
    std::ofstream(paths_.config) << "# set up by the installer\nZK_URI = zk1:2282\n";
    // Any value but "standalone" would do for the node check to take place; with it, a whole pass
    // also covers the work the infrastructure task does after its four results.
    std::ofstream(paths_.config_status) << R"({"configType":"core"})";
    HealthyHost(runner_);
    runner_.Set(CertSubjectArgs(), FakeExit(0, "subject=CN = vyr.test\n"));
    HealthyServices(http_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the pass; returns the exit status and what it printed.
  std::pair<int, std::string> Run(Options options = {}) {
    // Every call builds a new run, so no result is carried over, while the fakes keep their
    // replies and recorded calls. A test can change one reply and run again, but counts of calls
    // add up over the runs.
    HealthRun run(options, paths_, runner_, http_, backends_);
    ::testing::internal::CaptureStdout();
    const int status = run.Main();
    return {status, ::testing::internal::GetCapturedStdout()};
  }

  std::string dir_;
  Paths paths_;
  FakeCommandRunner runner_;
  FakeRequester http_;
  FakeBackends backends_;
};

TEST_F(RunTest, VerdictIsPrintedAndTheStatusIsZero) {
  auto [status, out] = Run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(backends_.store_address, "zk1:2282");
  EXPECT_EQ(out,
            "\nFetching Information from ZooKeeper\n-----------------------------------\n"
            "\nVYR Health\n------------------\nStatus : Healthy\n");
  // Of the ten core services three are asked over plain HTTP, which leaves 7 over TLS; 7 gateway
  // clusters and 1 search-engine address make 15.
  EXPECT_EQ(http_.Addresses("secure").size(), 7u + 7u + 1u);  // core, gateway, search engine
  EXPECT_EQ(http_.Addresses("plain").size(), 3u);
  EXPECT_FALSE(base::FileExists(paths_.health));

  // One report service down: partially healthy, still status 0.
  http_.Set("127.0.0.1:18088/api/v1/repcollector/isalive", 503);
  auto [partial_status, partial] = Run();
  EXPECT_EQ(partial_status, 0);
  EXPECT_THAT(partial, HasSubstr("Service repcollector : Failed\n"));
  EXPECT_THAT(partial, ::testing::EndsWith("Status : Partially Healthy\n"));
}

TEST_F(RunTest, EveryHostProgramAndTheDatabaseGetTheWaitBound) {
  // A restart too: mgmt does not answer and -autofix is on.
  http_.Set(LivenessProbe(kHost, "mgmt", "/api/v1/mgmt/isalive").address, 503);
  runner_.Set(UnitRestartArgs("vaq-vyr-mgmt"), FakeExit(0));
  Options options;
  options.autofix = true;
  Run(options);
  const auto calls = runner_.Calls();
  const auto deadlines = runner_.Deadlines();
  // The seven are the docker unit, the network list, the subnet, the forward chain, the default
  // zone, the ports and the masquerade. The order at both ends is fixed: the subject is read
  // before any task starts, and core tasks start after the host task has delivered all six
  // results.
  ASSERT_EQ(calls.size(), 9u);  // subject, seven host checks, the restart
  EXPECT_EQ(calls.front(), CertSubjectArgs());
  EXPECT_EQ(calls.back(), UnitRestartArgs("vaq-vyr-mgmt"));
  // No bound is passed to the constructor, so this also pins its default.
  for (const auto& deadline : deadlines) EXPECT_EQ(deadline, std::chrono::seconds(300));
  EXPECT_EQ(backends_.db_timeout, std::chrono::seconds(300));
}

TEST_F(RunTest, VerboseNamesEveryResult) {
  http_.Set(GatewayNodeHealthAddress(kHost, "policy"), 500);
  Options options;
  options.verbose = true;
  auto [status, out] = Run(options);
  EXPECT_EQ(status, 0);
  // Pieces are looked for instead of the whole text because tasks of a group finish in varying
  // order. The failed policy cluster is a required check, so the verdict is "Not Healthy", yet the
  // exit status stays 0: a poor verdict is not a failed run.
  for (const char* text :
       {"\nCheck VYR Configuration\n-----------------------\nDocker Daemon : OK\n",
        "\nVYR Infrastructure Services\n----------------------------\n",
        "Service ZooKeeper : OK\n", "Service Database : OK\n\n",
        "\nVYR Gateway Health\n--------------------\n", "Gateway Cluster auth : OK\n",
        "Gateway Service policy : Failed\n", "\nVYR Core Services\n-----------------\n",
        "Service collector : OK\n", "Status : Not Healthy\n"}) {
    EXPECT_THAT(out, HasSubstr(text));
  }
}

TEST_F(RunTest, HealthFileIsOneLineReplacedWhole) {
  Options options;
  options.web = true;
  std::ofstream(paths_.health) << "old content that is longer than nothing";
  ::chmod(paths_.health.c_str(), 0640);
  auto [status, out] = Run(options);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, Not(HasSubstr("Status :")));
  auto file = base::ReadFile(paths_.health);
  ASSERT_TRUE(file.ok());
  EXPECT_THAT(file.value, ::testing::StartsWith(R"({"State":"Healthy","Docker":true,)"));
  // The node reply of this core server lists no node down: an empty list.
  EXPECT_THAT(file.value, ::testing::EndsWith(R"("InfraNodes":true,"InfraNodesDown":[]})" "\n"));
  // Together with the checks of the beginning and the end, a single line end shows that nothing of
  // the old content is left behind.
  EXPECT_EQ(std::count(file.value.begin(), file.value.end(), '\n'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(paths_.health.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A new file gets 0666 less the umask.
  std::filesystem::remove(paths_.health);
  // The umask belongs to the process, not to a thread, so it is put back right after the run,
  // before anything else creates files. Here 0666 less 022 gives 0644.
  const mode_t mask = ::umask(022);
  EXPECT_EQ(Run(options).first, 0);
  ::umask(mask);
  ASSERT_EQ(::stat(paths_.health.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RunTest, HealthFileModeIsTheUmasksOrTheOldFiles) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t want;
  };
  // Without an old file the mode is 0666 less the umask: 002 gives 0664 and 077 gives 0600. With
  // an old file its mode stays and the umask has no say, so 0664 survives a umask of 077.
  const std::vector<Case> cases = {
      {022, std::nullopt, 0644},
      {002, std::nullopt, 0664},
      {077, std::nullopt, 0600},
      {022, 0600, 0600},
      {077, 0664, 0664},
  };
  Options options;
  options.web = true;
  for (const Case& c : cases) {
    std::filesystem::remove(paths_.health);
    if (c.existing) {
      std::ofstream(paths_.health) << "old\n";
      // The mode is set explicitly because a file made through the stream would get one that
      // depends on the umask of the test process.
      ASSERT_EQ(::chmod(paths_.health.c_str(), *c.existing), 0);
    }
    const mode_t mask = ::umask(c.umask);
    const int status = Run(options).first;
    ::umask(mask);
    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(paths_.health.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << "umask " << std::oct << c.umask;
  }
}

// Turns off, for the calling thread alone (capabilities belong to a
// thread), root's right to write where the modes say no.
bool DropFileOverridesOfThisThread() {
  // The 0 stands for the calling thread. Version 3 of the interface spreads the capability bits
  // over two 32-bit words, hence the array of two below.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // The present sets are read first, so the write at the end changes three bits and leaves the
  // other capabilities as they were.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    // The quotient picks the word and the remainder the bit: CAP_DAC_OVERRIDE is number 1, so bit
    // 1 of word 0 is cleared. Only the effective set changes. For an ordinary user the bits are
    // already clear and the call changes nothing.
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A folder that takes no new file (no write permission) while the health
// file in it is writable: the file is still written, as a plain rewrite in
// place would be. A missing file cannot be created there.
TEST_F(RunTest, HealthFileInAFolderThatTakesNoNewFile) {
  const std::string folder = dir_ + "/locked";
  std::filesystem::create_directories(folder);
  paths_.health = folder + "/health.json";
  std::ofstream(paths_.health) << "old\n";
  ASSERT_EQ(::chmod(paths_.health.c_str(), 0644), 0);
  // Read and search permission remain, so the file can be found and opened, but nothing can be
  // created, renamed or removed in the folder.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  Options options;
  options.web = true;
  // The rights are dropped on a thread that ends with the run, so the test's own thread can still
  // change modes and clean up afterwards. Threads started by the run inherit the reduced rights
  // from it. The join comes before the result is read.
  auto run_locked = [&] {
    // If the rights cannot be dropped the run is skipped and -1 stays, which fails the status
    // expectation instead of passing a run that was never restricted.
    std::pair<int, std::string> result{-1, ""};
    std::thread([&] {
      if (!DropFileOverridesOfThisThread()) return;
      result = Run(options);
    }).join();
    return result;
  };

  auto [status, out] = run_locked();
  EXPECT_EQ(status, 0) << out;
  auto file = base::ReadFile(paths_.health);
  EXPECT_THAT(file.value, ::testing::StartsWith(R"({"State":"Healthy",)"));
  struct stat st {};
  ASSERT_EQ(::stat(paths_.health.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The folder is opened just long enough to remove the file and then locked again, so the second
  // run meets a missing file that it cannot create.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  std::filesystem::remove(paths_.health);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  auto [status2, out2] = run_locked();
  EXPECT_EQ(status2, 1);
  EXPECT_THAT(out2, ::testing::EndsWith("Error Creating " + paths_.health));
  ::chmod(folder.c_str(), 0755);
}

TEST_F(RunTest, HealthFileThatCannotBeWrittenEndsWithStatusOne) {
  Options options;
  options.web = true;
  // The parent folder does not exist, so creating the file fails. The later part of the test meets
  // the other message, for a path that exists but cannot take the file.
  paths_.health = dir_ + "/missing-folder/health.json";
  auto [status, out] = Run(options);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, ::testing::EndsWith("Error Creating " + paths_.health));

  // An existing health file that cannot be replaced (its folder refuses
  // writes; root ignores modes, so make the folder a file's place instead).
  paths_.health = dir_ + "/health-dir";
  std::filesystem::create_directories(paths_.health);
  auto [status2, out2] = Run(options);
  EXPECT_EQ(status2, 1);
  EXPECT_THAT(out2, ::testing::EndsWith("Unable to Write Healt Status to file " + paths_.health));
}

TEST_F(RunTest, ConfigurationFileProblemsStopTheRun) {
  // A file that cannot be opened, a FIFO or a folder included, is refused
  // at once with the open message.
  const std::function<void()> unopenable[] = {
      [&] {},
      [&] { ASSERT_EQ(::mkfifo(paths_.config.c_str(), 0600), 0); },
      [&] { std::filesystem::create_directory(paths_.config); },
  };
  // Each round removes what the round before left behind, be it a file, a FIFO or an empty folder.
  // The first entry adds nothing, which makes it the case of a missing file.
  for (const auto& make : unopenable) {
    std::filesystem::remove(paths_.config);
    make();
    auto [status, out] = Run();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Could not open VYR Config file " + paths_.config);
  }
  std::filesystem::remove(paths_.config);

  // The file opens, but its one line is as long as the limit, and that is already too long to be
  // read. The message therefore speaks of scanning instead of opening.
  std::ofstream(paths_.config) << std::string(productfiles::kMaxConfigLine, 'x') << "\n";
  auto [status2, out2] = Run();
  EXPECT_EQ(status2, 1);
  EXPECT_EQ(out2, "Error while scanning file " + paths_.config);
  // Covers all the passes of this test: a run that cannot read its configuration ends before any
  // task sends a request.
  EXPECT_TRUE(http_.Calls().empty());
}

TEST_F(RunTest, TasksThatThrowStillReportAndTheRunEnds) {
  // The exception comes after five results have gone out, so one is still owed and has to be
  // delivered as a failed check. Docker stays true below because results already sent are kept.
  http_.ThrowFor(ServiceStatusAddress(kHost));                 // the host task's last check
  http_.ThrowFor(GatewayNodeHealthAddress(kHost, "metadata"));  // one gateway task
  http_.ThrowFor(LivenessProbe(kHost, "policy", "/api/v1/policy/isalive").address);
  // Here no result is owed any more. The task still has to count itself done, since the main task
  // waits for all 19 before the verdict.
  http_.ThrowFor("zk1:8105/api/v1/config/checkinfranodes");  // after the four results
  Options options;
  options.web = true;
  ::testing::internal::CaptureStderr();
  auto [status, out] = Run(options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, HasSubstr("Gateway Service metadata : Failed\n"));
  // The exception's text goes to standard error, apart from the messages of the checks on standard
  // output.
  EXPECT_THAT(err, HasSubstr("a check stopped: test failure"));
  auto file = base::ReadFile(paths_.health);
  EXPECT_THAT(file.value, HasSubstr(R"("Fluentbit":false)"));
  EXPECT_THAT(file.value, HasSubstr(R"("GwMetaData":false)"));
  EXPECT_THAT(file.value, HasSubstr(R"("Policy":false)"));
  EXPECT_THAT(file.value, HasSubstr(R"("Docker":true)"));
  EXPECT_THAT(file.value, ::testing::StartsWith(R"({"State":"Not Healthy")"));
}

TEST_F(RunTest, SubjectWithoutCommonNameLeavesTheHostEmpty) {
  runner_.Set(CertSubjectArgs(), FakeExit(0, "subject=O = Org, OU = x\n"));
  HealthRun run({}, paths_, runner_, http_, backends_);
  ASSERT_TRUE(run.Init());
  EXPECT_EQ(run.serverHost, "");

  // The probes then go nowhere and fail; the run still ends.
  auto [status, out] = Run();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, ::testing::EndsWith("Status : Not Healthy\n"));
  // An empty host name leaves an address that begins with the port. It is still asked and simply
  // does not answer, so the results arrive and the run ends with status 0.
  EXPECT_THAT(http_.Addresses("secure"), ::testing::Contains(":8343/api/v1/mgmt/isalive"));

  // Only the CN attribute is the host.
  runner_.Set(CertSubjectArgs(),
              FakeExit(0, "subject=C = US, CN = vyr.test, O = Org\n"));
  HealthRun named({}, paths_, runner_, http_, backends_);
  ASSERT_TRUE(named.Init());
  // The value ends at the comma, so the attributes before and after CN do not become part of the
  // host name.
  EXPECT_EQ(named.serverHost, "vyr.test");
}

TEST_F(RunTest, StoreReadsAndTheirFailures) {
  backends_.failing_params = {"dbuser"};
  HealthRun run({}, paths_, runner_, http_, backends_);
  // Init comes first because the store address that GetInfraURI needs is read from the
  // configuration file.
  ASSERT_TRUE(run.Init());
  ::testing::internal::CaptureStdout();
  run.GetInfraURI();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The error text "store down" has no line end of its own, so the closing message follows it
  // directly on the same line.
  EXPECT_EQ(out,
            "\nFetching Information from ZooKeeper\n-----------------------------------\n"
            "Error getting Database User store downError getting Database Info\n");
  EXPECT_FALSE(run.dbInfoFound);
  // One failed read does not discard the settings that could be read, so the password and address
  // are present while dbInfoFound stays false. Code using these settings has to look at that mark,
  // not at whether the fields are filled.
  EXPECT_EQ(run.db.password, "secret");
  EXPECT_EQ(run.db.uri, "db.test:3306");
}

}  // namespace
}  // namespace vyr::vyrhealth
