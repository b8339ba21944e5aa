#include "config/common/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>  // built with OpenSSL support

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/common/test_log.h"
#include "config/common/tls.h"
#include "microservices/common/db/freetds.h"
#include "microservices/common/db/ping.h"
#include "shared/base/clock.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "test/certs/test_certs.h"
#include "test/mssql/fake_tds.h"
#include "test/net/test_net.h"

namespace vyr::configcommon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using std::chrono::seconds;
using testlog::NewLogLines;
using testnet::ClosedPort;

testcerts::TestCerts* g_certs = nullptr;

std::string Cert(const std::string& name) { return g_certs->Path(name); }

// Everything process-wide happens here, on the main thread before any test
// starts a thread: the certificates, the log file, the FreeTDS trust (the
// test root) and a platform trust store that holds only the ROGUE root, so
// a client that consulted the platform store besides its own CA file would
// accept the rogue servers below.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_certs = new testcerts::TestCerts(testcerts::TestCerts::Make());
    ::setenv("SSL_CERT_FILE", Cert("rogue-ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", g_certs->Dir().c_str(), 1);
    ::setenv("ZK_URI", "127.0.0.1:notaport", 1);  // nothing here may reach a store
    ASSERT_EQ(testlog::CaptureLog(), nullptr);
    ASSERT_EQ(db::SetUpFreeTdsTrust(Cert("ca.pem")), nullptr);
  }
  void TearDown() override {
    delete g_certs;
    g_certs = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------
// getDBInfo and initTLS

TEST(GetDBInfoTest, DriverAndConnectionTextNeverHoldThePassword) {
  struct Case {
    std::string address, secure, driver, connection;
  };
  const std::vector<Case> cases = {
      {"server=db;port=1433", "no", "mssql", "server=db;port=1433;user id=vyr"},
      {"server=db;port=1433", "yes", "mssql", "server=db;port=1433;user id=vyr;encrypt=true"},
      {"server=db;port=1433", "YES", "mssql", "server=db;port=1433;user id=vyr"},
      {"server=db;port=1433", "Yes", "mssql", "server=db;port=1433;user id=vyr"},
      {"", "yes", "mssql", ";user id=vyr;encrypt=true"},
      {"db:3306", "no", "mysql", "vyr@tcp(db:3306)/"},
      {"db:3306", "yes", "mysql", "vyr@tcp(db:3306)/?tls=custom"},
      {"db:3306", "YES", "mysql", "vyr@tcp(db:3306)/"},
      {"db:3306", " yes", "mysql", "vyr@tcp(db:3306)/"},
      {"[::1]:3306", "yes", "mysql", "vyr@tcp([::1]:3306)/?tls=custom"},
  };
  for (const Case& c : cases) {
    const DBInfo info = getDBInfo(c.address, "vyr", "S3cret!", c.secure);
    EXPECT_EQ(info.driver, c.driver) << c.address << " " << c.secure;
    EXPECT_EQ(info.connection, c.connection) << c.address << " " << c.secure;
    EXPECT_THAT(info.connection, Not(HasSubstr("S3cret"))) << c.address;
  }
}

TEST(InitTLSTest, ChecksTheFilesAndThePair) {
  Result<TLSConfig> good = initTLS(Cert("ca.pem"), Cert("client.pem"), Cert("client.key"));
  ASSERT_TRUE(good.ok()) << ErrorText(good.err);
  EXPECT_EQ(good.value.ca_count, 1);

  // A CA file without certificates is an empty pool, not an error here.
  Result<TLSConfig> empty = initTLS(Cert("empty.pem"), Cert("client.pem"), Cert("client.key"));
  ASSERT_TRUE(empty.ok()) << ErrorText(empty.err);
  EXPECT_EQ(empty.value.ca_count, 0);

  struct Case {
    std::string ca, cert, key, text;
  };
  const std::vector<Case> bad = {
      {Cert("nope.pem"), Cert("client.pem"), Cert("client.key"), "open " + Cert("nope.pem")},
      {Cert("ca.pem"), Cert("nope.pem"), Cert("client.key"), "open " + Cert("nope.pem")},
      {Cert("ca.pem"), Cert("client.pem"), Cert("server.key"), "does not match"},
      {Cert("ca.pem"), Cert("empty.pem"), Cert("client.key"), "certificate input"},
      {Cert("ca.pem"), Cert("client.pem"), Cert("client.pem"), "key input"},
  };
  for (const Case& c : bad) {
    Result<TLSConfig> r = initTLS(c.ca, c.cert, c.key);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(ErrorText(r.err), HasSubstr(c.text));
  }
}

// ---------------------------------------------------------------------------
// The search-engine check

// A fake search engine: GET / answers the scripted statuses in turn, then
// the last one again; it counts the requests.
class FakeSearchEngine {
 public:
  explicit FakeSearchEngine(std::vector<int> statuses, bool tls = false,
                            const std::string& cert = "server", bool need_client_cert = true)
      : statuses_(statuses.begin(), statuses.end()) {
    if (tls) {
      const std::string client_ca = Cert("ca.pem");
      server_ = std::make_unique<httplib::SSLServer>(
          Cert(cert + ".pem").c_str(), Cert(cert + ".key").c_str(),
          need_client_cert ? client_ca.c_str() : nullptr);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_;
      res.status = statuses_.front();
      if (statuses_.size() > 1) statuses_.pop_front();
      res.set_content("{}", "application/json");
    });
    serving_.Start(*server_);
  }
  std::string Address(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(serving_.port());
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::mutex mu_;
  std::deque<int> statuses_;
  int hits_ = 0;
  testnet::ServerThread serving_;  // stops first, before what the handler uses goes
};

error CheckES(const std::string& uris, const std::string& secure = "no") {
  return ValidateESURI(uris, secure, Cert("ca.pem"), Cert("client.pem"), Cert("client.key"));
}

TEST(ValidateESURITest, SingleAddressRetriesOnlyOn503) {
  NewLogLines();
  struct Case {
    const char* name;
    std::vector<int> statuses;
    bool ok;
    int hits;
    int sleeps;
  };
  const std::vector<Case> cases = {
      {"200 at once", {200}, true, 1, 0},
      {"503 twice then 200", {503, 503, 200}, true, 3, 2},
      {"503 four times then 200", {503, 503, 503, 503, 200}, true, 5, 4},
      {"503 five times", {503}, false, 5, 4},
      {"404 fails at once", {404}, false, 1, 0},
      {"503 then 500", {503, 500}, false, 2, 1},
  };
  for (const Case& c : cases) {
    FakeSearchEngine es(c.statuses);
    base::ScopedFakeSleeper sleeper;
    error err = CheckES(es.Address());
    EXPECT_EQ(err == nullptr, c.ok) << c.name << ": " << ErrorText(err);
    EXPECT_EQ(es.hits(), c.hits) << c.name;
    ASSERT_EQ(sleeper.Sleeps().size(), static_cast<size_t>(c.sleeps)) << c.name;
    for (auto d : sleeper.Sleeps()) EXPECT_EQ(d, seconds(10)) << c.name;
    if (!c.ok) {
      EXPECT_EQ(ErrorText(err), "Elastic search validation failed") << c.name;
      EXPECT_EQ(vtserr::AsError(err), nullptr) << "a plain error: " << c.name;
    }
  }
  const std::string log = NewLogLines();
  EXPECT_THAT(log, HasSubstr("Response code from ES:503"));
  EXPECT_THAT(log, HasSubstr("Response code from ES:404"));
  EXPECT_THAT(log, HasSubstr("Response code from ES:500"));
}

TEST(ValidateESURITest, SingleAddressIsUsedUntrimmedAndFailuresAreReturned) {
  FakeSearchEngine es({200});
  base::ScopedFakeSleeper sleeper;
  // A leading blank makes the request impossible to build.
  error err = CheckES(" " + es.Address());
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("invalid URL"));
  // The same entry in a list is trimmed and works.
  EXPECT_EQ(CheckES(" " + es.Address() + " ,"), nullptr);
  EXPECT_EQ(es.hits(), 1);

  // A transport failure is returned at once, without retries.
  const std::string down = "127.0.0.1:" + std::to_string(ClosedPort());
  err = CheckES(down);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("http://" + down));
  EXPECT_TRUE(sleeper.Sleeps().empty());
}

// An address is a host and a port and nothing else: one that would bring in
// a user, a path, a query or a fragment is never sent, alone or in a list.
TEST(ValidateESURITest, AddressesThatAreMoreThanAHostAndPortAreNotSent) {
  FakeSearchEngine es({200});
  base::ScopedFakeSleeper sleeper;
  for (const std::string& address : {"user:secret@" + es.Address(), es.Address() + "/x",
                                     es.Address() + "?q=1", es.Address() + "#f"}) {
    error err = CheckES(address);
    EXPECT_NE(err, nullptr) << address;
    EXPECT_THAT(ErrorText(err), Not(HasSubstr("secret"))) << address;
    EXPECT_NE(CheckES(address + ",127.0.0.1:" + std::to_string(ClosedPort())), nullptr) << address;
  }
  EXPECT_EQ(es.hits(), 0);
}

TEST(ValidateESURITest, AddressListTriesEachEntryOnceInOrder) {
  NewLogLines();
  base::ScopedFakeSleeper sleeper;
  const std::string down = "127.0.0.1:" + std::to_string(ClosedPort());
  {  // The first answers 200: the second is never contacted.
    FakeSearchEngine h1({200}), h2({200});
    EXPECT_EQ(CheckES(h1.Address() + "," + h2.Address()), nullptr);
    EXPECT_EQ(h1.hits(), 1);
    EXPECT_EQ(h2.hits(), 0);
  }
  {  // First down, second up.
    FakeSearchEngine h2({200});
    EXPECT_EQ(CheckES(down + ", " + h2.Address()), nullptr);
    EXPECT_EQ(h2.hits(), 1);
  }
  {  // First refused, second 503: no retry, ErrESInitFailed.
    FakeSearchEngine h2({503});
    error err = CheckES(down + "," + h2.Address());
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(vtserr::HasCode(err, vtserr::ErrESInitFailed));
    EXPECT_EQ(ErrorText(err), "ErrESInitFailed: Elasticsearch validate request failed.");
    EXPECT_EQ(h2.hits(), 1);
  }
  {  // An entry that cannot become a request is skipped.
    FakeSearchEngine h2({404}), h3({200});
    EXPECT_EQ(CheckES("bad host:1," + h2.Address() + "," + h3.Address()), nullptr);
    EXPECT_EQ(h2.hits(), 1);
    EXPECT_EQ(h3.hits(), 1);
  }
  EXPECT_TRUE(sleeper.Sleeps().empty());
  const std::string log = NewLogLines();
  EXPECT_THAT(log, HasSubstr("Request to elastic search failed...  GET"));
  EXPECT_THAT(log, HasSubstr("Response code from ES: 503\\n"));
  EXPECT_THAT(log, HasSubstr("Response code from ES: 404\\n"));
  EXPECT_THAT(log, HasSubstr("Error while creating request to elasticsearch...  bad host:1 GET"));
}

// Plain: the platform's default transport, through the environment's
// proxy; TLS: a transport of its own, never a proxy.
TEST(ValidateESURITest, OnlyThePlainCheckFollowsTheEnvironmentsProxy) {
  base::ScopedFakeSleeper sleeper;
  struct Case {
    const char* secure;
    bool via_proxy;
  };
  for (const Case& c : {Case{"no", true}, Case{"yes", false}}) {
    testnet::CutReplyServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    error err;
    {
      testnet::ProxyEnvironment env({{"http_proxy", "http://" + proxy.HostPort()},
                                     {"https_proxy", "http://" + proxy.HostPort()}});
      err = CheckES("es.example.test:9400", c.secure);
    }
    EXPECT_EQ(err == nullptr, c.via_proxy) << c.secure << ": " << ErrorText(err);
    if (c.via_proxy) {
      EXPECT_THAT(proxy.Received(), StartsWith("GET http://es.example.test:9400/ HTTP/1.1\r\n"));
    } else {
      EXPECT_EQ(proxy.Received(), "");
    }
  }
}

TEST(ValidateESURITest, SecureUsesOnlyTheGivenRootsAndPresentsTheClientPair) {
  base::ScopedFakeSleeper sleeper;
  {  // "YES": https, verified, client certificate presented (the fake needs one).
    FakeSearchEngine es({200}, /*tls=*/true);
    EXPECT_EQ(CheckES(es.Address(), "YES"), nullptr);
    EXPECT_EQ(CheckES("localhost:1," + es.Address("localhost"), "yes"), nullptr);
    EXPECT_EQ(es.hits(), 2);
    // Plain http against the TLS port fails.
    EXPECT_NE(CheckES(es.Address(), "no"), nullptr);
  }
  struct Case {
    const char* name;
    const char* cert;
  };
  // The platform store (SSL_CERT_FILE) trusts the rogue root: still refused.
  for (const Case& c : std::vector<Case>{{"rogue root", "rogue"}, {"other host", "other-host"}}) {
    FakeSearchEngine es({200}, true, c.cert, false);
    error err = CheckES(es.Address(), "yes");
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_THAT(ErrorText(err), HasSubstr("https://" + es.Address())) << c.name;
    EXPECT_EQ(es.hits(), 0) << c.name;
  }
  NewLogLines();
  error err = ValidateESURI("127.0.0.1:1", "yes", Cert("nope.pem"), Cert("client.pem"),
                            Cert("client.key"));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(NewLogLines(), HasSubstr("Error while doing TLS init for elasticsearchopen " +
                                       Cert("nope.pem")));
}

// ---------------------------------------------------------------------------
// The Kafka check

// librdkafka starts its threads with C11 thrd_create, which ThreadSanitizer
// does not see: they crash in its allocator before doing anything.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "librdkafka's threads are invisible to ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// librdkafka's in-process mock cluster, reachable over loopback.
class MockKafka {
 public:
  explicit MockKafka(int brokers = 1) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (handle_ == nullptr) throw std::runtime_error(errstr);
    cluster_ = rd_kafka_mock_cluster_new(handle_, brokers);
    if (cluster_ == nullptr) throw std::runtime_error("no mock cluster");
  }
  ~MockKafka() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  int Port() const {
    const std::string b = Bootstraps();
    return std::stoi(b.substr(b.rfind(':') + 1));
  }
  void SetDown(int broker_id) { rd_kafka_mock_broker_set_down(cluster_, broker_id); }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// A socat TLS relay in front of a plaintext port: `cert` names the server's
// pair; client certificates signed by the test root are required.
class TlsRelay {
 public:
  TlsRelay(int target_port, const std::string& cert) : port_(ClosedPort()) {
    const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port_) +
                               ",bind=127.0.0.1,reuseaddr,fork,cert=" + Cert(cert + ".pem") +
                               ",key=" + Cert(cert + ".key") + ",cafile=" + Cert("ca.pem") +
                               ",verify=1";
    const std::string connect = "TCP:127.0.0.1:" + std::to_string(target_port);
    std::vector<std::string> args = {"socat", "-T", "10", listen, connect};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its complaints about the refused handshakes are expected: not shown.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "socat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start socat");
    for (int i = 0; i < 500 && !Accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~TlsRelay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Address(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port_);
  }

 private:
  int port_;
  pid_t pid_ = 0;
};

constexpr std::chrono::milliseconds kShort(1500);

error CheckKafka(const std::string& brokers, const std::string& secure = "no") {
  return ValidateKafkaURI(brokers, secure, Cert("ca.pem"), Cert("client.pem"), Cert("client.key"),
                          kShort);
}

TEST(ValidateKafkaURITest, MetadataFromAReachableBroker) {
  SKIP_UNDER_TSAN();
  MockKafka kafka;
  EXPECT_EQ(CheckKafka(kafka.Bootstraps()), nullptr);
  EXPECT_EQ(CheckKafka(kafka.Bootstraps(), "No"), nullptr);
  EXPECT_EQ(kKafkaTimeout, seconds(10));
}

TEST(ValidateKafkaURITest, DownBrokersFailWithinTheTimeOut) {
  SKIP_UNDER_TSAN();
  MockKafka kafka;
  kafka.SetDown(1);
  const auto start = std::chrono::steady_clock::now();
  error err = CheckKafka(kafka.Bootstraps());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("kafka: metadata request to " + kafka.Bootstraps()));

  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  err = CheckKafka(closed);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("Connection refused"));
}

// Blanks around an entry are dropped and a prefix naming the check's
// protocol is taken off; an entry that is still no address with a port is
// left out, so a list of such entries dials nothing.
TEST(ValidateKafkaURITest, OnlyAddressesWithAPortAreDialled) {
  SKIP_UNDER_TSAN();
  MockKafka kafka;
  const std::string live = kafka.Bootstraps();
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::string port = ":" + std::to_string(kafka.Port());
  for (const std::string& list :
       {closed + "," + live, closed + ", " + live, " " + live + " ", "plaintext://" + live,
        " PLAINTEXT://" + live + " ,", "a=b" + port + "," + live}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(CheckKafka(list), nullptr);
  }
  for (const std::string& list :
       {"ssl://" + live, "sasl_plaintext://" + live, "a=b" + port, "h;x" + port,
        "user@localhost" + port, "local host" + port, "\t" + live, "[::1" + port,
        std::string("localhost:0"), std::string("localhost:65536"), std::string("127.0.0.1"),
        "plaintext://" + live + "/x", std::string(" , ")}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(ErrorText(CheckKafka(list)),
              "kafka: no usable broker address in \"" + list + "\"");
  }
}

TEST(ValidateKafkaURITest, SecureGoesOverVerifiedTls) {
  SKIP_UNDER_TSAN();
  MockKafka kafka;
  {
    TlsRelay relay(kafka.Port(), "server");
    // Any case of "yes" means TLS; a plaintext client gets nowhere here.
    EXPECT_EQ(CheckKafka(relay.Address(), "YES"), nullptr);
    EXPECT_EQ(CheckKafka(relay.Address("localhost"), "yes"), nullptr);
    EXPECT_EQ(CheckKafka(" ssl://" + relay.Address("localhost") + " ", "yes"), nullptr);
    EXPECT_THAT(ErrorText(CheckKafka("plaintext://" + relay.Address(), "yes")),
                HasSubstr("no usable broker address"));
    EXPECT_NE(CheckKafka(relay.Address(), "no"), nullptr);
    // A client pair the relay does not accept.
    EXPECT_NE(ValidateKafkaURI(relay.Address(), "yes", Cert("ca.pem"), Cert("rogue.pem"),
                               Cert("rogue.key"), kShort),
              nullptr);
  }
  for (const char* cert : {"rogue", "other-host"}) {
    TlsRelay relay(kafka.Port(), cert);
    error err = CheckKafka(relay.Address(), "yes");
    ASSERT_NE(err, nullptr) << cert;
    // librdkafka's first warning names the handshake or, under load, the
    // verification step that failed it.
    EXPECT_THAT(ErrorText(err), ::testing::AnyOf(HasSubstr("SSL handshake failed"),
                                                 HasSubstr("certificate verify failed")))
        << cert;
  }
  // The TLS files are checked before any client is made.
  error err = ValidateKafkaURI(kafka.Bootstraps(), "yes", Cert("ca.pem"), Cert("client.pem"),
                               Cert("server.key"), kShort);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("does not match"));
}

// ---------------------------------------------------------------------------
// The database check without a MySQL server: SQL Server through FreeTDS,
// and the steps before any connection.

TEST(ValidateDBCredTest, SecureWithoutAnyTlsPathIsAnInputError) {
  NewLogLines();
  for (const std::string address : {"db:3306", "server=db;port=1433"}) {
    error err = ValidateDBCred(address, "vyr", "pw", "yes", "", "", "");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorText(err),
              "ErrInputError: One or more input parameters are missing, One or more input "
              "parameters are missing");
  }
  EXPECT_THAT(NewLogLines(), HasSubstr("One or more input parameters are missing"));
}

TEST(ValidateDBCredTest, EmptyPasswordNeedsTheKeyPair) {
  // No key directory on a test host: the key load fails and is returned.
  NewLogLines();
  error err = ValidateDBCred("127.0.0.1:1", "vyr", "", "no", "", "", "");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(NewLogLines(),
              HasSubstr("Failed to validate certificate, needed to get dbcred already "
                        "configured: " +
                        ErrorText(err) + ", err:%!v(MISSING)"));
}

// A server that accepts the connection and never answers: each driver
// gives up after the time-out instead of waiting for ever.
TEST(ValidateDBCredTest, ASilentServerFailsWithinTheTimeOut) {
  struct Case {
    const char* name;
    std::string (*address)(const testnet::SilentListener&);
    const char* secure;
  };
  const std::vector<Case> cases = {
      {"MySQL", [](const testnet::SilentListener& l) { return l.HostPort(); }, "no"},
      {"MySQL over TLS", [](const testnet::SilentListener& l) { return l.HostPort(); }, "yes"},
      {"SQL Server",
       [](const testnet::SilentListener& l) {
         return "server=127.0.0.1;port=" + std::to_string(l.port());
       },
       "no"},
      {"SQL Server, encrypted",
       [](const testnet::SilentListener& l) {
         return "server=127.0.0.1;port=" + std::to_string(l.port());
       },
       "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testnet::SilentListener silent;
    NewLogLines();
    const auto start = std::chrono::steady_clock::now();
    error err = ValidateDBCred(c.address(silent), "vyr", "pw", c.secure, Cert("ca.pem"),
                               Cert("client.pem"), Cert("client.key"), seconds(1));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(err, nullptr);
    EXPECT_GE(silent.Connections(), 1);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, seconds(30));
    EXPECT_THAT(NewLogLines(), HasSubstr("Unable to ping context - err:"));
  }
}

// The drivers take whole seconds (microservices/common/db): the check's
// bound reaches them as it is.
TEST(ValidateDBCredTest, TimeOutInWholeSeconds) {
  EXPECT_EQ(db::TimeoutSeconds(kDBTimeout), 300u);
}

// The MySQL driver puts the system login (root here) in place of an empty
// user; no login is tried at all.
TEST(ValidateDBCredTest, AnEmptyUserIsRefusedWithoutAConnection) {
  for (const char* driver : {"mysql", "mssql"}) {
    SCOPED_TRACE(driver);
    testnet::SilentListener listener;
    const std::string address = std::string(driver) == "mysql"
                                    ? listener.HostPort()
                                    : "server=127.0.0.1;port=" + std::to_string(listener.port());
    NewLogLines();
    error err = ValidateDBCred(address, "", "pw", "no", "", "", "", seconds(1));
    EXPECT_EQ(ErrorText(err), "no database user given");
    EXPECT_EQ(listener.Connections(), 0);
    EXPECT_THAT(NewLogLines(),
                HasSubstr("Unable to Open connection to DB - err:no database user given"));
  }
}

TEST(SqlServerTest, ClosedPortFailsCleanlyWithTheDriversError) {
  NewLogLines();
  const std::string address = "server=127.0.0.1;port=" + std::to_string(ClosedPort());
  const auto start = std::chrono::steady_clock::now();
  error err = ValidateDBCred(address, "sa", "pw", "no", "", "", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("08001"));
  EXPECT_THAT(ErrorText(err), HasSubstr("[FreeTDS]"));
  EXPECT_THAT(NewLogLines(), HasSubstr("Unable to ping context - err:mssql: "));
}

// A value the ODBC driver manager would read apart from FreeTDS (the rest
// becoming keys of its own: a driver library, a data source), and a server
// that FreeTDS would read as more than a host, are refused before any
// connection.
TEST(SqlServerTest, ValuesThatWouldRewriteTheConnectionAreRefusedBeforeDialling) {
  testmssql::FakeTds fake(testmssql::FakeTds::Options{});
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string address;
    std::string user;
    std::string password;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fake.Address(), "sa", "x};UID={admin", "cannot take the password"},
      {fake.Address(), "a};PWD={b", "pw", "cannot take the user"},
      {fake.Address(), "sa", "x}Driver=/tmp/x.so;", "cannot take the password"},
      {fake.Address(), "x}DSN=vyr;", "pw", "cannot take the user"},
      {"server=127.0.0.1," + port + ";port=1", "sa", "pw", "is not a host name"},
      {"server=127.0.0.1\\inst;port=" + port, "sa", "pw", "is not a host name"},
  };
  NewLogLines();
  for (const Case& c : cases) {
    error err = ValidateDBCred(c.address, c.user, c.password, "no", "", "", "");
    EXPECT_THAT(ErrorText(err), HasSubstr(c.error)) << c.user << " " << c.password;
  }
  EXPECT_EQ(fake.Logins().size(), 0u);
  EXPECT_THAT(NewLogLines(), HasSubstr("Unable to Open connection to DB - err:mssql:"));
}

// Address parts beyond the session keys (a dump file written as root, a
// login of another kind, an unknown name) never reach the driver: each is
// dropped with one warning that names the key, never its value, and the
// check goes on to the server with the product's login. The session keys
// in the spelling of other drivers travel as FreeTDS's.
TEST(SqlServerTest, AddressKeysBeyondTheSessionKeysAreDroppedWithAWarning) {
  testmssql::FakeTds fake(testmssql::FakeTds::Options{});
  const std::string dump = Cert("dump.log");
  NewLogLines();
  error err = ValidateDBCred(fake.Address() + ";DumpFile=" + dump +
                                 ";Trusted_Connection=yes;extra=1;app name=VYR;packet size=4096",
                             "vyr", "pw", "no", "", "", "");
  EXPECT_THAT(ErrorText(err), HasSubstr("mssql: 08001"));  // the fake answers no login
  ASSERT_EQ(fake.Logins().size(), 1u);
  EXPECT_EQ(fake.Logins()[0].user, "vyr");
  EXPECT_EQ(fake.Logins()[0].app, "VYR");
  EXPECT_NE(::access(dump.c_str(), F_OK), 0);
  const std::string log = NewLogLines();
  for (const char* key : {"DumpFile", "Trusted_Connection", "extra"}) {
    const std::string line = std::string("SQL Server connection key \\\"") + key +
                             "\\\" dropped: only session keys reach the driver";
    EXPECT_THAT(log, HasSubstr(line));
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one warning for " << key;
  }
  EXPECT_THAT(log, Not(HasSubstr(dump)));
  EXPECT_THAT(log, Not(HasSubstr("app name")));
}

TEST(SqlServerTest, PlainLoginCarriesUserAndPasswordVerbatim) {
  testmssql::FakeTds fake(testmssql::FakeTds::Options{});
  // "Yes" is not "yes": no encryption asked for. The session keys of the
  // address travel with the login.
  error err = ValidateDBCred(fake.Address() + ";APP=vyr-check", "vyr;u{", "p}}w=d}x}", "Yes",
                             Cert("ca.pem"), "", "");
  ASSERT_NE(err, nullptr);  // the fake answers no login
  ASSERT_EQ(fake.Logins().size(), 1u);
  EXPECT_FALSE(fake.Logins()[0].tls);
  EXPECT_EQ(fake.Logins()[0].user, "vyr;u{");
  EXPECT_EQ(fake.Logins()[0].password, "p}}w=d}x}");
  EXPECT_EQ(fake.Logins()[0].app, "vyr-check");
}

TEST(SqlServerTest, SecureRequiresEncryptionAndVerifiesTheServer) {
  {  // The test root signed the fake's certificate for 127.0.0.1 and localhost.
    testmssql::FakeTds::Options o;
    o.cert_file = Cert("server.pem");
    o.key_file = Cert("server.key");
    testmssql::FakeTds fake(o);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      ValidateDBCred("server=" + host + ";port=" + std::to_string(fake.port()), "vyr", "pw",
                     "yes", Cert("ca.pem"), "", "")
          .reset();
    }
    ASSERT_EQ(fake.Logins().size(), 2u);
    for (const auto& login : fake.Logins()) {
      EXPECT_TRUE(login.tls);
      EXPECT_EQ(login.user, "vyr");
      EXPECT_EQ(login.password, "pw");
    }
  }
  struct Case {
    const char* name;
    const char* cert;
  };
  for (const Case& c : std::vector<Case>{{"rogue root", "rogue"}, {"other host", "other-host"}}) {
    testmssql::FakeTds::Options o;
    o.cert_file = Cert(std::string(c.cert) + ".pem");
    o.key_file = Cert(std::string(c.cert) + ".key");
    testmssql::FakeTds fake(o);
    error err = ValidateDBCred(fake.Address(), "vyr", "pw", "yes", Cert("ca.pem"), "", "");
    EXPECT_NE(err, nullptr) << c.name;
    EXPECT_TRUE(fake.Logins().empty()) << c.name;
  }
  {  // A server that offers no encryption is not sent the login.
    testmssql::FakeTds fake(testmssql::FakeTds::Options{});
    EXPECT_NE(ValidateDBCred(fake.Address(), "vyr", "pw", "yes", Cert("ca.pem"), "", ""),
              nullptr);
    EXPECT_TRUE(fake.Logins().empty());
  }
}

}  // namespace
}  // namespace vyr::configcommon
