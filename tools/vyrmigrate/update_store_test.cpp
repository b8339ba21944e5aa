// The update action against the test ZooKeeper: the key pair and the
// wrapped product key are real, and so are the store's "rsa", the default
// scanner settings and the media volume; the search engine and the broker
// are the fakes, the storage server answers from a directory-service file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/crypt/crypt_test_env.h"
#include "shared/mq/mq.h"
#include "shared/vzk/records.h"
#include "test/es/fake_search_engine.h"
#include "test/kafka/fake_broker.h"
#include "tools/vyrmigrate/update.h"

namespace vyr::vyrmigrate {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The stored bytes are compared with this as text, so field order and spacing count as much as the
// values. The two raw literals join into one string.
const char kWantMarker[] =
    R"({"version":1,"fdn":"","is_incremental":"no",)"
    R"("schedule":{"type":"none","startdate":"","starttime":"","duration":""}})";
const std::string kMarkerNode = std::string(vzk::kAgentConfigNode) + "/scnrdefaultinfo";

class UpdateStoreTest : public crypt::CryptZkTest {
 protected:
  // The key pair and the wrapped product key are made first and the crypt state is then reset, so
  // a run has to load both again by itself. "rsa" starts as "set" because clearing it would not
  // show otherwise. A skipped base set-up returns before out_ is opened.
  void SetUp() override {
    crypt::CryptZkTest::SetUp();
    if (IsSkipped()) return;
    zk_uri_ = std::getenv("ZK_URI");
    const std::string wrapped = LoadPairAndWrap(crypt::RandomBytes(32));
    ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);
    ASSERT_EQ(vzk::SetConfigParam("rsa", "set"), nullptr);
    crypt::internal::ResetForTesting();  // the action loads the keys itself

    es::internal::ResetForTesting();
    es::internal::SetParamReaderForTesting([this](const std::string& name) -> Result<std::string> {
      if (name == "esuri") return engine_.HostPort();
      if (name == "essecuremode") return std::string("no");
      return NewError("no " + name);
    });
    std::ofstream(dir_ / "qit.conf") << "x=1\nserver-name=qit-srv\n";
    out_ = std::tmpfile();
  }
  // GoogleTest calls this even after a skipped SetUp(), when out_ is still null. The parameter
  // reader holds a pointer to this fixture, so it is taken out before the fixture goes away.
  void TearDown() override {
    if (out_ != nullptr) std::fclose(out_);
    es::internal::SetParamReaderForTesting(nullptr);
    es::internal::ResetForTesting();
    crypt::CryptZkTest::TearDown();
  }

  // Starting from DefaultDeps() keeps the key and store functions real. Replaced are the output,
  // the file paths, the broker behind the topic, the storage server's answers and the waits.
  Deps MakeDeps() {
    Deps d = DefaultDeps();
    d.out = out_;
    d.keys_dir = (dir_ / "keys").string();
    d.keys_lock = (dir_ / "keys.lock").string();
    d.CreateTopic = [this](const std::string& topic) {
      mq::Sources sources;
      sources.param = [this](const std::string& name) -> Result<std::string> {
        if (name == "kafkauri") return broker_.Address();
        if (name == "kafkasecuremode") return std::string("no");
        return NewError("no " + name);
      };
      sources.env = [](const std::string&) { return std::string(); };
      sources.open_timeout = 5s;
      return mq::CreateTopic(topic, sources);
    };
    d.poll_interval = 5ms;
    vfs::Files files;
    files.qit_conf = (dir_ / "qit.conf").string();
    files.cluster_manage = (dir_ / "no-cluster" / "ClusterManage.cmd").string();
    d.Cluster = DefaultClusterQuestions(files);
    d.Sleep = [](std::chrono::nanoseconds) {};
    return d;
  }

  // The flush comes before the truncation, or text still buffered from the last run could land in
  // the emptied file. The rewind makes the next text start at offset 0 instead of behind a gap of
  // zero bytes.
  error Run() {
    crypt::internal::ResetForTesting();  // a fresh process each run
    std::fflush(out_);
    EXPECT_EQ(::ftruncate(fileno(out_), 0), 0);
    std::rewind(out_);
    return UpdateCoreServices(zk_uri_, "/vyr/media/", MakeDeps());
  }

  bool Exists(const std::string& path) { return session_->Exists(path).value.first; }
  std::string Data(const std::string& path) { return session_->Get(path).value.first; }

  testes::FakeSearchEngine engine_;
  testkafka::FakeBroker broker_;
  std::string zk_uri_;
  std::FILE* out_ = nullptr;
};

// Three runs share one store and one engine. The first stops at the failed copy but has already
// cleared "rsa" and created the topic, the second repeats those steps and finishes, and the third
// finds the marker. The prefix "/vyr/media/" is stored without its final slash.
TEST_F(UpdateStoreTest, AFailedCopyLeavesNoMarkerAndTheRerunFinishes) {
  engine_.AddIndex("cloudstat_cache", "{}", 2);
  engine_.SetResponseExtra(
      Json{{"failures", Json::array({Json{{"cause", {{"reason", "bad field"}}}}})}});

  ASSERT_NE(Run(), nullptr);
  EXPECT_EQ(Node("rsa"), "");  // cleared on every run
  EXPECT_FALSE(Exists(kMarkerNode));
  EXPECT_TRUE(engine_.HasIndex("cloudstat_cache"));
  EXPECT_EQ(broker_.Topics().count("InsightsEvents"), 1u);

  engine_.SetResponseExtra(Json::object());
  ASSERT_EQ(Run(), nullptr);
  EXPECT_EQ(Data(kMarkerNode), kWantMarker);
  EXPECT_EQ(Data(vzk::kMediaVolPathNode), "/vyr/media");
  EXPECT_EQ(Data(vzk::kServerNameNode), "qit-srv");
  EXPECT_FALSE(engine_.HasIndex("cloudstat_cache"));

  // Done: the next run only clears "rsa" and stops.
  ASSERT_EQ(vzk::SetConfigParam("rsa", "set"), nullptr);
  // Emptied here, so that an empty log after the run shows the skip comes before any request to
  // the search engine.
  engine_.ClearLog();
  ASSERT_EQ(Run(), nullptr);
  std::fflush(out_);
  std::rewind(out_);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out_);
  EXPECT_EQ(std::string(buf, n), "Update: Zookeeper is already updated. Skipping. \n");
  EXPECT_EQ(Node("rsa"), "");
  EXPECT_TRUE(engine_.Log().empty());
}

// The product key is unwrapped before "rsa" is cleared, so a bad "vyrkey" must leave "rsa" at the
// "set" from SetUp().
TEST_F(UpdateStoreTest, KeysThatDoNotUnwrapStopBeforeTheStore) {
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", "not a wrapped key"), nullptr);
  ASSERT_NE(Run(), nullptr);
  std::fflush(out_);
  std::rewind(out_);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out_);
  EXPECT_EQ(std::string(buf, n),
            "Verify: Failed to initialize VYR encryption keys using certificates.\n");
  EXPECT_EQ(Node("rsa"), "set");
  EXPECT_FALSE(Exists(kMarkerNode));
}

}  // namespace
}  // namespace vyr::vyrmigrate
