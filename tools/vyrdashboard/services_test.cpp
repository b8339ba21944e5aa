/*
 * Checks the dashboard's two categories and its three request functions. The category tests build
 * a DashboardRun on fakes, run one or both categories and compare the child records with the
 * service tables; the fakes hand out replies by address and record what was asked. Tasks may
 * finish in any order, so results are compared as sets or by name, except where a requester that
 * releases replies one at a time fixes the order. The request tests use real local servers and
 * capture both output streams, since what a function prints is part of its contract.
 */
#include "tools/vyrdashboard/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/command_fake.h"
#include "test/certs/test_certs.h"
#include "test/net/test_server.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/hostcmd.h"
#include "tools/common/probes/probes_fake.h"
#include "tools/vyrdashboard/dashboard.h"

namespace vyr::vyrdashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using base::FakeCommandRunner;
using base::FakeExit;
using probes::FakeBackends;
using probes::FakeRequester;
using probes::GatewayNodeHealthAddress;
using probes::LivenessProbe;
using probes::ProcessElapsedArgs;
using probes::Reply;
using probes::TlsPaths;
using probes::UnitMainPidArgs;
using testnet::LocalServer;

// Only a part of the address strings that the fakes are keyed by; the category tests open no
// connection to it.
constexpr char kHost[] = "vyr.test";

std::string CoreAddress(const Service& row, const std::string& host = kHost) {
  return LivenessProbe(host, row.name, row.api).address;
}
// Uses only the short name; the row's own path is not read here. The first category test checks
// that the address built this way agrees with the table's path.
std::string GatewayAddress(const Service& row, const std::string& host = kHost) {
  return GatewayNodeHealthAddress(host, row.name);
}

// Every gateway cluster and core service answers 200.
void AllAnswer(FakeRequester& http, const std::string& host = kHost) {
  // Call this first and script failures afterwards: a later Set for the same address replaces the
  // 200, and the tests depend on that order.
  for (const Service& row : kGatewayServices) http.Set(GatewayAddress(row, host), 200);
  for (const Service& row : kCoreServices) http.Set(CoreAddress(row, host), 200);
}

// A child as the tests compare it.
struct Child {
  std::string name, status;
  // Unix seconds of the process start, not a duration; 0 when there is none.
  int64_t uptime;
  // Empty for a healthy child; for a failed one the display name followed by "Common_Inactive", in
  // that order.
  std::vector<std::string> info;
  // Compares all four members, the order of the info strings included, so one EXPECT_EQ checks a
  // whole child.
  friend bool operator==(const Child&, const Child&) = default;
  // Lets GoogleTest print a mismatch as readable text instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Child& c) {
    os << "{" << c.name << ", " << c.status << ", " << c.uptime << ", [";
    for (const std::string& i : c.info) os << i << ";";
    return os << "]}";
  }
};

// Flattens the category's children in their stored order and checks on the way that none has
// children of its own, which the flat form would otherwise hide.
std::vector<Child> Children(const ServiceHealth& category) {
  std::vector<Child> out;
  for (const auto& c : category.Children) {
    EXPECT_TRUE(c->Children.empty()) << c->ServiceName;
    out.push_back({c->ServiceName, c->Status, c->Uptime, c->AdditionalInfo});
  }
  return out;
}

std::vector<std::string> Names(const ServiceHealth& category) {
  std::vector<std::string> out;
  for (const auto& c : category.Children) out.push_back(c->ServiceName);
  return out;
}

// The run is declared after the fakes it is built on, so it is destroyed before them. Keep run_
// last when adding members.
class CategoryTest : public ::testing::Test {
 protected:
  // A run of a "core" server named `host`, asking through `http`.
  std::unique_ptr<DashboardRun> MakeRun(probes::Requester& http, const std::string& host = kHost) {
    auto run = std::make_unique<DashboardRun>(Paths{}, runner_, http, backends_);
    // Must come before a category is added, because the probe addresses are built from the host
    // name set here.
    run->SetRunStateForTesting("core", "", host);
    return run;
  }
  // Runs one category on a fresh run; returns the category record (the
  // root's only child).
  const ServiceHealth& Category(void (DashboardRun::*add)(), probes::Requester& http) {
    // Replaces the run of the previous call, so a reference returned earlier is dead from here on.
    // The tests that loop over cases take a new reference in each round.
    run_ = MakeRun(http);
    ((*run_).*add)();
    // Holds only because the run is fresh; a second category on the same run would make it two.
    EXPECT_EQ(run_->root().Children.size(), 1u);
    EXPECT_EQ(run_->root().Status, kHealthy);  // the roll-up is the main flow's
    return *run_->root().Children.back();
  }

  FakeCommandRunner runner_;
  FakeRequester http_;
  FakeBackends backends_;
  std::unique_ptr<DashboardRun> run_;
};

TEST(StatusWord, OnlyTwoHundredIsHealthy) {
  EXPECT_EQ(FromStatus(200), kHealthy);
  // 201 and 204 are successes in HTTP but still count as unhealthy here, which rules out a test
  // for the whole 2xx range.
  for (int status : {0, 201, 204, 301, 404, 500, 503}) EXPECT_EQ(FromStatus(status), kUnhealthy);
}

// Which address, scheme and method each service gets: the three loopback
// services over plain HTTP whatever the server's name, the rest over HTTPS
// on the server; the gateway clusters with GET, the core services with POST.
TEST_F(CategoryTest, EveryServiceIsAskedAtItsAddressWithItsSchemeAndMethod) {
  // Two names, so that a loopback address that wrongly followed the server's name would show.
  for (const std::string host : {"vyr.test", "node-7.example.org"}) {
    FakeRequester http;  // nothing answers
    auto run = MakeRun(http, host);
    // Both categories share one run and one requester; the calls are told apart below by kind and
    // method alone.
    run->AddGatewayHealth();
    run->AddCoreHealth();

    // Multisets ignore the order in which concurrent tasks ask but still count repeats, so a
    // service asked twice fails the comparison.
    std::multiset<std::string> plain, secure_post, secure_get;
    for (const FakeRequester::Call& c : http.Calls()) {
      EXPECT_EQ(c.body, "") << c.address;
      if (c.kind == "plain" && c.method == "POST") {
        plain.insert(c.address);
      } else if (c.kind == "secure" && c.method == "POST") {
        secure_post.insert(c.address);
      } else if (c.kind == "secure" && c.method == "GET") {
        secure_get.insert(c.address);
      } else {
        // Catches any other pairing, such as a plain GET, which would otherwise go unnoticed.
        ADD_FAILURE() << c.kind << " " << c.method << " " << c.address;
      }
    }
    // Written out in full rather than built with CoreAddress, so that a mistake in the address
    // helper cannot hide on both sides of the comparison.
    EXPECT_EQ(plain, (std::multiset<std::string>{
                         "127.0.0.1:18089/api/v1/repaggregator/isalive",
                         "127.0.0.1:18088/api/v1/repcollector/isalive",
                         "127.0.0.1:18087/api/v1/aggregator/isalive"}))
        << host;
    std::multiset<std::string> want_post, want_get;
    for (const Service& row : kCoreServices) {
      // Leaves seven of the ten core rows, each expected at host, port 8343 and the table's path.
      if (!ProbedOverPlainHttp(row.Service)) want_post.insert(host + ":8343" + std::string(row.api));
    }
    for (const Service& row : kGatewayServices) {
      want_get.insert(host + ":8343" + std::string(row.api));
    }
    EXPECT_EQ(secure_post, want_post) << host;
    EXPECT_EQ(secure_get, want_get) << host;
  }
}

TEST_F(CategoryTest, GatewayClusterThatAnswers503FailsTheCategory) {
  const std::string mgmt = "VYR Management Service";
  struct Case {
    const char* name;
    std::set<std::string> failing;  // display names answering 503
    const char* status;
  };
  const std::vector<Case> cases = {
      {"all answer", {}, kHealthy},
      {"one 503", {mgmt}, kUnhealthy},
      {"two down", {mgmt, "VYR Dashboard Service"}, kUnhealthy},
  };
  for (const Case& c : cases) {
    FakeRequester http;
    AllAnswer(http);
    for (const Service& row : kGatewayServices) {
      // Replaces the 200 that AllAnswer scripted; the display name picks the row, the address is
      // the key.
      if (c.failing.count(std::string(row.Service)) != 0) http.Set(GatewayAddress(row), 503);
    }
    const ServiceHealth& category = Category(&DashboardRun::AddGatewayHealth, http);
    EXPECT_EQ(category.ServiceName, "VYR-Gateway") << c.name;
    EXPECT_EQ(category.Status, c.status) << c.name;
    EXPECT_EQ(category.Uptime, 0) << c.name;
    EXPECT_THAT(category.AdditionalInfo, IsEmpty()) << c.name;
    std::vector<Child> want;
    for (const Service& row : kGatewayServices) {
      const std::string name(row.Service);
      if (c.failing.count(name) != 0) {
        want.push_back({name, kUnhealthy, 0, {name, "Common_Inactive"}});
      } else {
        want.push_back({name, kHealthy, 0, {}});
      }
    }
    // Arrival order is free here: compare as sets.
    std::vector<Child> got = Children(category);
    // The name alone is enough to sort by, because no display name occurs twice in the gateway
    // table.
    auto by_name = [](const Child& a, const Child& b) { return a.name < b.name; };
    std::sort(got.begin(), got.end(), by_name);
    std::sort(want.begin(), want.end(), by_name);
    EXPECT_EQ(got, want) << c.name;
  }
  // A gateway never asks for an up-time.
  EXPECT_THAT(runner_.Calls(), IsEmpty());
}

// Only the reporting services failing leaves the Core category partially
// healthy; any other failure, the plain-HTTP aggregator's included, makes
// it unhealthy. A failed child carries its codes and no up-time, even when
// its unit's process runs.
TEST_F(CategoryTest, CoreCategoryStatusFromWhichServicesFail) {
  const std::string mgmt = "VYR Management Service";
  struct Case {
    std::set<std::string> failing;
    const char* status;
  };
  const std::vector<Case> cases = {
      {{}, kHealthy},
      {{kReportingCollector}, kPartiallyHealthy},
      {{kReportingAggregator}, kPartiallyHealthy},
      {{kReportingAggregator, kReportingCollector}, kPartiallyHealthy},
      {{kReportingCollector, mgmt}, kUnhealthy},
      {{"VYR Aggregator Service"}, kUnhealthy},
      {{mgmt}, kUnhealthy},
  };
  // Stops the clock for the whole test, so the expected up-times are exact numbers and need no
  // tolerance.
  base::ScopedFakeClock clock;  // 1700000000
  // All units share process 42, so every healthy child must show 1700000000 - 100 = 1699999900.
  // Failing services get a process too, which makes their up-time of 0 meaningful.
  for (const Service& row : kCoreServices) {
    runner_.Set(UnitMainPidArgs(row.systemCtl), FakeExit(0, "MainPID=42\n"));
  }
  runner_.Set(ProcessElapsedArgs("42"), FakeExit(0, "ELAPSED\n    100\n"));
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& f : c.failing) label += f + "; ";
    FakeRequester http;
    AllAnswer(http);
    for (const Service& row : kCoreServices) {
      if (c.failing.count(std::string(row.Service)) != 0) http.Set(CoreAddress(row), 503);
    }
    const ServiceHealth& category = Category(&DashboardRun::AddCoreHealth, http);
    EXPECT_EQ(category.ServiceName, "VYR Core") << label;
    EXPECT_EQ(category.Status, c.status) << label;
    EXPECT_EQ(category.Uptime, 0) << label;
    // Needed before the loop, which only looks at the children that are there and would pass over
    // a missing one.
    ASSERT_EQ(category.Children.size(), 10u) << label;
    for (const Child& child : Children(category)) {
      if (c.failing.count(child.name) != 0) {
        EXPECT_EQ(child, (Child{child.name, kUnhealthy, 0, {child.name, "Common_Inactive"}}));
      } else {
        EXPECT_EQ(child, (Child{child.name, kHealthy, 1700000000 - 100, {}}));
      }
    }
  }
}

// The up-time of a service that answered: its unit's main process (the
// table's unit), "now" less its elapsed seconds; 0 when the unit has no
// main process. A service that did not answer is never measured.
TEST_F(CategoryTest, CoreUpTimeFromTheUnitsMainProcess) {
  base::ScopedFakeClock clock;  // 1700000000
  AllAnswer(http_);
  // A reference into the table, so the address, the unit and the exclusion from the expected set
  // below all follow from this one index.
  const Service& down = kCoreServices[4];  // "VYR Data Service"
  http_.Set(CoreAddress(down), 503);
  // Two steps are scripted for each measured unit: systemd names the process, then ps gives its
  // elapsed seconds. For this unit the result is 1700000000 - 120 = 1699999880.
  runner_.Set(UnitMainPidArgs("vaq-vyr-mgmt"), FakeExit(0, "MainPID=4242\n"));
  runner_.Set(ProcessElapsedArgs("4242"), FakeExit(0, "ELAPSED\n 120\n"));
  runner_.Set(UnitMainPidArgs("vaq-dashboard"), FakeExit(0, "MainPID=77\n"));
  runner_.Set(ProcessElapsedArgs("77"), FakeExit(0, "ELAPSED\n 5\n"));
  // Not running: systemd names no process and ps refuses the number 0.
  runner_.Set(UnitMainPidArgs("vaq-vyr-repcollector"), FakeExit(0, "MainPID=0\n"));
  runner_.Set(ProcessElapsedArgs("0"), FakeExit(1, "ELAPSED\n"));
  // The service that does not answer still has a running process, one second old. Measuring it by
  // mistake would give 1699999999 instead of the 0 expected below.
  runner_.Set(UnitMainPidArgs(down.systemCtl), FakeExit(0, "MainPID=99\n"));
  runner_.Set(ProcessElapsedArgs("99"), FakeExit(0, "ELAPSED\n 1\n"));

  const ServiceHealth& category = Category(&DashboardRun::AddCoreHealth, http_);
  std::map<std::string, Child> by_name;
  for (const Child& c : Children(category)) by_name[c.name] = c;
  // Guards the lookups that follow: operator[] on a missing name would quietly insert an empty
  // Child and compare against that.
  ASSERT_EQ(by_name.size(), 10u);
  EXPECT_EQ(by_name["VYR Management Service"].uptime, 1700000000 - 120);
  EXPECT_EQ(by_name["VYR Dashboard Service"].uptime, 1700000000 - 5);
  EXPECT_EQ(by_name[kReportingCollector],
            (Child{kReportingCollector, kHealthy, 0, {}}));  // 200, no main process
  EXPECT_EQ(by_name["VYR Data Service"].uptime, 0);
  // No command was scripted for this unit. The missing up-time stays 0 and does not touch the
  // health status, which comes from the probe alone.
  EXPECT_EQ(by_name["VYR Policy Service"], (Child{"VYR Policy Service", kHealthy, 0, {}}));

  // Each service that answered asked for its own unit; the one that did not
  // answer asked nothing.
  std::multiset<std::string> asked;
  for (const auto& argv : runner_.Calls()) {
    // The unit name is the third argument of the systemctl call; the ps calls are passed over. The
    // size is tested first so that a short command is not read past its end.
    if (argv.size() > 2 && argv[0] == "systemctl") asked.insert(argv[2]);
  }
  std::multiset<std::string> want;
  for (const Service& row : kCoreServices) {
    // Nine units remain: the ten core rows without the one that answered 503.
    if (row.Service != down.Service) want.insert(std::string(row.systemCtl));
  }
  EXPECT_EQ(asked, want);
  // Checks the table itself: the dashboard's unit is the only one without "vyr" in its name, so a
  // unit name derived from the pattern of the others would be wrong.
  EXPECT_EQ(want.count("vaq-dashboard"), 1u);
  EXPECT_EQ(want.count("vaq-vyr-collector"), 1u);
}

// Answers from `answers`, but lets the calls return one at a time in
// `order`, each a little after the one before, so that the results reach
// the queue in that order.
class OrderedRequester final : public probes::Requester {
 public:
  // Keeps a reference to the answers, which must outlive this object, and its own copy of the
  // order.
  OrderedRequester(FakeRequester& answers, std::vector<std::string> order)
      : answers_(answers), order_(std::move(order)) {}
  Reply Secure(const std::string& address, const std::string& method) override {
    return InTurn(address, [&] { return answers_.Secure(address, method); });
  }
  Reply NonSecure(const std::string& address, const std::string& method) override {
    return InTurn(address, [&] { return answers_.NonSecure(address, method); });
  }
  Reply SecureWithData(const std::string& address, const std::string& method,
                       const std::string& body) override {
    // Passed straight on without waiting for a turn, as is PutToES: the two categories ordered
    // here ask only through Secure and NonSecure.
    return answers_.SecureWithData(address, method, body);
  }
  Reply PutToES(const std::string& address, const std::string& method,
                const probes::PutSettings& settings) override {
    return answers_.PutToES(address, method, settings);
  }

 private:
  // Holds each call until its address is next in the order. This needs all the tasks of a category
  // in flight together: if they ran one after another, the first would wait for a turn that cannot
  // come until the time-out.
  Reply InTurn(const std::string& address, const std::function<Reply()>& answer) {
    std::unique_lock lock(mu_);
    // A call outside the order (a fault) goes on after a while rather than
    // hanging the test.
    turn_.wait_for(lock, std::chrono::seconds(10),
                   [&] { return next_ < order_.size() && order_[next_] == address; });
    // Sleeps with the lock held, so no other call can pass. The previous call has already
    // returned, and these 30 ms give its task time to put the result on the queue. The first call
    // has nothing to wait for; ten services add 9 x 30 = 270 ms.
    if (next_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++next_;
    // Wakes all waiters because each waits for a different address; waking a single one could pick
    // a call whose turn it is not, and the right one would sleep on.
    turn_.notify_all();
    return answer();
  }

  FakeRequester& answers_;
  const std::vector<std::string> order_;
  std::mutex mu_;
  std::condition_variable turn_;
  // The position in the order whose turn it is, read and changed only under mu_.
  size_t next_ = 0;
};

TEST_F(CategoryTest, ChildrenStandInTheOrderTheResultsArrived) {
  AllAnswer(http_);
  // This is the core address of the management service, so the gateway case still sees only
  // healthy clusters.
  http_.Set(CoreAddress(kCoreServices[2]), 503);  // one failure travels in place too
  struct Case {
    void (DashboardRun::*add)();
    std::vector<Service> arrival;
  };
  const std::vector<Case> cases = {
      {&DashboardRun::AddGatewayHealth,
       std::vector<Service>(kGatewayServices.rbegin(), kGatewayServices.rend())},
      {&DashboardRun::AddCoreHealth,
       {kCoreServices[9], kCoreServices[2], kCoreServices[7], kCoreServices[0], kCoreServices[5],
        kCoreServices[1], kCoreServices[8], kCoreServices[3], kCoreServices[6], kCoreServices[4]}},
  };
  for (const Case& c : cases) {
    // The member pointer tells which table the rows come from, and so which helper builds the
    // address the run will ask for.
    const bool gateway = c.add == &DashboardRun::AddGatewayHealth;
    std::vector<std::string> addresses, names;
    for (const Service& row : c.arrival) {
      // Both lists are filled from the same row in step: the addresses drive the release order,
      // the names are what the children must show in that same order.
      addresses.push_back(gateway ? GatewayAddress(row) : CoreAddress(row));
      names.emplace_back(row.Service);
    }
    // Made anew for each case, since its turn counter starts at 0 and is never reset. It stands
    // before the run so that it outlives it.
    OrderedRequester ordered(http_, addresses);
    auto run = MakeRun(ordered);
    ((*run).*c.add)();
    ASSERT_EQ(run->root().Children.size(), 1u);
    // Compares position by position, unlike the other category tests.
    EXPECT_THAT(Names(*run->root().Children[0]), ElementsAreArray(names));
  }
}

// A task that throws still gives its child, as a failed service; the
// category takes its full count and returns.
TEST_F(CategoryTest, TaskThatThrowsStillGivesItsChild) {
  AllAnswer(http_);
  const Service& gateway_row = kGatewayServices[3];  // "VYR MetaData Service"
  // A reporting service on purpose: its exception must leave Core only partially healthy, just as
  // a 503 from it would, while the thrown gateway cluster makes its category unhealthy.
  const Service& core_row = kCoreServices[0];        // "VYR Reporting Aggregator Service"
  http_.ThrowFor(GatewayAddress(gateway_row));
  http_.ThrowFor(CoreAddress(core_row));
  struct Case {
    void (DashboardRun::*add)();
    std::string thrown;
    const char* status;
    size_t children;
  };
  const std::vector<Case> cases = {
      {&DashboardRun::AddGatewayHealth, std::string(gateway_row.Service), kUnhealthy, 7},
      {&DashboardRun::AddCoreHealth, std::string(core_row.Service), kPartiallyHealthy, 10},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const ServiceHealth& category = Category(c.add, http_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("vyrdashboard: a check stopped: test failure")) << c.thrown;
    EXPECT_EQ(category.Status, c.status) << c.thrown;
    ASSERT_EQ(category.Children.size(), c.children) << c.thrown;
    // Together with the child count above, exactly one failed child shows that the throwing task
    // gave one result, neither lost nor doubled.
    int failed = 0;
    for (const Child& child : Children(category)) {
      if (child.name != c.thrown) {
        EXPECT_EQ(child.status, kHealthy) << child.name;
        continue;
      }
      ++failed;
      EXPECT_EQ(child, (Child{c.thrown, kUnhealthy, 0, {c.thrown, "Common_Inactive"}}));
    }
    EXPECT_EQ(failed, 1) << c.thrown;
  }
}

// ---- The dashboard's request functions, against local servers ----

class DashboardRequestTest : public testcerts::TestCertsSuite {
 protected:
  // The order is CA bundle, client certificate, client key.
  static TlsPaths Product() { return {Path("ca.pem"), Path("client.pem"), Path("client.key")}; }
  static LocalServer Https() {
    return LocalServer(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  }
  // An HTTPS server whose replies say 50 bytes of body and break off after 5.
  static void CutBodies(LocalServer& server, int status) {
    // The status is captured by value because the handler runs later, on requests that arrive
    // after this function has returned.
    server.SetHandler([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(50, "application/json",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // httplib calls the provider again until the announced length is
                                 // reached. The first call, at offset 0, sends 5 bytes; the second
                                 // comes with offset 5, and returning false there ends the reply
                                 // 45 bytes short.
                                 if (offset != 0) return false;  // drops the connection
                                 sink.write("short", 5);
                                 return true;
                               });
    });
  }

  struct Printed {
    Reply reply;
    std::string out, err;
  };
  // Runs one request with both streams captured. GoogleTest allows one capture per stream at a
  // time, so calls to this must not be nested.
  static Printed Capture(const std::function<Reply()>& call) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Printed p;
    p.reply = call();
    p.err = ::testing::internal::GetCapturedStderr();
    p.out = ::testing::internal::GetCapturedStdout();
    return p;
  }
};

TEST_F(DashboardRequestTest, FailuresAreA500WithoutAWord) {
  LocalServer server = Https();
  const TlsPaths product = Product();
  // Only the CA path is wrong, so the failure can come from nothing else.
  const TlsPaths no_ca{Path("none.pem"), product.cert, product.key};
  // The key file exists and is readable but does not belong to the client certificate, which tests
  // the pairing rather than a missing file.
  const TlsPaths wrong_key{product.ca, product.cert, Path("server.key")};
  const std::string closed = "127.0.0.1:" + std::to_string(testnet::ClosedPort()) + "/x";
  const std::string path = server.HostPort() + "/api/v1/config/checkservicestatus";
  struct Case {
    const char* name;
    std::function<Reply()> call;
  };
  // The "evil@" case puts the running server's own address after the sign, so its 500 must come
  // from the address being refused and not from a host that cannot be reached.
  const std::vector<Case> cases = {
      {"secure, CA bundle missing", [&] { return vyrdashboard::MakeSecureReq(path, "GET", no_ca); }},
      {"secure, key of another certificate", [&] { return vyrdashboard::MakeSecureReq(path, "GET", wrong_key); }},
      {"secure, nothing listening", [&] { return vyrdashboard::MakeSecureReq(closed, "POST", product); }},
      {"secure, bad host", [&] { return vyrdashboard::MakeSecureReq("evil@" + path, "GET", product); }},
      {"plain, nothing listening", [&] { return vyrdashboard::MakeNonSecureReq(closed, "POST"); }},
      {"plain, bad host", [&] { return vyrdashboard::MakeNonSecureReq("a b/x", "POST"); }},
      {"with data, CA bundle missing",
       [&] { return vyrdashboard::MakeSecureReqWithData(path, "POST", "{}", no_ca); }},
      {"with data, nothing listening",
       [&] { return vyrdashboard::MakeSecureReqWithData(closed, "POST", "{}", product); }},
      {"with data, bad host",
       [&] { return vyrdashboard::MakeSecureReqWithData("x y/p", "POST", "{}", product); }},
  };
  for (const Case& c : cases) {
    const Printed p = Capture(c.call);
    EXPECT_EQ(p.reply.status, 500) << c.name;
    EXPECT_EQ(p.reply.body, "") << c.name;
    EXPECT_EQ(p.out, "") << c.name;
    EXPECT_EQ(p.err, "") << c.name;
  }
  // Four of the cases aim at this server (two without a CA bundle, the wrong key, the bad host);
  // none may get as far as a request.
  EXPECT_THAT(server.Seen(), IsEmpty());
}

// A reply whose body breaks off: the secure probe keeps its status and the
// bytes that came, silently; the plain probe keeps them too and says so on
// standard error; the request with data counts it as a local failure.
TEST_F(DashboardRequestTest, BodyThatBreaksOffTakenByEachFunctionsRule) {
  LocalServer secure = Https();
  // 503 is neither 200 nor the 500 of a local failure, so a kept status can be told from a made-up
  // one.
  CutBodies(secure, 503);
  // Sends a fixed reply that announces 50 bytes and carries 5, the same break as on the HTTPS side
  // but without TLS.
  testnet::CutReplyServer plain(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\nshort");

  const Printed s = Capture([&] { return vyrdashboard::MakeSecureReq(secure.HostPort() + "/p", "GET", Product()); });
  EXPECT_EQ(s.reply.status, 503);
  EXPECT_EQ(s.reply.body, "short");
  EXPECT_EQ(s.out + s.err, "");

  const Printed n = Capture([&] { return vyrdashboard::MakeNonSecureReq(plain.HostPort() + "/p", "POST"); });
  EXPECT_EQ(n.reply.status, 503);
  EXPECT_EQ(n.reply.body, "short");
  EXPECT_EQ(n.out, "");
  EXPECT_THAT(n.err, StartsWith("data read error: "));
  // Something must follow the prefix: the reason for the read error.
  EXPECT_GT(n.err.size(), std::string("data read error: ").size());
  EXPECT_NE(n.err.back(), '\n');

  // Now the server says 200, so the 500 expected below can only come from the function itself.
  CutBodies(secure, 200);
  const Printed d = Capture(
      [&] { return vyrdashboard::MakeSecureReqWithData(secure.HostPort() + "/p", "POST", "{}", Product()); });
  EXPECT_EQ(d.reply.status, 500);
  EXPECT_EQ(d.reply.body, "");
  EXPECT_EQ(d.out + d.err, "");
  // The request with data did reach the server, so its 500 is due to the broken body and not to a
  // failed connection.
  EXPECT_EQ(secure.Seen().size(), 2u);
}

// The requester behind the checks: its three requests are the functions
// above with its TLS files; the settings write is never sent.
TEST_F(DashboardRequestTest, RequesterSendsWhatTheChecksAskAndNoSettingsWrite) {
  LocalServer secure = Https();
  secure.Reply(200, "{\"ok\":1}");
  LocalServer plain;
  // A different status from the HTTPS server's 200, so the reply also shows which server answered.
  plain.Reply(204);
  DashboardRequester requester(Product());

  const Printed get = Capture([&] { return requester.Secure(secure.HostPort() + "/v1/health/node/vyr-mgmt", "GET"); });
  EXPECT_EQ(get.reply.status, 200);
  EXPECT_EQ(get.reply.body, "{\"ok\":1}");
  // Kept in a variable to be compared byte for byte with what the server received.
  const std::string body = R"({"service":"vaq-vyr-fluentbit","action":""})";
  const Printed post = Capture([&] {
    return requester.SecureWithData(secure.HostPort() + "/api/v1/config/checkservicestatus",
                                    "POST", body);
  });
  EXPECT_EQ(post.reply.status, 200);
  const Printed probe = Capture([&] { return requester.NonSecure(plain.HostPort() + "/api/v1/aggregator/isalive", "POST"); });
  EXPECT_EQ(probe.reply.status, 204);
  const Printed put = Capture([&] {
    // Aimed at the running HTTPS server, which would answer 200; the 500 and the count of two
    // requests below show that nothing was sent.
    return requester.PutToES(secure.HostPort() + "/_all/_settings", "PUT", probes::PutSettings{});
  });
  EXPECT_EQ(put.reply.status, 500);
  EXPECT_EQ(put.reply.body, "");
  for (const Printed* p : {&get, &post, &probe, &put}) EXPECT_EQ(p->out + p->err, "");

  const auto seen = secure.Seen();
  // The requests were made one after another, so index 0 is the GET and index 1 the POST. The size
  // is asserted first because both are indexed below.
  ASSERT_EQ(seen.size(), 2u);  // no settings write
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/health/node/vyr-mgmt");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, body);
  // A client library may add a content type to a body by itself; the header's rule is that the
  // body goes out without one.
  EXPECT_FALSE(seen[1].has_content_type) << seen[1].content_type;
  ASSERT_EQ(plain.Seen().size(), 1u);
  EXPECT_EQ(plain.Seen()[0].method, "POST");
  // A POST without data still arrives as a POST, with an empty body.
  EXPECT_EQ(plain.Seen()[0].body, "");
}

}  // namespace
}  // namespace vyr::vyrdashboard
