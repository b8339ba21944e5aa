/*
 * Drives DashboardRun through its infrastructure checks against a fake command runner, HTTP
 * requester, backends and clock, and compares the resulting health records, recorded calls and
 * printed lines with fixed expectations. Some tests build a whole category with its two concurrent
 * tasks, so they accept either place for the store child. Others run the task bodies one after the
 * other on a buffered queue, which gives reports in a known order that can be checked one by one
 * or replayed to InfraReports in other orders. A case scripts its fakes first, then builds a run
 * on them, and only then starts the check. The fixture's backends and command runner live through
 * all cases of a test, so a case resets what an earlier one changed.
 */
#include "tools/vyrdashboard/infra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/clock.h"
#include "shared/base/command_fake.h"
#include "shared/base/strings.h"
#include "tools/common/probes/hostcmd.h"
#include "tools/common/probes/probes_fake.h"

namespace vyr::vyrdashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using base::FakeCommandRunner;
using base::FakeExit;
using base::Reporter;
using probes::FakeBackends;
using probes::FakeRequester;
using productfiles::InfraAddrs;
using Infos = std::vector<std::string>;

constexpr char kHost[] = "vyr.test";
// Start times are expected as this minus the process's running time: the store unit has run 10
// seconds, so its record must show 1699999990.
constexpr int64_t kNow = 1700000000;  // the fake clock's time
// How long each unit's main process has run.
const std::map<std::string, int64_t> kElapsed = {
    {"vaq-vyr-zk", 10}, {"vaq-vyr-es", 20}, {"vaq-vyr-kafka", 30}};

// The index is present and has no block, which is what proves the search engine writable. A reply
// that lacks this index proves nothing.
constexpr char kWritable[] = R"({"maze_runner_md":{"settings":{"index":{"uuid":"u"}}}})";
// The block flag is the text "true", not a JSON boolean; the boolean form is a separate case below
// and counts as a failed reply.
constexpr char kBlocked[] =
    R"({"maze_runner_md":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})";
// The blocked index is not the one looked at, so this reply neither adds a block code nor proves
// the engine writable.
constexpr char kOtherIndexBlocked[] =
    R"({"insights_file_info":{"settings":{"index":{"blocks":{"read_only_allow_delete":"true"}}}}})";
// A boolean where a text belongs: undecodable.
constexpr char kBooleanBlock[] =
    R"({"maze_runner_md":{"settings":{"index":{"blocks":{"read_only_allow_delete":true}}}}})";

// The fakes look replies up by address, so this must match what the check asks for, character by
// character.
std::string Settings(const std::string& address) { return address + "/_all/_settings"; }
// Takes a bare host: the check drops the store's port and uses this one, so "zk1:2282" in the
// store list becomes "zk1:8105/api/v1/config/checkinfranodes".
std::string Nodes(const std::string& host) { return host + ":8105/api/v1/config/checkinfranodes"; }

// One line per record: name, status, codes and start time.
std::string Describe(const ServiceHealth& h) {
  // One string lets a single comparison cover the codes and their order too, for example "Kafka
  // Service: Unhealthy [VYR_NoConn,Kafka] 0". Children are left out and need their own check.
  std::string out = h.ServiceName + ": " + h.Status + " [";
  for (size_t i = 0; i < h.AdditionalInfo.size(); ++i) {
    out += (i > 0 ? "," : "") + h.AdditionalInfo[i];
  }
  return out + "] " + std::to_string(h.Uptime);
}

// Keeps the order of the children, which the arrival-order tests depend on.
std::vector<std::string> Names(const ServiceHealth& h) {
  std::vector<std::string> out;
  for (const auto& child : h.Children) out.push_back(child->ServiceName);
  return out;
}

// Returns the first child of that name, or null if there is none. The pointer is borrowed from the
// record's tree, so it must not outlive the run that owns it.
const ServiceHealth* Child(const ServiceHealth& h, const std::string& name) {
  for (const auto& child : h.Children) {
    if (child->ServiceName == name) return child.get();
  }
  return nullptr;
}

// Gives each test a directory for the configuration file, healthy units with known running times,
// and fakes that stand in for the host, the network and the backends. Tests change the fakes and
// then build a run with Run, or construct their own DashboardRun when the file or the role's entry
// point is what varies.
class InfraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side from sharing,
    // or removing, each other's configuration file.
    dir_ = ::testing::TempDir() + "vyrdashboard-infra-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    paths_.config = dir_ + "/config";
    int pid = 40;
    // Scripts the two commands behind a start time: unit to process id, then process id to seconds
    // running. The map iterates by key, so the search engine gets 41, Kafka 42 and the store 43;
    // the numbers only have to be distinct so that each unit leads to its own elapsed time.
    for (const auto& [unit, elapsed] : kElapsed) {
      const std::string number = std::to_string(++pid);
      runner_.Set(probes::UnitMainPidArgs(unit), FakeExit(0, "MainPID=" + number + "\n"));
      runner_.Set(probes::ProcessElapsedArgs(number),
                  FakeExit(0, "ELAPSED\n " + std::to_string(elapsed) + "\n"));
    }
    // A test that assigns a new FakeBackends drops these two settings and has to supply "dburi"
    // again where it matters.
    backends_.params["dburi"] = "server=db.test";
    backends_.params["dbsecure"] = "yes";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the content is in the file before
  // a run reads it.
  void WriteConfig(const std::string& content) { std::ofstream(paths_.config) << content; }

  // A run of `role` on kHost; the store line names `zk`.
  DashboardRun& Run(const std::string& role, const std::string& zk = "es1:2282") {
    WriteConfig("ZK_URI = " + zk + "\n");
    // The run works on the fakes by reference, so they have to be in place by now. The seven
    // seconds are an arbitrary marker that the core test looks for in the timeout handed to the
    // database check.
    run_ = std::make_unique<DashboardRun>(paths_, runner_, *http_, backends_,
                                          std::chrono::seconds(7));
    run_->SetRunStateForTesting(role, "", kHost);
    return *run_;
  }

  // The reports of both task bodies, run one after the other on a buffered
  // queue (the addresses and "dburi" as the main task would set them).
  std::vector<InfraReport> TaskReports(DashboardRun& run, const InfraAddrs& addrs,
                                       const std::string& dburi = "server=db.test") {
    // Stands in for the main task's part, which the task bodies expect to be done before they
    // start.
    run.SetInfraStateForTesting(addrs, dburi);
    // Room for 1 + 3 = 4 reports. Both bodies send from this same thread before anything is
    // received, so a smaller queue would block on a send for good.
    base::Chan<InfraReport> queue(kStoreReports + kEsKafkaDbReports);
    Reporter<InfraReport> out(queue);
    // The store body goes first, which fixes the result's order: 0 store, 1 Kafka, 2 search
    // engine, 3 database. Tests index the reports by these positions.
    run.AddZkHealth(out);
    run.AddEsKafkaDbHealth(out);
    // Both bodies have returned by now, so an empty queue means the end and not a report still to
    // come.
    std::vector<InfraReport> reports;
    while (auto r = queue.TryRecv()) reports.push_back(*r);
    return reports;
  }

  static int64_t Up(const std::string& unit) { return kNow - kElapsed.at(unit); }

  // Freezes the time for the whole test; with a moving clock the start times could differ from Up
  // by a second.
  base::ScopedFakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  std::string dir_;
  Paths paths_;
  FakeCommandRunner runner_;
  // Replaced per case; build a run after replacing it.
  std::unique_ptr<FakeRequester> http_ = std::make_unique<FakeRequester>();
  FakeBackends backends_;
  // Declared last and therefore destroyed first, while the requester, runner, paths and backends
  // it refers to still exist.
  std::unique_ptr<DashboardRun> run_;
};

// ---- Addresses ----

TEST_F(InfraTest, AddressesFromTheServerOrTheConfigurationFile) {
  // The want field is compared only where ok is true; a failing case leaves it empty.
  struct Case {
    const char* name;
    const char* role;
    std::optional<std::string> config;  // none: no file
    bool ok;
    InfraAddrs want;
  };
  // Every address keeps the hosts and their order and swaps the port. Kafka's port depends on the
  // setup: one host in the file gives 9092, while three hosts, or infraHA, give 9094. A file
  // without a store line is no error and leaves the addresses empty. In the last case a remark
  // that merely mentions ZK_URI counts as a store line without "=", and it fails the read although
  // a good line stands before it.
  const std::vector<Case> cases = {
      {"infraHA: the server itself, the file unread", "infraHA", std::nullopt, true,
       {"vyr.test:2282", "vyr.test:9094", "vyr.test:9400"}},
      {"infraHA ignores a store line without =", "infraHA", "ZK_URI\n", true,
       {"vyr.test:2282", "vyr.test:9094", "vyr.test:9400"}},
      {"one host: Kafka on 9092", "standalone", "ZK_URI = zk1:2282\n", true,
       {"zk1:2282", "zk1:9092", "zk1:9400"}},
      {"three hosts: Kafka on 9094", "core", "ZK_URI = zk1:2282,zk2:2282,zk3:2282\n", true,
       {"zk1:2282,zk2:2282,zk3:2282", "zk1:9094,zk2:9094,zk3:9094",
        "zk1:9400,zk2:9400,zk3:9400"}},
      {"no store line", "standalone", "A = b\n", true, {}},
      {"no file", "standalone", std::nullopt, false, {}},
      {"a store line without =", "core", "ZK_URI = zk1:2282\n# ZK_URI set by nodeswap\n", false,
       {}},
  };
  for (const Case& c : cases) {
    // Removes the file of the case before, so that a case without a configuration really finds
    // none.
    std::filesystem::remove(paths_.config);
    if (c.config) WriteConfig(*c.config);
    DashboardRun run(paths_, runner_, *http_, backends_);
    run.SetRunStateForTesting(c.role, "", kHost);
    ::testing::internal::CaptureStdout();
    const error err = run.InitInfraAddresses();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(err == nullptr, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(run.infraAddrs(), c.want) << c.name;
    }
  }
}

// Failing to find the addresses has to stop the category before its tasks start: it gets one code,
// no children, and nothing is contacted.
TEST_F(InfraTest, UnreadableAddressesLeaveTheCategoryAloneUnhealthy) {
  struct Case {
    const char* role;
    std::optional<std::string> config;
    const char* category;
  };
  // The core case puts the malformed line before the good one, the reverse of the address test, so
  // a later good line does not rescue the read either.
  const std::vector<Case> cases = {
      {"standalone", std::nullopt, kInfrastructureCategory},
      {"core", "ZK_URI\nZK_URI = zk1:2282\n", kInfraConnectionsCategory},
  };
  for (const Case& c : cases) {
    DashboardRun run(paths_, runner_, *http_, backends_);
    run.SetRunStateForTesting(c.role, "", kHost);
    std::filesystem::remove(paths_.config);
    if (c.config) WriteConfig(*c.config);
    ::testing::internal::CaptureStdout();
    // The two categories have separate entry points, and only AddInfraHealth hands the error back
    // to its caller.
    if (std::string(c.role) == "core") {
      run.AddInfraCommunicationHealth();
    } else {
      EXPECT_NE(run.AddInfraHealth(), nullptr);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.role;
    ASSERT_EQ(run.root().Children.size(), 1u) << c.role;
    const ServiceHealth& category = *run.root().Children[0];
    EXPECT_EQ(Describe(category), std::string(c.category) + ": Unhealthy [VYR_ErrReadInfraAddr] 0");
    EXPECT_TRUE(category.Children.empty()) << c.role;
  }
  // No check ran.
  EXPECT_EQ(backends_.store_address, "");
  // The fakes are not reset between the two cases, so these last checks cover both runs together.
  EXPECT_TRUE(backends_.trust_prepared.empty());
  EXPECT_EQ(backends_.db_checks, 0);
  EXPECT_TRUE(http_->Calls().empty());
  EXPECT_TRUE(runner_.Calls().empty());
}

// ---- Whole categories, with their two tasks ----

TEST_F(InfraTest, InfraHAHasThreeChildrenAndNoDatabase) {
  DashboardRun& run = Run("infraHA");
  // Scripted for the server itself: Run writes "es1:2282" into the file, but infraHA derives its
  // addresses from the host name and would never ask es1.
  http_->Set(Settings("vyr.test:9400"), 200, kWritable);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run.AddInfraHealth(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ASSERT_EQ(run.root().Children.size(), 1u);
  const ServiceHealth& category = *run.root().Children[0];
  EXPECT_EQ(Describe(category), "VYR-Infrastructure: Healthy [] 0");
  // The store child stands where its report arrived.
  using Order = std::vector<std::string>;
  // Two orders are right because the tasks race. The search engine and Kafka are added together,
  // so the store can stand before or after them but not between.
  const Order names = Names(category);
  EXPECT_TRUE(names == (Order{kZooKeeperService, kElasticService, kKafkaService}) ||
              names == (Order{kElasticService, kKafkaService, kZooKeeperService}))
      << ::testing::PrintToString(names);
  EXPECT_EQ(Describe(*Child(category, kZooKeeperService)),
            "ZooKeeper Service: Healthy [] " + std::to_string(Up("vaq-vyr-zk")));
  EXPECT_EQ(Describe(*Child(category, kElasticService)),
            "Elastic Search Service: Healthy [] " + std::to_string(Up("vaq-vyr-es")));
  EXPECT_EQ(Describe(*Child(category, kKafkaService)),
            "Kafka Service: Healthy [] " + std::to_string(Up("vaq-vyr-kafka")));

  EXPECT_EQ(backends_.store_address, "vyr.test:2282");
  // The skipped check still sends a report, with the status "Unavailable"; that word ranks 0 and
  // so leaves the category "Healthy".
  EXPECT_EQ(backends_.db_checks, 0);
  EXPECT_TRUE(backends_.trust_prepared.empty());
  EXPECT_THAT(http_->Addresses("secure"), ElementsAre("vyr.test:9400/_all/_settings"));
  EXPECT_TRUE(http_->Addresses("data").empty());  // no nodes call
}

TEST_F(InfraTest, CoreCategoryWithTheNodesVerdict) {
  struct Case {
    const char* name;
    bool kafka_down;
    std::optional<std::string> nodes;  // zk1's reply; none: no host answers
    const char* want;
  };
  // The nodes verdict acts after the worst report is known. With 3 nodes and 2 ready, the code is
  // added in both cases, but only the "Healthy" category drops to "Partially Healthy"; the one
  // with Kafka down stays "Unhealthy". A reply that cannot be decoded counts against the nodes,
  // while silence from all hosts does not.
  const std::vector<Case> cases = {
      // The nodes never lower an unhealthy category.
      {"Kafka down, nodes 3/2", true, R"({"nodescount":3,"nodesready":2,"nodesdown":["n3"]})",
       "VYR Infrastructure Connections: Unhealthy [VYR_InfraUnhealthy] 0"},
      {"nodes 3/2", false, R"({"nodescount":3,"nodesready":2})",
       "VYR Infrastructure Connections: Partially Healthy [VYR_InfraUnhealthy] 0"},
      {"a nodes reply that is not JSON", false, "<html>",
       "VYR Infrastructure Connections: Partially Healthy [VYR_InfraUnhealthy] 0"},
      {"nodes 3/3", false, R"({"nodescount":3,"nodesready":3})",
       "VYR Infrastructure Connections: Healthy [] 0"},
      {"no nodes call answers", false, std::nullopt,
       "VYR Infrastructure Connections: Healthy [] 0"},
  };
  for (const Case& c : cases) {
    http_ = std::make_unique<FakeRequester>();
    // Set in both directions, because the backends keep the error of the first case.
    backends_.kafka = c.kafka_down ? NewError("no brokers") : nullptr;
    // Both search-engine hosts answer as writable, so that the category's status comes from Kafka
    // and the nodes alone.
    for (const char* es : {"zk1:9400", "zk2:9400"}) http_->Set(Settings(es), 200, kWritable);
    if (c.nodes) http_->Set(Nodes("zk1"), 200, *c.nodes);
    DashboardRun& run = Run("core", "zk1:2282,zk2:2282");
    run.AddInfraCommunicationHealth();

    ASSERT_EQ(run.root().Children.size(), 1u) << c.name;
    const ServiceHealth& category = *run.root().Children[0];
    EXPECT_EQ(Describe(category), c.want) << c.name;
    EXPECT_EQ(category.Children.size(), 4u) << c.name;
    EXPECT_EQ(Describe(*Child(category, kKafkaService)),
              c.kafka_down ? "Kafka Service: Unhealthy [VYR_NoConn,Kafka] 0"
                           : "Kafka Service: Healthy [] " + std::to_string(Up("vaq-vyr-kafka")))
        << c.name;
    EXPECT_EQ(Describe(*Child(category, kDatabaseService)), "Database Service: Healthy [] 0")
        << c.name;
    EXPECT_EQ(run.root().Status, kHealthy) << c.name;  // the roll-up is not the category's
  }
  // The main task pointed the store at the list and set up the database
  // trust from the store's settings; the database check got them.
  EXPECT_EQ(backends_.store_address, "zk1:2282,zk2:2282");
  // An ASSERT, since back() on an empty list is undefined. The entry read below is the one from
  // the last case.
  ASSERT_FALSE(backends_.trust_prepared.empty());
  EXPECT_EQ(backends_.trust_prepared.back().uri, "server=db.test");
  EXPECT_EQ(backends_.trust_prepared.back().secure, "yes");
  EXPECT_EQ(backends_.db_address, "server=db.test");
  EXPECT_EQ(backends_.db_user, "vyr");
  EXPECT_EQ(backends_.db_password, "secret");
  EXPECT_EQ(backends_.db_timeout, std::chrono::seconds(7));
}

TEST_F(InfraTest, NodesVerdictFromTheFirstHostAnswering200) {
  struct Case {
    const char* name;
    std::map<std::string, std::pair<int, std::string>> replies;  // by host
    bool healthy;
    std::vector<std::string> asked;
  };
  // The first host that answers 200 settles the verdict, even with a useless body: in the "not
  // JSON" case zk2 is not asked. In the last case zk1's 503 is passed over, zk2 is silent, and zk3
  // reports 1 ready node but no total, which counts as healthy. The total matters to the limit: 3
  // ready are enough for 4 nodes but not for 5.
  const std::vector<Case> cases = {
      {"no host answers", {}, true, {"zk1", "zk2", "zk3"}},
      {"the second host answers, 3 of 3", {{"zk2", {200, R"({"nodescount":3,"nodesready":3})"}}},
       true, {"zk1", "zk2"}},
      {"3 nodes need 3 ready", {{"zk1", {200, R"({"nodescount":3,"nodesready":2})"}}}, false,
       {"zk1"}},
      {"4 nodes need 3", {{"zk1", {200, R"({"nodescount":4,"nodesready":3})"}}}, true, {"zk1"}},
      {"5 nodes need 4", {{"zk1", {200, R"({"nodescount":5,"nodesready":3})"}}}, false, {"zk1"}},
      {"not JSON", {{"zk1", {200, "not json"}}, {"zk2", {200, "{}"}}}, false, {"zk1"}},
      {"a count of another type", {{"zk1", {200, R"({"nodescount":"3","nodesready":3})"}}},
       false, {"zk1"}},
      {"a 503 is passed over", {{"zk1", {503, "{}"}}, {"zk3", {200, R"({"nodesready":1})"}}},
       true, {"zk1", "zk2", "zk3"}},
  };
  for (const Case& c : cases) {
    // A new requester per case starts with an empty call log, so the addresses compared below
    // belong to this case alone.
    http_ = std::make_unique<FakeRequester>();
    for (const auto& [host, reply] : c.replies) http_->Set(Nodes(host), reply.first, reply.second);
    DashboardRun run(paths_, runner_, *http_, backends_);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run.checkInfraNodesHealth("zk1:2282,zk2:2282,zk3:2282"), c.healthy) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    std::vector<std::string> want;
    for (const std::string& host : c.asked) want.push_back(Nodes(host));
    EXPECT_EQ(http_->Addresses("data"), want) << c.name;
    for (const auto& call : http_->Calls()) {
      EXPECT_EQ(call.method, "POST");
      EXPECT_EQ(call.body, "");
    }
  }
}

TEST_F(InfraTest, StoreWithoutDatabaseAddress) {
  struct Case {
    const char* name;
    const char* role;
    bool read_fails;
    const char* want_store;
    const char* want_out;
  };
  // A failed read and an empty value end in the same store record; only the failed read prints a
  // line. The two blanks in it come from the text's own trailing blank and the one set between
  // text and error. For infraHA the store is "Unhealthy" too, but without a code.
  const std::vector<Case> cases = {
      {"empty dburi", "standalone", false, "ZooKeeper Service: Unhealthy [VYR_NoDBInfoInZK] 0", ""},
      {"the store read fails", "standalone", true,
       "ZooKeeper Service: Unhealthy [VYR_NoDBInfoInZK] 0", "Error accessing zk  store down\n"},
      {"infraHA: no code", "infraHA", false, "ZooKeeper Service: Unhealthy [] 0", ""},
  };
  for (const Case& c : cases) {
    backends_ = FakeBackends();
    backends_.params["dburi"] = "";
    if (c.read_fails) backends_.failing_params = {"dburi"};
    DashboardRun& run = Run(c.role);
    // The role decides which of the two addresses is asked, so both are scripted and the search
    // engine is healthy in each case. The category's "Unhealthy" then comes from the store.
    http_->Set(Settings("es1:9400"), 200, kWritable);
    http_->Set(Settings("vyr.test:9400"), 200, kWritable);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run.AddInfraHealth(), nullptr) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want_out) << c.name;
    const ServiceHealth& category = *run.root().Children[0];
    EXPECT_EQ(Describe(*Child(category, kZooKeeperService)), c.want_store) << c.name;
    EXPECT_EQ(category.Status, kUnhealthy) << c.name;
    if (std::string(c.role) != "infraHA") {
      // The database check still runs, with an empty address.
      EXPECT_EQ(backends_.db_checks, 1) << c.name;
      EXPECT_EQ(backends_.db_address, "") << c.name;
    }
  }
}

TEST_F(InfraTest, ATaskThatStopsStillReportsEveryItem) {
  DashboardRun& run = Run("standalone");
  http_->ThrowFor(Settings("es1:9400"));  // the search-engine step throws
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run.AddInfraHealth(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("vyrdashboard: a check stopped: test failure"));

  const ServiceHealth& category = *run.root().Children[0];
  EXPECT_EQ(category.Status, kUnhealthy);
  std::vector<std::string> described;
  for (const auto& child : category.Children) described.push_back(Describe(*child));
  const std::string store = "ZooKeeper Service: Healthy [] " + std::to_string(Up("vaq-vyr-zk"));
  // The order in which the category adds the children, not the order of sending: Kafka's report
  // leaves the task first but its child stands second.
  const std::vector<std::string> second = {
      "Elastic Search Service: Unhealthy [] 0",
      "Kafka Service: Healthy [] " + std::to_string(Up("vaq-vyr-kafka")),
      "Database Service: Unhealthy [] 0"};
  std::vector<std::string> store_first = {store};
  store_first.insert(store_first.end(), second.begin(), second.end());
  std::vector<std::string> store_last = second;
  store_last.push_back(store);
  EXPECT_TRUE(described == store_first || described == store_last)
      << ::testing::PrintToString(described);
  // The exception ends the task's body before the database step, so the database child is
  // "Unhealthy" without having been checked.
  EXPECT_EQ(backends_.db_checks, 0);
}

// ---- The search engine, with the task bodies on their own ----

TEST_F(InfraTest, SearchEngineReadOnlyLoop) {
  const std::string up = std::to_string(Up("vaq-vyr-es"));
  // An address missing from the replies does not answer, which the check treats like a status
  // other than 200.
  struct Case {
    const char* name;
    std::string es;  // esAddrs
    bool validation_fails;
    std::map<std::string, std::pair<int, std::string>> replies;  // by address
    std::string want;
  };
  // VYR_ESReadOnly can come from two places: once for each blocked address, and once at the end if
  // the engine was not proven writable. A single blocked address therefore gives the code twice, a
  // lone {} gives it once, and blocked followed by writable keeps the address's code but ends
  // "Healthy". An address that fails adds VYR_NoConn and Elastic instead. An undecodable reply
  // makes the result "Unhealthy" with no start time, even if a later address is writable.
  const std::vector<Case> cases = {
      {"validation fails: no settings asked", "es1:9400", true, {{"es1:9400", {200, kWritable}}},
       "Unhealthy [] 0"},
      {"no address answers 200", "es1:9400,es2:9400", false, {{"es2:9400", {503, kWritable}}},
       "Partially Healthy [VYR_NoConn,Elastic,VYR_NoConn,Elastic,VYR_ESReadOnly] 0"},
      {"writable", "es1:9400", false, {{"es1:9400", {200, kWritable}}}, "Healthy [] " + up},
      {"read-only", "es1:9400", false, {{"es1:9400", {200, kBlocked}}},
       "Partially Healthy [VYR_ESReadOnly,VYR_ESReadOnly] " + up},
      // A reply without the index's settings tells nothing: the block of the
      // address before it stands, and is not counted again.
      {"a blocked address, then one with {}", "es1:9400,es2:9400", false,
       {{"es1:9400", {200, kBlocked}}, {"es2:9400", {200, "{}"}}},
       "Partially Healthy [VYR_ESReadOnly,VYR_ESReadOnly] " + up},
      {"a writable address, then one with {}", "es1:9400,es2:9400", false,
       {{"es1:9400", {200, kWritable}}, {"es2:9400", {200, "{}"}}}, "Healthy [] " + up},
      {"only {}: not proven writable", "es1:9400", false, {{"es1:9400", {200, "{}"}}},
       "Partially Healthy [VYR_ESReadOnly] " + up},
      {"only the other tool's index blocked", "es1:9400", false,
       {{"es1:9400", {200, kOtherIndexBlocked}}},
       "Partially Healthy [VYR_ESReadOnly] " + up},
      {"the last telling address decides", "es1:9400,es2:9400", false,
       {{"es1:9400", {200, kBlocked}}, {"es2:9400", {200, kWritable}}},
       "Healthy [VYR_ESReadOnly] " + up},
      {"blocked last", "es1:9400,es2:9400", false,
       {{"es1:9400", {200, kWritable}}, {"es2:9400", {200, kBlocked}}},
       "Partially Healthy [VYR_ESReadOnly,VYR_ESReadOnly] " + up},
      {"an undecodable reply", "es1:9400,es2:9400", false,
       {{"es1:9400", {200, kBooleanBlock}}, {"es2:9400", {200, kWritable}}},
       "Unhealthy [VYR_NoConn,Elastic] 0"},
  };
  for (const Case& c : cases) {
    http_ = std::make_unique<FakeRequester>();
    backends_.es = c.validation_fails ? NewError("no engine") : nullptr;
    for (const auto& [address, reply] : c.replies) {
      http_->Set(Settings(address), reply.first, reply.second);
    }
    DashboardRun& run = Run("standalone");
    ::testing::internal::CaptureStdout();
    const std::vector<InfraReport> reports = TaskReports(run, {"zk1:2282", "zk1:9092", c.es});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_EQ(reports.size(), 4u) << c.name;
    const InfraReport& es = reports[2];
    ASSERT_NE(es.child, nullptr) << c.name;
    EXPECT_EQ(Describe(*es.child), std::string(kElasticService) + ": " + c.want) << c.name;
    // The category ranks the report's status word while the child shows its own, so the two must
    // agree.
    EXPECT_EQ(es.status, es.child->Status) << c.name;
    std::vector<std::string> asked;
    // A failed validation ends the check before any request. Otherwise all addresses are asked in
    // order, even after one that gave an undecodable reply.
    if (!c.validation_fails) {
      for (const std::string& address : base::Split(c.es, ',')) asked.push_back(Settings(address));
    }
    EXPECT_EQ(http_->Addresses("secure"), asked) << c.name;
  }
}

// ---- The category over every arrival order of the four reports ----

TEST_F(InfraTest, CategoryStatusIsTheWorstReportInAnyArrivalOrder) {
  // The dburi goes straight to the task bodies; an empty one is how a case makes the store
  // unhealthy.
  struct Case {
    const char* name;
    const char* role;
    std::function<void(FakeBackends&, FakeRequester&)> setup;
    std::string dburi;
    const char* want;
  };
  const auto blocked = [](FakeBackends&, FakeRequester& http) {
    http.Set(Settings("es1:9400"), 200, kBlocked);
  };
  // The mixed cases matter most: a "Partially Healthy" report arriving after an "Unhealthy" one
  // must not overwrite it. With the store unhealthy and the search engine read-only, the ranks are
  // 2 and 1, and the result has to be 2 whichever comes last.
  const std::vector<Case> cases = {
      {"all healthy", "standalone", [](FakeBackends&, FakeRequester&) {}, "server=db.test",
       "Healthy []"},
      {"the search engine read-only", "standalone", blocked, "server=db.test",
       "Partially Healthy []"},
      {"the store unhealthy, the search engine read-only", "standalone", blocked, "",
       "Unhealthy []"},
      {"the database unhealthy, the search engine read-only", "standalone",
       [&](FakeBackends& b, FakeRequester& http) {
         blocked(b, http);
         b.db = NewError("login failed");
       },
       "server=db.test", "Unhealthy []"},
      {"core: Kafka unhealthy, nodes 3/2", "core",
       [](FakeBackends& b, FakeRequester& http) {
         b.kafka = NewError("no brokers");
         http.Set(Nodes("zk1"), 200, R"({"nodescount":3,"nodesready":2})");
       },
       "server=db.test", "Unhealthy [VYR_InfraUnhealthy]"},
      {"core: read-only, nodes 3/2", "core",
       [&](FakeBackends& b, FakeRequester& http) {
         blocked(b, http);
         http.Set(Nodes("zk1"), 200, R"({"nodescount":3,"nodesready":2})");
       },
       "server=db.test", "Partially Healthy [VYR_InfraUnhealthy]"},
      {"infraHA: the database report is Unavailable", "infraHA",
       [](FakeBackends&, FakeRequester&) {}, "server=db.test", "Healthy []"},
  };
  for (const Case& c : cases) {
    backends_ = FakeBackends();
    http_ = std::make_unique<FakeRequester>();
    // The writable reply is the default and has to be set before the case's setup, which replaces
    // it with the blocked one where needed.
    http_->Set(Settings("es1:9400"), 200, kWritable);
    c.setup(backends_, *http_);
    const bool with_database = std::string(c.role) != "infraHA";
    std::array<int, 4> order = {0, 1, 2, 3};  // store, Kafka, search engine, database
    int orders = 0;
    // Starts from the sorted order, because next_permutation returns false on wrapping around and
    // would skip the earlier orders otherwise.
    do {
      // Each order gets a new run and new reports, so no child record is shared with the category
      // of the order before.
      DashboardRun& run = Run(c.role, "zk1:2282");
      ::testing::internal::CaptureStdout();
      std::vector<InfraReport> reports = TaskReports(run, {"zk1:2282", "zk1:9092", "es1:9400"},
                                                     c.dburi);
      ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(reports.size(), 4u) << c.name;
      // Declared before the taker, which keeps a reference to it and writes status and children
      // into it.
      ServiceHealth category{"category", kHealthy};
      InfraReports taker(category, with_database);
      // Take receives a copy of the report, but the copy shares the child record with the one in
      // the list.
      for (const int i : order) taker.Take(reports[i]);
      taker.Finish();
      const std::string arrival = ::testing::PrintToString(order);
      const std::string described = Describe(category);
      // Cuts off the made-up name: "category: Healthy [] 0" becomes "Healthy [] 0".
      EXPECT_EQ(described.substr(described.find(": ") + 2), std::string(c.want) + " 0")
          << c.name << " " << arrival;
      // The store child stands where its report arrived; the other three
      // come together with the second task's last report.
      std::vector<std::string> want = {kElasticService, kKafkaService};
      if (with_database) want.push_back(kDatabaseService);
      const auto store_at = std::find(order.begin(), order.end(), 0) - order.begin();
      // The other children wait for the second task's last report, so the store comes first unless
      // it arrives last of all. In the order 1, 2, 0, 3 it is at position 2 and precedes them, as
      // the database is still due; in 1, 2, 3, 0 it follows them.
      const bool store_first = store_at < 3;
      want.insert(store_first ? want.begin() : want.end(), kZooKeeperService);
      EXPECT_EQ(Names(category), want) << c.name << " " << arrival;
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    // Four reports have 4 * 3 * 2 * 1 = 24 orders; a lower count would mean that some were
    // skipped.
    EXPECT_EQ(orders, 24);
  }
}

// ---- The database ----

TEST_F(InfraTest, DatabaseDetailsAndTheirMessages) {
  DashboardRun& run = Run("standalone");
  // The database address comes from the run's state and not from a read in InitDatabaseDetails,
  // which is why it survives below when the other reads fail.
  run.SetInfraStateForTesting({}, "server=db.test");
  backends_.params["dbclientca"] = "ca.pem";
  ::testing::internal::CaptureStdout();
  probes::DbSettings db = run.InitDatabaseDetails();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(db.uri, "server=db.test");
  EXPECT_EQ(db.user, "vyr");
  EXPECT_EQ(db.password, "secret");
  EXPECT_EQ(db.secure, "yes");
  EXPECT_EQ(db.client_ca, "ca.pem");

  // Each failed step prints its line (the text, a blank, the error); the
  // others are still read.
  backends_.failing_params = {"dbuser", "DB_CRED", "dbsecure", "dbclientca", "dbclientcert",
                              "dbclientkey"};
  // With the stored password unreadable and decryption failing as well, two lines are expected for
  // the one password: the decryption step runs even after its read has failed.
  backends_.decrypt = NewError("no key");
  ::testing::internal::CaptureStdout();
  db = run.InitDatabaseDetails();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Unable to get dbuser  store down\n"
            "Unable to get enc db pass  store down\n"
            "Unable to get db pass  no key\n"
            "Unable to get dbsecure  store down\n"
            "Unable to get db client ca  store down\n"
            "Unable to get db client cert  store down\n"
            "Unable to get db client key  store down\n");
  EXPECT_EQ(db.user, "");
  EXPECT_EQ(db.password, "");
  EXPECT_EQ(db.client_ca, "");
  EXPECT_EQ(db.uri, "server=db.test");

  // Only the last read fails now. The password is back, so the earlier failures left nothing
  // behind that would affect a later call.
  backends_.failing_params = {"dbclientkey"};
  backends_.decrypt = nullptr;
  ::testing::internal::CaptureStdout();
  db = run.InitDatabaseDetails();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to get db client key  store down\n");
  EXPECT_EQ(db.password, "secret");
}

// The error's text goes to standard output and the code to the database child. The category takes
// over the status but not the code, so its own list stays empty.
TEST_F(InfraTest, AFailedDatabaseCheck) {
  backends_.db = NewError("login failed");
  DashboardRun& run = Run("standalone");
  http_->Set(Settings("es1:9400"), 200, kWritable);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run.AddInfraHealth(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error validate db  login failed\n");
  const ServiceHealth& category = *run.root().Children[0];
  EXPECT_EQ(Describe(category), "VYR-Infrastructure: Unhealthy [] 0");
  EXPECT_EQ(Describe(*Child(category, kDatabaseService)),
            "Database Service: Unhealthy [VYR_DBCredInvalid] 0");
}

}  // namespace
}  // namespace vyr::vyrdashboard
