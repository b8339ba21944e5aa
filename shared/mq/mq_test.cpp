// The message-topic set-up against librdkafka's mock cluster (reachability,
// topics it knows, error codes) and the fake broker of test/kafka (the
// requests on the wire, topic creation, TLS).
#include "shared/mq/mq.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/common/test_log.h"
#include "shared/base/clock.h"
#include "test/certs/test_certs.h"
#include "test/kafka/fake_broker.h"
#include "test/net/test_net.h"

namespace vyr::mq {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::HasSubstr;
using ::testing::Not;
namespace testlog = configcommon::testlog;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(testlog::CaptureLog(), nullptr); }
};
const auto* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);  // NOLINT

// Settings from tables: a parameter missing from `store` fails its read.
struct FakeSources {
  std::map<std::string, std::string> store;
  std::map<std::string, std::string> env;
  std::string product_dir = "/nonexistent/";

  Sources Get() const {
    Sources s;
    s.param = [store = store](const std::string& name) -> Result<std::string> {
      auto it = store.find(name);
      if (it == store.end()) return NewError("store read of " + name + " failed");
      return it->second;
    };
    s.env = [env = env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    s.product_dir = product_dir;
    s.open_timeout = std::chrono::milliseconds(1500);
    return s;
  }
};

TEST(GetConfigTest, StoreThenEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> store;
    std::map<std::string, std::string> env;
    std::string uri;
    bool secure;
    std::string err;  // empty: none
  };
  const std::map<std::string, std::string> env_both = {{"KAFKA_URI", "env:9092"},
                                                       {"KAFKA_SECURE_MODE", "no"}};
  const Case cases[] = {
      {"store wins", {{"kafkauri", "a:9092,b:9092"}, {"kafkasecuremode", "yes"}}, env_both,
       "a:9092,b:9092", true, ""},
      {"store list kept as stored", {{"kafkauri", " a:9092 ,"}, {"kafkasecuremode", "No"}}, {},
       " a:9092 ,", false, ""},
      {"empty store address: environment", {{"kafkauri", ""}, {"kafkasecuremode", "yes"}},
       env_both, "env:9092", false, ""},
      {"mode no in any case", {{"kafkauri", "a:1"}, {"kafkasecuremode", "nO"}}, {}, "a:1", false,
       ""},
      {"mode true is secure", {{"kafkauri", "a:1"}, {"kafkasecuremode", "true"}}, {}, "a:1", true,
       ""},
      {"mode no with a blank is secure", {{"kafkauri", "a:1"}, {"kafkasecuremode", "no "}}, {},
       "a:1", true, ""},
      // The environment has both, but the failed read is carried on.
      {"failed address read", {}, env_both, "env:9092", false,
       "store read of kafkauri failed"},
      {"failed mode read", {{"kafkauri", "a:1"}}, env_both, "", true,
       "ErrInvalidInput: Invalid Kafka details, store read of kafkasecuremode failed"},
      {"empty environment mode", {{"kafkauri", ""}}, {{"KAFKA_URI", "env:9092"}}, "", true,
       "ErrInvalidInput: Invalid Kafka details"},
      {"nothing anywhere", {{"kafkauri", ""}}, {}, "", true,
       "ErrInvalidInput: Invalid Kafka details"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlog::NewLogLines();
    KafkaDetails got = getConfig(FakeSources{c.store, c.env}.Get());
    EXPECT_EQ(got.uri, c.uri);
    EXPECT_EQ(got.secure, c.secure);
    EXPECT_EQ(ErrorText(got.err), c.err.empty() ? "<nil>" : c.err);
    const std::string log = testlog::NewLogLines();
    EXPECT_THAT(log, HasSubstr("Configured Kafka URI: "));
    if (c.uri.empty()) {
      EXPECT_THAT(log, HasSubstr("Invalid Kafka details: "));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("Invalid Kafka details")));
    }
  }
}

// Bad details stop the set-up before anything is dialled or slept.
TEST(CreateTopicTest, InvalidDetailsBeforeAnyConnection) {
  testnet::SilentListener broker;
  base::ScopedFakeSleeper sleeper;
  const std::string address = "127.0.0.1:" + std::to_string(broker.port());
  struct Case {
    const char* name;
    FakeSources sources;
    std::string err;
  };
  const Case cases[] = {
      {"empty mode", {{{"kafkauri", ""}}, {{"KAFKA_URI", address}}},
       "ErrInvalidInput: Invalid Kafka details"},
      {"failed address read",
       {{}, {{"KAFKA_URI", address}, {"KAFKA_SECURE_MODE", "no"}}},
       "store read of kafkauri failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlog::NewLogLines();
    EXPECT_EQ(ErrorText(CreateTopic("InsightsEvents", c.sources.Get())), c.err);
    EXPECT_THAT(testlog::NewLogLines(),
                HasSubstr("Error while getting configured Kafka details, " + c.err));
  }
  EXPECT_EQ(broker.Connections(), 0);
  EXPECT_TRUE(sleeper.Sleeps().empty());
}

// An entry whose port librdkafka would not dial as written (it keeps the
// low 16 bits of the number, reads no digits as 0 and takes 9092 when it
// finds no port) is refused before anything is dialled, even beside a
// broker that answers. The broker also listens where its port plus 65536
// would land.
TEST(CreateTopicTest, EntriesWithoutAPortInRangeAreRefused) {
  testkafka::FakeBroker broker;
  const std::string good = broker.Address() + ",,";
  struct Case {
    std::string before;  // entries ahead of the refused one
    std::string entry;
  };
  const Case cases[] = {
      {"", "127.0.0.1:0"},
      {"", "127.0.0.1:65536"},
      {"", "127.0.0.1:74629"},
      {"", "127.0.0.1:x"},
      {"", "127.0.0.1:" + std::to_string(broker.port() + 65536)},
      {good, "127.0.0.1:"},
      {good, "127.0.0.1"},
      {good, "[::1]:65536"},
  };
  base::ScopedFakeSleeper sleeper;
  for (const Case& c : cases) {
    const std::string list = c.before + c.entry;
    SCOPED_TRACE(list);
    testlog::NewLogLines();
    error err = CreateTopic(
        "InsightsEvents", FakeSources{{{"kafkauri", list}, {"kafkasecuremode", "no"}}, {}}.Get());
    EXPECT_EQ(ErrorText(err),
              "kafka: broker address \"" + c.entry + "\" has no port from 1 to 65535");
    EXPECT_THAT(
        testlog::NewLogLines(),
        HasSubstr("Error while initializing new Kafka ClusterAdmin, kafka: broker address "));
  }
  EXPECT_EQ(broker.Connections(), 0);
  EXPECT_THAT(broker.Requests(), IsEmpty());
  EXPECT_TRUE(sleeper.Sleeps().empty());
}

// An entry is an address with a port and nothing more: blanks around it are
// dropped and a "proto://" prefix must name the client's security.protocol;
// any other entry is refused before anything is dialled, even beside a
// broker that answers.
TEST(CreateTopicTest, EntriesOutsideTheAddressRuleAreRefused) {
  testkafka::FakeBroker broker;
  const std::string good = " " + broker.Address() + " ,";
  const std::string port = ":" + std::to_string(broker.port());
  const std::string kHost = "has no host name, IPv4 address or bracketed IPv6 address";
  const std::string kPort = "has no port from 1 to 65535";
  const std::string kProtocol = "names a protocol other than security.protocol \"plaintext\"";
  struct Case {
    std::string entry;
    std::string reason;
  };
  const Case cases[] = {
      {"ssl://127.0.0.1" + port, kProtocol},
      {" SASL_PLAINTEXT://127.0.0.1" + port, kProtocol},
      {"://127.0.0.1" + port, kProtocol},
      {"http://127.0.0.1" + port, kProtocol},
      {"a=b" + port, kHost},
      {"h;x" + port, kHost},
      {"user@localhost" + port, kHost},
      {"user:pw@localhost" + port, kPort},
      {"local host" + port, kHost},
      {"127.0.0.1\t" + port, kHost},
      {"[fe80::1%lo]" + port, kHost},
      {"[::1" + port, kHost},
      {"::1", kHost},  // librdkafka would find no port in it and dial 9092
      {"plaintext://a=b" + port, kHost},
      {"plaintext://" + port, kHost},
      {"plaintext://127.0.0.1" + port + "/x", kPort},
      {"plaintext://127.0.0.1", kPort},
      {"localhost:0", kPort},
      {"localhost:65536", kPort},
      {"[::1]", kPort},
  };
  base::ScopedFakeSleeper sleeper;
  for (const Case& c : cases) {
    const std::string list = good + c.entry;
    SCOPED_TRACE(list);
    testlog::NewLogLines();
    error err = CreateTopic(
        "InsightsEvents", FakeSources{{{"kafkauri", list}, {"kafkasecuremode", "no"}}, {}}.Get());
    EXPECT_EQ(ErrorText(err), "kafka: broker address \"" + c.entry + "\" " + c.reason);
    EXPECT_THAT(
        testlog::NewLogLines(),
        HasSubstr("Error while initializing new Kafka ClusterAdmin, kafka: broker address "));
  }
  EXPECT_EQ(broker.Connections(), 0);
  EXPECT_TRUE(sleeper.Sleeps().empty());
}

// librdkafka's in-process mock cluster. It knows every topic a metadata
// request names (it makes them) and cannot create topics on request.
class MockKafka {
 public:
  MockKafka() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (handle_ == nullptr) throw std::runtime_error(errstr);
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    if (cluster_ == nullptr) throw std::runtime_error("no mock cluster");
  }
  ~MockKafka() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  rd_kafka_mock_cluster_t* cluster() { return cluster_; }
  void SetDown() { rd_kafka_mock_broker_set_down(cluster_, 1); }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// Nothing listening, or a broker that is down (connections refused).
TEST(CreateTopicTest, ThreeAttemptsWhenNoBrokerAnswers) {
  MockKafka mock;
  mock.SetDown();
  for (const std::string& list :
       {"127.0.0.1:" + std::to_string(testnet::ClosedPort()), mock.Bootstraps()}) {
    SCOPED_TRACE(list);
    base::ScopedFakeSleeper sleeper;
    testlog::NewLogLines();
    error err = CreateTopic(
        "InsightsEvents", FakeSources{{{"kafkauri", list}, {"kafkasecuremode", "no"}}, {}}.Get());
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ErrorText(err), HasSubstr(list));
    EXPECT_THAT(ErrorText(err), HasSubstr("Connection refused"));
    using std::chrono::seconds;
    EXPECT_THAT(sleeper.Sleeps(), ElementsAre(seconds(3), seconds(3), seconds(3)));
    EXPECT_THAT(testlog::NewLogLines(),
                HasSubstr("Error while initializing new Kafka ClusterAdmin, kafka: no broker of"));
  }
}

// A broker that comes up during the second pause: the third attempt opens
// the client and the set-up goes on from there.
TEST(CreateTopicTest, ThirdAttemptOpens) {
  const int port = testnet::ClosedPort();
  std::unique_ptr<testkafka::FakeBroker> broker;
  std::vector<std::chrono::nanoseconds> sleeps;
  base::Sleeper previous = base::SetSleeperForTesting([&](std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 2) broker = std::make_unique<testkafka::FakeBroker>(std::nullopt, port);
  });
  const std::string list = "127.0.0.1:" + std::to_string(port);
  error err = CreateTopic(
      "InsightsEvents", FakeSources{{{"kafkauri", list}, {"kafkasecuremode", "no"}}, {}}.Get());
  base::SetSleeperForTesting(previous);
  EXPECT_EQ(err, nullptr);
  using std::chrono::seconds;
  EXPECT_THAT(sleeps, ElementsAre(seconds(3), seconds(3)));
  ASSERT_NE(broker, nullptr);
  EXPECT_THAT(broker->Topics(), ElementsAre("InsightsEvents"));
}

// Topics the brokers report, with or without an error code other than
// "unknown", are left alone: the mock would time out a creation request.
TEST(CreateTopicTest, KnownTopicsOnTheMockAreNotCreated) {
  MockKafka mock;
  rd_kafka_mock_topic_create(mock.cluster(), "Known", 1, 1);
  rd_kafka_mock_topic_create(mock.cluster(), "Leaderless", 1, 1);
  rd_kafka_mock_topic_set_error(mock.cluster(), "Leaderless",
                                RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE);
  base::ScopedFakeSleeper sleeper;
  const Sources sources =
      FakeSources{{{"kafkauri", mock.Bootstraps()}, {"kafkasecuremode", "NO"}}, {}}.Get();
  for (const char* topic : {"Known", "Leaderless"}) {
    SCOPED_TRACE(topic);
    testlog::NewLogLines();
    EXPECT_EQ(CreateTopic(topic, sources), nullptr);
    EXPECT_THAT(testlog::NewLogLines(), HasSubstr(std::string("Topic ") + topic + " already exists"));
  }
  EXPECT_TRUE(sleeper.Sleeps().empty());
}

// Blanks around the entries and a prefix naming the client's protocol (in
// any letter case) are taken off: librdkafka reaches the mock through the
// entry as checked. The trimmed blank entry still counts.
TEST(CreateTopicTest, TrimmedAndPrefixedEntriesReachTheBrokers) {
  MockKafka mock;
  base::ScopedFakeSleeper sleeper;
  for (const std::string& list :
       {"  " + mock.Bootstraps() + " ,  ", " PLAINTEXT://" + mock.Bootstraps(),
        "plaintext://" + mock.Bootstraps() + " , plaintext://[::1]:1"}) {
    SCOPED_TRACE(list);
    testlog::NewLogLines();
    EXPECT_EQ(CreateTopic("InsightsEvents",
                          FakeSources{{{"kafkauri", list}, {"kafkasecuremode", "no"}}, {}}.Get()),
              nullptr);
    EXPECT_THAT(testlog::NewLogLines(), HasSubstr("Topic InsightsEvents already exists"));
  }
  EXPECT_TRUE(sleeper.Sleeps().empty());

  // The blank entry is counted in the replication factor like an empty one.
  testkafka::FakeBroker broker;
  EXPECT_EQ(CreateTopic("InsightsEvents",
                        FakeSources{{{"kafkauri", " plaintext://" + broker.Address() + " , "},
                                     {"kafkasecuremode", "no"}},
                                    {}}
                            .Get()),
            nullptr);
  const auto creates = broker.Requests(testkafka::kCreateTopics);
  ASSERT_EQ(creates.size(), 1u);
  ASSERT_EQ(creates[0].create_topics.size(), 1u);
  EXPECT_EQ(creates[0].create_topics[0].replication_factor, 2);
}

// On a broker that speaks the whole exchange: what travels, for lists of
// one, three and two entries (the trailing comma's empty one counts, and so
// does a bracketed IPv6 address where nothing listens).
TEST(CreateTopicTest, CreatesAnUnknownTopicOnce) {
  struct Case {
    int copies;
    const char* suffix;
    int16_t replication_factor;
  };
  for (const Case& c :
       {Case{1, "", 1}, Case{3, "", 3}, Case{1, ",", 2}, Case{1, ",[::1]:1", 2}}) {
    testkafka::FakeBroker broker;
    std::string list;
    for (int i = 0; i < c.copies; ++i) list += (i == 0 ? "" : ",") + broker.Address();
    list += c.suffix;
    SCOPED_TRACE(list);
    base::ScopedFakeSleeper sleeper;
    EXPECT_EQ(CreateTopic("InsightsEvents",
                          FakeSources{{{"kafkauri", list}, {"kafkasecuremode", "no"}}, {}}.Get()),
              nullptr);

    const auto creates = broker.Requests(testkafka::kCreateTopics);
    ASSERT_EQ(creates.size(), 1u);
    const testkafka::Request& create = creates[0];
    ASSERT_EQ(create.create_topics.size(), 1u);
    const testkafka::CreatedTopic& topic = create.create_topics[0];
    EXPECT_EQ(topic.name, "InsightsEvents");
    EXPECT_EQ(topic.partitions, 1);
    EXPECT_EQ(topic.replication_factor, c.replication_factor);
    EXPECT_EQ(topic.assignments, 0);
    EXPECT_EQ(topic.configs, 0);
    EXPECT_EQ(create.timeout_ms, 3000);
    EXPECT_THAT(create.validate_only, Optional(false));

    // The describe names only this topic, with creation off; no metadata
    // request names another topic.
    bool described = false;
    for (const testkafka::Request& r : broker.Requests(testkafka::kMetadata)) {
      if (!r.metadata_topics || r.metadata_topics->empty()) continue;
      EXPECT_THAT(*r.metadata_topics, ElementsAre("InsightsEvents"));
      EXPECT_EQ(r.version, 4);
      EXPECT_THAT(r.allow_auto_create, Optional(false));
      described = true;
    }
    EXPECT_TRUE(described);
    EXPECT_THAT(broker.Topics(), ElementsAre("InsightsEvents"));
    EXPECT_TRUE(sleeper.Sleeps().empty());
  }
}

TEST(CreateTopicTest, KnownTopicIsNotCreated) {
  testkafka::FakeBroker broker;
  broker.AddTopic("InsightsEvents");
  testlog::NewLogLines();
  EXPECT_EQ(CreateTopic("InsightsEvents",
                        FakeSources{{{"kafkauri", broker.Address()}, {"kafkasecuremode", "no"}},
                                    {}}
                            .Get()),
            nullptr);
  EXPECT_THAT(broker.Requests(testkafka::kCreateTopics), IsEmpty());
  EXPECT_THAT(testlog::NewLogLines(), HasSubstr("Topic InsightsEvents already exists"));
}

TEST(CreateTopicTest, RefusedCreationIsTheError) {
  testkafka::FakeBroker broker;
  broker.FailCreates(38, "Replication factor: 3 larger than available brokers: 1.");
  testlog::NewLogLines();
  error err = CreateTopic("InsightsEvents",
                          FakeSources{{{"kafkauri", broker.Address()}, {"kafkasecuremode", "no"}},
                                      {}}
                              .Get());
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("Replication factor: 3 larger than available brokers"));
  EXPECT_THAT(testlog::NewLogLines(),
              HasSubstr("Error while creating new Kafka topic InsightsEvents, kafka: "));
  EXPECT_THAT(broker.Topics(), IsEmpty());
}

TEST(CreateTopicTest, UnansweredDescribeIsTheError) {
  testkafka::FakeBroker broker;
  broker.IgnoreNamedMetadata();
  testlog::NewLogLines();
  error err = CreateTopic("InsightsEvents",
                          FakeSources{{{"kafkauri", broker.Address()}, {"kafkasecuremode", "no"}},
                                      {}}
                              .Get());
  EXPECT_THAT(ErrorText(err), HasSubstr("Timed out"));
  EXPECT_THAT(testlog::NewLogLines(),
              HasSubstr("Error while fetching new Kafka topic InsightsEvents's metadata, kafka: "));
  EXPECT_THAT(broker.Requests(testkafka::kCreateTopics), IsEmpty());
}

// TLS files under a product folder of the test's own (the working
// directory has no certs/), inside the folder made for this run's
// certificates: two runs at once never share one.
class CreateTopicTlsTest : public testcerts::TestCertsSuite {
 protected:
  // A product folder whose CA bundle is a copy of `ca` (none: no bundle).
  std::string ProductDir(const std::string& name, const char* ca) {
    const std::filesystem::path dir = Path("mq_tls_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "certs/rootCAs");
    using std::filesystem::copy_file;
    if (ca != nullptr) copy_file(Path(ca), dir / "certs/rootCAs/SSCert.pem");
    copy_file(Path("client.pem"), dir / "certs/servercert.pem");
    copy_file(Path("client.key"), dir / "certs/serverkey.pem");
    return dir.string() + "/";
  }
};

TEST_F(CreateTopicTlsTest, BrokersCheckedAgainstTheBundle) {
  ASSERT_FALSE(std::filesystem::exists("certs")) << "the working directory has certs/";
  struct Case {
    const char* name;
    const char* ca;       // the product's CA bundle; null: none
    const char* server;   // the broker's certificate and key (base name)
    bool up_to_tls11;     // the broker offers TLS 1.0 and 1.1 only
    const char* err;      // part of the error; null: none
    const char* log;      // part of the log
    bool connects;        // whether the broker sees a connection
  };
  const char* const kNoOpening = "Error while initializing new Kafka ClusterAdmin, ";
  const Case cases[] = {
      {"right root", "ca.pem", "server", false, nullptr, "", true},
      {"rogue root", "rogue-ca.pem", "server", false, "certificate verify failed", kNoOpening,
       true},
      {"certificate for another host", "ca.pem", "other-host", false,
       "certificate verify failed", kNoOpening, true},
      // The TLS library's own reason: the client library puts its prefix
      // before it only when the failure comes out of its handshake call,
      // not when the broker's whole reply is waiting at the first read.
      {"broker below TLS 1.2", "ca.pem", "server", true, "legacy sigalg disallowed or unsupported",
       kNoOpening, true},
      {"bundle without certificates", "empty.pem", "server", false, "no broker can be trusted",
       kNoOpening, false},
      {"no bundle", nullptr, "server", false, "no such file or directory",
       "Error while reading CA cert file, ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = c.server;
    testkafka::FakeBroker broker(testkafka::TlsFiles{Path(server + ".pem"), Path(server + ".key"),
                                                     Path("ca.pem"), c.up_to_tls11});
    FakeSources sources{{{"kafkauri", broker.Address()}, {"kafkasecuremode", "yes"}}, {}};
    sources.product_dir = ProductDir(c.name, c.ca);
    base::ScopedFakeSleeper sleeper;
    testlog::NewLogLines();
    error err = CreateTopic("InsightsEvents", sources.Get());
    if (c.err == nullptr) {
      EXPECT_EQ(err, nullptr);
      EXPECT_THAT(broker.Topics(), ElementsAre("InsightsEvents"));
    } else {
      EXPECT_THAT(ErrorText(err), HasSubstr(c.err));
      EXPECT_THAT(broker.Topics(), IsEmpty());
    }
    EXPECT_THAT(testlog::NewLogLines(), HasSubstr(c.log));
    EXPECT_EQ(broker.Connections() > 0, c.connects);
  }
}

// Over TLS the prefix must be "ssl://": it reaches the broker through the
// verified connection; "plaintext://" is refused with nothing dialled.
TEST_F(CreateTopicTlsTest, OnlyTheSslPrefixIsTaken) {
  testkafka::FakeBroker broker(
      testkafka::TlsFiles{Path("server.pem"), Path("server.key"), Path("ca.pem"), false});
  base::ScopedFakeSleeper sleeper;
  FakeSources refused{{{"kafkauri", "plaintext://" + broker.Address()}, {"kafkasecuremode", "yes"}},
                      {}};
  refused.product_dir = ProductDir("plaintext prefix", "ca.pem");
  EXPECT_EQ(ErrorText(CreateTopic("InsightsEvents", refused.Get())),
            "kafka: broker address \"plaintext://" + broker.Address() +
                "\" names a protocol other than security.protocol \"ssl\"");
  EXPECT_EQ(broker.Connections(), 0);

  FakeSources taken{{{"kafkauri", " SSL://" + broker.Address() + " "}, {"kafkasecuremode", "yes"}},
                    {}};
  taken.product_dir = ProductDir("ssl prefix", "ca.pem");
  EXPECT_EQ(CreateTopic("InsightsEvents", taken.Get()), nullptr);
  EXPECT_THAT(broker.Topics(), ElementsAre("InsightsEvents"));
  EXPECT_TRUE(sleeper.Sleeps().empty());
}

}  // namespace
}  // namespace vyr::mq
