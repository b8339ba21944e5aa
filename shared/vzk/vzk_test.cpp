// The store connection and parameters against the test ZooKeeper (TLS port,
// client certificate required). Every test case runs in its own process
// with a fresh node tree.
#include "shared/vzk/vzk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/base/clock.h"
#include "shared/vtserr/vtserr.h"
#include "test/net/fault_proxy.h"
#include "test/zk/store_test_env.h"

namespace vyr::vzk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class VzkTest : public ::testing::Test, public testzk::StoreTestEnv {
 protected:
  void SetUp() override {
    if (!EnterStore()) GTEST_SKIP() << "no test ZooKeeper";
    WipeStore()->Close();
  }

  void TearDown() override {
    internal::ResetForTesting();
    LeaveStore();
  }
};

TEST_F(VzkTest, OpeningMakesTheBaseNodes) {
  ASSERT_EQ(InitVZK(), nullptr);
  auto c = Session();
  for (const char* path : {kRootNode, kProductNode, kConfigNode, kRecoveryNode, kMediaVolumeNode,
                           kMediaVolPathNode, kServerNameNode}) {
    auto got = c->Get(path);
    ASSERT_TRUE(got.ok()) << path;
    EXPECT_EQ(got.value.first, "") << path;
  }
  EXPECT_EQ(c->Get(kLogLevelNode).value.first, "error");
  // Opening again with a connection in place reads nothing.
  ::unsetenv("ZK_URI");
  EXPECT_EQ(InitVZK(), nullptr);
}

TEST_F(VzkTest, ParametersReadAndWrite) {
  // Mixed case reads the lower-case node.
  auto level = GetConfigParam("LogLevel");
  ASSERT_TRUE(level.ok()) << ErrorText(level.err);
  EXPECT_EQ(level.value, "error");

  auto throttle = GetConfigParam("throttleenabled");
  ASSERT_TRUE(throttle.ok());
  EXPECT_EQ(throttle.value, "false");
  auto c = Session();
  EXPECT_EQ(c->Get(std::string(kConfigNode) + "/throttleenabled").value.first, "false");

  EXPECT_EQ(ErrorText(GetConfigParam("nosuchparam").err), "Invalid config parameter");
  EXPECT_EQ(ErrorText(SetConfigParam("nosuchparam", "x")), "Invalid config parameter");
  EXPECT_FALSE(c->Exists(std::string(kConfigNode) + "/nosuchparam").value.first);

  // An empty value is zero bytes; any bytes come back unchanged.
  ASSERT_EQ(SetConfigParam("esuri", ""), nullptr);
  EXPECT_EQ(c->Get(std::string(kConfigNode) + "/esuri").value.second.data_length, 0);
  EXPECT_EQ(GetConfigParam("esuri").value, "");
  const std::string raw("\x00\xff\x01zk", 5);
  ASSERT_EQ(SetConfigParam("VYRKEY", raw), nullptr);
  EXPECT_EQ(GetConfigParam("vyrkey").value, raw);
  // Nothing is cached: a change by another client is seen at once.
  ASSERT_TRUE(c->Set(std::string(kConfigNode) + "/vyrkey", "other", -1).ok());
  EXPECT_EQ(GetConfigParam("vyrkey").value, "other");
}

TEST_F(VzkTest, DoesNodeExists) {
  // Nothing opened yet: an error, not a crash.
  auto before = DoesNodeExists("rsa");
  EXPECT_FALSE(before.ok());

  ASSERT_EQ(InitVZK(), nullptr);
  auto fresh = DoesNodeExists("rsa");
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh.value);
  ASSERT_EQ(SetConfigParam("rsa", ""), nullptr);
  EXPECT_TRUE(DoesNodeExists("rsa").value);
  // The name is used as it is passed.
  EXPECT_FALSE(DoesNodeExists("RSA").value);
}

TEST_F(VzkTest, NodesAreClosedToOtherCredentials) {
  ASSERT_EQ(SetConfigParam("dburi", "db.example:3306"), nullptr);
  auto stranger = Session("intruder", "guess");
  for (const std::string& path :
       {std::string(kConfigNode) + "/dburi", std::string(kLogLevelNode), std::string(kRootNode)}) {
    auto got = stranger->Get(path);
    EXPECT_EQ(zk::CodeOf(got.err), zk::Code::kNoAuth) << path;
  }
  EXPECT_EQ(zk::CodeOf(stranger->Set(std::string(kConfigNode) + "/dburi", "evil", -1).err),
            zk::Code::kNoAuth);
  stranger->Close();
}

TEST_F(VzkTest, MissingSettings) {
  ::unsetenv("ZK_URI");
  EXPECT_EQ(ErrorText(InitVZK()), "ErrConfigReadFailed: Invalid ZK details");
  ::setenv("ZK_URI", "", 1);
  EXPECT_EQ(ErrorText(GetConfigParam("loglevel").err), "ErrConfigReadFailed: Invalid ZK details");

  // Without the digest password nothing is opened.
  ::setenv("ZK_URI", env_.TlsAddress().c_str(), 1);
  ::unsetenv("ZK_DIGEST_PASSWORD");
  EXPECT_THAT(ErrorText(InitVZK()), HasSubstr("ZK_DIGEST_PASSWORD"));
  ::setenv("ZK_DIGEST_PASSWORD", kPassword, 1);
  EXPECT_EQ(InitVZK(), nullptr);
}

TEST_F(VzkTest, UnusableAddressListIsTriedThreeTimes) {
  base::ScopedFakeSleeper sleeper;
  ::setenv("ZK_URI", "127.0.0.1:notaport", 1);
  EXPECT_NE(InitVZK(), nullptr);
  EXPECT_EQ(sleeper.Sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(3)));
}

TEST_F(VzkTest, UnreachableStoreFailsEveryOperationAfresh) {
  base::ScopedFakeSleeper sleeper;
  // A closed port of the loopback: every address refuses, opening fails.
  ::setenv("ZK_URI", "127.0.0.1:1", 1);
  for (int i = 0; i < 2; ++i) {
    auto got = GetConfigParam("loglevel");
    EXPECT_EQ(zk::CodeOf(got.err), zk::Code::kNoServer) << ErrorText(got.err);
  }
  // Once the list names a live server, the next operation opens it.
  ::setenv("ZK_URI", env_.TlsAddress().c_str(), 1);
  EXPECT_TRUE(GetConfigParam("loglevel").ok());
}

TEST_F(VzkTest, MalformedAddressIsSkipped) {
  ::setenv("ZK_URI", ("bad:address:x," + env_.TlsAddress()).c_str(), 1);
  EXPECT_TRUE(GetConfigParam("loglevel").ok());
  // Blanks around the entries are dropped; hosts that are no host name or
  // address are skipped like any malformed entry.
  internal::ResetForTesting();
  ::setenv("ZK_URI", ("a=b:2181, user@localhost:2181 ,  " + env_.TlsAddress() + " ").c_str(), 1);
  EXPECT_TRUE(GetConfigParam("loglevel").ok());
  internal::ResetForTesting();
  ::setenv("ZK_URI", "bad:address:x,also:bad:y", 1);
  base::ScopedFakeSleeper sleeper;
  EXPECT_EQ(ErrorText(InitVZK()), "zk: no usable address in the server list");
  ::setenv("ZK_URI", "a=b, h;x:2181 , local host:2181,localhost:65536", 1);
  EXPECT_EQ(ErrorText(InitVZK()), "zk: no usable address in the server list");
}

TEST_F(VzkTest, OneUnreachableAddressAndOneReachable) {
  ::setenv("ZK_URI", ("127.0.0.1:1," + env_.TlsAddress()).c_str(), 1);
  EXPECT_EQ(InitVZK(), nullptr);
  EXPECT_TRUE(GetConfigParam("loglevel").ok());
}

TEST_F(VzkTest, TlsRefusals) {
  struct Case {
    const char* name;
    std::string ca, cert, key;
  };
  const Case cases[] = {
      {"rogue CA", env_.Cert("rogue-ca.pem"), env_.Cert("client.pem"), env_.Cert("client.key")},
      {"client certificate of a rogue CA", env_.Cert("ca.pem"), env_.Cert("rogue.pem"),
       env_.Cert("rogue.key")},
      {"client certificate missing", env_.Cert("ca.pem"), "", ""},
      {"key of another certificate", env_.Cert("ca.pem"), env_.Cert("client.pem"),
       env_.Cert("rogue.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetForTesting();
    const fs::path dir = fs::temp_directory_path() / ("vzk_tls_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "certs/rootCAs");
    fs::copy_file(c.ca, dir / "certs/rootCAs/SSCert.pem");
    if (!c.cert.empty()) fs::copy_file(c.cert, dir / "certs/servercert.pem");
    if (!c.key.empty()) fs::copy_file(c.key, dir / "certs/serverkey.pem");
    fs::current_path(dir);
    EXPECT_EQ(zk::CodeOf(InitVZK()), zk::Code::kNoServer);
    fs::current_path(env_.ProductDir());
    fs::remove_all(dir);
  }
}

TEST_F(VzkTest, TlsFilesFromTheWorkingDirectoryFirst) {
  using productfiles::kRelCaBundleFile;
  using productfiles::kRelServerCertFile;
  using productfiles::kRelServerKeyFile;
  const fs::path dir = fs::temp_directory_path() / ("vzk_files_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "cwd/certs/rootCAs");
  fs::create_directories(dir / "product/certs/rootCAs");
  for (const char* f : {kRelCaBundleFile, kRelServerCertFile, kRelServerKeyFile}) {
    std::ofstream(dir / "product" / f) << "x";
  }
  std::ofstream(dir / "cwd" / kRelServerCertFile) << "x";
  fs::current_path(dir / "cwd");
  auto files = initTLS((dir / "product/").string());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value.cert_file, kRelServerCertFile);
  EXPECT_EQ(files.value.ca_file, (dir / "product" / kRelCaBundleFile).string());
  EXPECT_EQ(files.value.key_file, (dir / "product" / kRelServerKeyFile).string());
  // Neither present: the relative path, whose read then fails.
  fs::remove_all(dir / "product");
  EXPECT_EQ(initTLS((dir / "product/").string()).value.ca_file, kRelCaBundleFile);
  fs::current_path(env_.ProductDir());
  fs::remove_all(dir);
}

TEST_F(VzkTest, LogLevelWatchDeliversChanges) {
  auto watch = GetLogLevelW();
  ASSERT_TRUE(watch.ok()) << ErrorText(watch.err);
  EXPECT_EQ(watch.value.level, "error");
  ASSERT_EQ(SetConfigParam("loglevel", "debug"), nullptr);
  EXPECT_EQ(watch.value.updates->Recv(), "debug");
  ASSERT_EQ(SetConfigParam("loglevel", "info"), nullptr);
  EXPECT_EQ(watch.value.updates->Recv(), "info");
}

TEST_F(VzkTest, TasksShareOneOpening) {
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      if (!GetConfigParam(i % 2 ? "dbsecure" : "kafkasecuremode").ok()) ++failures;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GetConfigParam("dbsecure").value, "no");
  EXPECT_EQ(GetConfigParam("kafkasecuremode").value, "yes");
}

// The next value on `updates`, or nullopt when none comes within `limit`.
std::optional<std::string> RecvWithin(const std::shared_ptr<base::Chan<std::string>>& updates,
                                      std::chrono::seconds limit) {
  auto got = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = got->get_future();
  std::thread([updates, got] { got->set_value(updates->Recv()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The store out of reach for longer than the session time-out: the server
// ends the session. The next call opens a new one (as the first opening
// did), and the log-level watch follows it.
TEST_F(VzkTest, ExpiredSessionIsReplacedAndTheWatchFollows) {
  testnet::FaultProxy proxy(env_.tls_port);
  ::setenv("ZK_URI", proxy.Address().c_str(), 1);
  ASSERT_EQ(SetConfigParam("esuri", "before"), nullptr);
  auto watch = GetLogLevelW();
  ASSERT_TRUE(watch.ok()) << ErrorText(watch.err);
  const int64_t first_session = internal::Connection().value->SessionId();

  // New connections are held first, so that no reconnection slips through
  // between the two.
  proxy.Hold(true);
  proxy.Cut();
  // A call during the outage fails, in bounded time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetConfigParam("esuri").ok());
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The server's session time-out (4 s here) and one tick for its check.
  std::this_thread::sleep_until(start + std::chrono::seconds(7));
  proxy.Hold(false);

  auto after = GetConfigParam("esuri");
  ASSERT_TRUE(after.ok()) << ErrorText(after.err);
  EXPECT_EQ(after.value, "before");
  EXPECT_NE(internal::Connection().value->SessionId(), first_session);

  // The watch is set again on the new session: a later change arrives.
  ASSERT_EQ(SetConfigParam("loglevel", "debug"), nullptr);
  std::optional<std::string> update;
  do {
    update = RecvWithin(watch.value.updates, std::chrono::seconds(10));
  } while (update && *update != "debug");
  EXPECT_EQ(update, "debug");
}

// A task that needs the store while another opens it waits for that
// opening: it never sees a connection whose base nodes are not there yet.
TEST_F(VzkTest, TasksRacingTheOpeningOfAFreshStore) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    internal::ResetForTesting();
    WipeStore()->Close();
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    error opened, read;
    std::thread opener([&] {
      ready.wait();
      opened = InitVZK();
    });
    std::thread reader([&] {
      ready.wait();
      read = GetConfigParam("esuri").err;
    });
    go.set_value();
    opener.join();
    reader.join();
    EXPECT_EQ(opened, nullptr) << ErrorText(opened);
    EXPECT_EQ(read, nullptr) << ErrorText(read);
  }
}

TEST(VzkTable, TwentySixParameters) {
  const auto& rows = ConfParams();
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows.front().name, "loglevel");
  EXPECT_EQ(rows[13].name, "zkuri");
  EXPECT_EQ(rows[14].name, "kafkauri");
  EXPECT_EQ(rows.back().name, "rsa");
  auto [name, def, found] = IsValidParamName("CbvPrefix");
  EXPECT_TRUE(found);
  EXPECT_EQ(name, "cbvprefix");
  EXPECT_EQ(def, "_CBV");
  EXPECT_FALSE(std::get<2>(IsValidParamName("cbvprefix ")));
}

}  // namespace
}  // namespace vyr::vzk
