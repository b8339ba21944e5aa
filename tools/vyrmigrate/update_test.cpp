/*
 * Checks the update action, the copy of one index pair, the mappings and the queue loop without a
 * real store, key files or storage server. UpdateTest builds a Deps whose functions note their
 * calls in World::events and answer from World's fields, while search requests go to
 * FakeSearchEngine and the topic normally to FakeBroker. RunWith() empties the output and the
 * events first, so a test sees the traces of its latest run; indices, engine log and marker carry
 * over, which the re-run tests need. DrainCopyTest fills the two queues by hand and runs with both
 * values of progress_first.
 */
#include "tools/vyrmigrate/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "shared/base/clock.h"
#include "shared/base/file_lock.h"
#include "shared/mq/mq.h"
#include "shared/vlog/vlog.h"
#include "test/es/fake_search_engine.h"
#include "test/kafka/fake_broker.h"

namespace vyr::vyrmigrate {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testes::Fault;
using testes::FakeSearchEngine;
using Json = nlohmann::json;

// Flushes and goes back to the start, then reads until fread gives 0, so it returns the whole file
// wherever the last write ended. The position is left at the end; RunWith() truncates and rewinds
// before the file is written again.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// ---- the mappings, written from the tables of the three indices ----

const char kWantCache[] =
    R"({"mappings":{"_doc":{"properties":{"Type":{"type":"keyword"},"AccessCount":{"type":"long"},)"
    R"("ChunkInfo":{"properties":{"chunkid":{"type":"keyword"},"objectid":{"type":"keyword"},)"
    R"("targetid":{"type":"keyword"},"targetname":{"type":"keyword"},"bucketname":{"type":"keyword"},)"
    R"("size":{"type":"long"},"usecount":{"type":"long"},"isupload":{"type":"boolean"},)"
    R"("timestamp":{"type":"text"}}},"FullPath":{"type":"keyword"}}}}})";

// The normalizer named by "fullpath" has to be the one defined under "settings": Elasticsearch
// refuses a mapping that uses an undefined normalizer. Changing the name in one place therefore
// means changing it in both.
const char kWantFileinfo[] =
    R"({"settings":{"analysis":{"normalizer":{"lowercase_normalizer":{"type":"custom",)"
    R"("char_filter":[],"filter":["lowercase"]}}}},)"
    R"("mappings":{"file":{"properties":{"fileid":{"type":"keyword"},)"
    R"("chunkids":{"properties":{"chunkid":{"type":"keyword"},"offset":{"type":"long"}}},)"
    R"("targetid":{"type":"long"},"targetname":{"type":"keyword"},"bucketname":{"type":"keyword"},)"
    R"("tierid":{"type":"long"},"agentname":{"type":"keyword"},"vol_name":{"type":"keyword"},)"
    R"("job_id":{"type":"long"},"down_job_id":{"type":"long"},"jobstarttime":{"type":"keyword"},)"
    R"("jobendtime":{"type":"keyword"},"size":{"type":"long"},)"
    R"("uptimestamp":{"type":"date","format":"epoch_second"},)"
    R"("downtimestamp":{"type":"date","format":"epoch_second"},)"
    R"("fullpath":{"type":"keyword","doc_values":true,"normalizer":"lowercase_normalizer"},)"
    R"("isdelete":{"type":"boolean"},"candisplay":{"type":"boolean"},"up_progress":{"type":"boolean"}}}}})";

const char kWantJobinfo[] =
    R"({"mappings":{"job":{"properties":{"ID":{"type":"long"},"Instance":{"type":"long"},)"
    R"("ClTierID":{"type":"keyword"},"StartTime":{"type":"text"},"EndTime":{"type":"text"},)"
    R"("Status":{"type":"text"},"ErrorDetails":{"type":"text"},"TriggerSource":{"type":"text"},)"
    R"("FilesMigrated":{"type":"long"},"DataSize":{"type":"long"},"LastUpdateTime":{"type":"text"}}}}})";

// The default scanner settings as the store holds them.
const char kWantMarker[] =
    R"({"version":1,"fdn":"","is_incremental":"no",)"
    R"("schedule":{"type":"none","startdate":"","starttime":"","duration":""}})";

// Compares text, not parsed JSON, so a reordered field or an added space fails here even where the
// search engine would see the same mapping.
TEST(MappingsTest, ByteForByte) {
  EXPECT_EQ(CacheMapping(), kWantCache);
  EXPECT_EQ(FileinfoMapping(), kWantFileinfo);
  EXPECT_EQ(JobinfoMapping(), kWantJobinfo);
}

// ---- the copy's two queues ----

es::ReindexProgress Queues() {
  // Both queues hold one item, so a test can put one record and one error in them before
  // DrainCopy() runs on the same thread. A second Send to the same queue would block there, with
  // nobody taking from it.
  return {std::make_shared<base::Chan<es::ESReindexResponse>>(1),
          std::make_shared<base::Chan<error>>(1)};
}

// The arguments are total, updated, created, deleted, in that order. Record(8, 1, 2, 3) therefore
// means 6 of 8 documents handled.
es::ESReindexResponse Record(double total, double updated, double created, double deleted) {
  es::ESReindexResponse r;
  r.Total = total;
  r.Updated = updated;
  r.Created = created;
  r.Deleted = deleted;
  return r;
}

// The share is (updated + created + deleted) / total * 100 with two decimals: (1 + 2 + 3) / 8
// gives 75.00 and 2 / 3 gives 66.67. The second case has counts but a total of 0, where a plain
// division would print infinity instead of 0.00.
TEST(ProgressTextTest, ShareOfTheTotal) {
  const std::pair<es::ESReindexResponse, const char*> cases[] = {
      {Record(0, 0, 0, 0), "\rCompleted 0.00%..."},  // no counts yet
      {Record(0, 1, 1, 1), "\rCompleted 0.00%..."},
      {Record(8, 1, 2, 3), "\rCompleted 75.00%..."},  // deleted + updated + created
      {Record(3, 0, 2, 0), "\rCompleted 66.67%..."},
      {Record(3, 1, 0, 0), "\rCompleted 33.33%..."},
      {Record(4, 0, 4, 0), "\rCompleted 100.00%..."},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(internal::ProgressText(record), want);
}

// The parameter is passed to DrainCopy() as progress_first. The expected output and result are the
// same for both values, so a difference between the two orders of looking at the queues shows up
// as a failure of one instance.
class DrainCopyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { out_ = std::tmpfile(); }
  void TearDown() override { std::fclose(out_); }
  std::FILE* out_ = nullptr;
};

// The error is already waiting when the loop starts, together with a record worth 1 of 2
// documents. The loop must neither drop the record in favour of the error nor take the closed
// queues for a complete copy.
TEST_P(DrainCopyTest, AnErrorPutBeforeTheQueuesCloseIsSeen) {
  auto q = Queues();
  q.progress->Send(Record(2, 0, 1, 0));
  q.errors->Send(NewError("copy failed"));
  q.errors->Close();
  q.progress->Close();
  error err = internal::DrainCopy(q, out_, GetParam());
  EXPECT_EQ(ErrorText(err), "copy failed");
  EXPECT_EQ(ReadAll(out_), "\rCompleted 50.00%...");  // the waiting record, in both orders
}

// A closed progress queue says nothing about the outcome. If the loop took it for the end of the
// copy, the waiting error would be lost and the source index deleted after a failed copy.
TEST_P(DrainCopyTest, ErrorWaitingAfterTheProgressQueueClosed) {
  auto q = Queues();
  q.progress->Close();
  q.errors->Send(NewError("late"));
  EXPECT_EQ(ErrorText(internal::DrainCopy(q, out_, GetParam())), "late");
}

// Neither queue is ever closed here, so the loop has to return on the error itself. Waiting for a
// close would hold it until the copy limit, which defaults to 12 hours.
TEST_P(DrainCopyTest, ACopyThatDidNotStartLeavesItsErrorAndOpenQueues) {
  auto q = Queues();
  q.errors->Send(NewError("refused"));
  EXPECT_EQ(ErrorText(internal::DrainCopy(q, out_, GetParam())), "refused");
  EXPECT_EQ(ReadAll(out_), "");
}

// Success is the error queue found closed and empty. The progress queue stays open throughout, so
// a loop that also waited for its close would not return in time.
TEST_P(DrainCopyTest, TheErrorQueueClosedEmptyIsACompleteCopy) {
  auto q = Queues();
  q.progress->Send(Record(4, 0, 4, 0));
  q.errors->Close();  // the progress queue closes only later
  EXPECT_EQ(internal::DrainCopy(q, out_, GetParam()), nullptr);
  EXPECT_EQ(ReadAll(out_), "\rCompleted 100.00%...");
}

// Many rounds: the poller's last error, error close and progress close
// race the loop's looks at the queues.
TEST_P(DrainCopyTest, APollerThreadReportsEveryRecordInOrder) {
  // Each round runs one copy that succeeds and one that fails, with fresh queues and a fresh
  // output file, so nothing left from one race can hide a fault in the next.
  for (int round = 0; round < 100; ++round) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(round);
    std::FILE* out = std::tmpfile();
    auto q = Queues();
    // The thread captures q by value and so shares ownership of the queues. With room for one
    // record, the second and third Send can wait for the loop to take the one before. The error
    // goes in before its queue closes, and both come after the last record, so all three records
    // must be printed whatever the outcome.
    std::thread poller([q, fail] {
      q.progress->Send(Record(0, 0, 0, 0));
      q.progress->Send(Record(4, 0, 1, 0));
      q.progress->Send(Record(4, 0, 4, 0));
      if (fail) q.errors->Send(NewError("task failed"));
      q.errors->Close();
      q.progress->Close();
    });
    error err = internal::DrainCopy(q, out, GetParam());
    // DrainCopy() may return while the thread is still closing the progress queue, so the join
    // comes after it. Joining first would hang, because the thread needs the loop to make room for
    // its records.
    poller.join();
    EXPECT_EQ(ErrorText(err), fail ? "task failed" : "<nil>");
    EXPECT_EQ(ReadAll(out), "\rCompleted 0.00%...\rCompleted 25.00%...\rCompleted 100.00%...");
    std::fclose(out);
  }
  }
}

// No error and no close ever arrives, so the 20 ms limit ends the loop. The record that was
// waiting is still printed, and the limit appears in the error text.
TEST_P(DrainCopyTest, ACopyThatNeverEndsIsGivenUpAfterTheLimit) {
  auto q = Queues();
  q.progress->Send(Record(0, 0, 0, 0));
  error err = internal::DrainCopy(q, out_, GetParam(), 20ms);
  EXPECT_EQ(ErrorText(err), "the copy did not complete within 20ms");
  EXPECT_EQ(ReadAll(out_), "\rCompleted 0.00%...");
}

// Bool() yields false and true, so the tests above run once with the error queue looked at first
// and once with the progress queue first.
INSTANTIATE_TEST_SUITE_P(EitherQueueFirst, DrainCopyTest, ::testing::Bool());

// ---- the action against the fake search engine and the fake broker ----

// The store, the keys and the storage server, answered from tables; every
// call is noted in order.
struct World {
  // Holds the calls of the latest run, because RunWith() clears it. The last entry shows how far
  // the action got before it stopped.
  std::vector<std::string> events;
  std::map<std::string, std::string> fail;  // call name -> failure text
  bool marker_exists = false;
  std::string marker_error;
  // Counts down with each failing InitES call. With 2, the first two calls fail and the third goes
  // on to the real es::Init().
  int es_init_failures = 0;
  bool is_cluster = false;
  std::string server_name = "srv1";
  ClusterQuestions cluster;  // the cluster's answers when is_cluster

  // Gives a null error when the test set no failure for this call. It uses find(), so asking does
  // not add an entry to the map as operator[] would.
  error Fail(const std::string& name) {
    auto it = fail.find(name);
    return it == fail.end() ? nullptr : NewError(it->second);
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  // The parameter reader points the search client at this fixture's engine, so es::Init() runs for
  // real against the fake. The action's log goes to a file of its own and stays out of the output
  // that the tests compare.
  void SetUp() override {
    es::internal::ResetForTesting();
    es::internal::SetParamReaderForTesting([this](const std::string& name) -> Result<std::string> {
      if (name == "esuri") return engine_.HostPort();
      if (name == "essecuremode") return std::string("no");
      return NewError("no " + name);
    });
    log_ = std::tmpfile();
    vlog::Logger logger{log_, "debug", "TEST"};
    ASSERT_EQ(vlog::VlogInit(logger), nullptr);
    out_ = std::tmpfile();
    // A copy is reported finished on its second poll, so a successful one prints two records:
    // 0.00% while it runs and the final share when it is done.
    engine_.SetPollsUntilDone(2);
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vyrmigrate_update_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The reader and the logger are reset before the things they use go away: the reader holds this
  // fixture, and the logger writes to log_, which is closed just below.
  void TearDown() override {
    es::internal::SetParamReaderForTesting(nullptr);
    es::internal::ResetForTesting();
    vlog::internal::ResetForTesting();
    std::fclose(out_);
    std::fclose(log_);
    std::filesystem::remove_all(dir_);
  }

  // Sets functions for the keys, the store, the topic, the search set-up, the server and the
  // pause. A function left empty would be replaced by the real one in the action, so a new member
  // of Deps needs an entry here to keep these tests off the machine.
  Deps MakeDeps() {
    Deps d;
    d.out = out_;
    d.keys_dir = "/keys/";
    d.keys_lock = dir_ + "/keys.lock";
    // The functions refer to world_ itself, so what a test changes after MakeDeps() still takes
    // effect. Assigning a new World{} to world_ keeps the reference valid, since the object stays
    // in place.
    World& w = world_;
    d.InitKeys = [&w](const std::string& dir) {
      w.events.push_back("InitKeys " + dir);
      return w.Fail("InitKeys");
    };
    d.InitVYRKeys = [&w] {
      w.events.push_back("InitVYRKeys");
      return w.Fail("InitVYRKeys");
    };
    d.SetConfigParam = [&w](const std::string& name, const std::string& value) {
      w.events.push_back("SetConfigParam " + name + "=" + value);
      return w.Fail("SetConfigParam");
    };
    // The answer and the error are set separately, so a test can have settings that exist but
    // cannot be read, or a missing marker that comes with an error.
    d.GetDefaultScanInfo = [&w] {
      w.events.push_back("GetDefaultScanInfo");
      vzk::ScanInfoRead read;
      read.exists = w.marker_exists;
      if (!w.marker_error.empty()) read.err = NewError(w.marker_error);
      return read;
    };
    // The marker appears only when the write succeeds, as in a real store. A second run in the
    // same test then takes the skip path without further set-up.
    d.SetDefaultScanInfo = [&w](const vzk::AgtScanInfo& info) {
      w.events.push_back("SetDefaultScanInfo " + vzk::Marshal(info).value);
      error err = w.Fail("SetDefaultScanInfo");
      if (!err) w.marker_exists = true;
      return err;
    };
    d.SetMediaVolume = [&w](const std::string& path, const std::string& server) {
      w.events.push_back("SetMediaVolume " + path + " " + server);
      return w.Fail("SetMediaVolume");
    };
    // The event is noted before the failure is looked up, so a failing call still shows as the
    // last step reached.
    d.CreateTopic = [this](const std::string& topic) {
      world_.events.push_back("CreateTopic " + topic);
      if (error err = world_.Fail("CreateTopic")) return err;
#if defined(__SANITIZE_THREAD__)
      // librdkafka is not built for ThreadSanitizer (its threads crash in
      // the sanitizer's allocator): the topic is only noted there.
      recorded_topics_.insert(topic);
      return error();
#endif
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
    // Fails while es_init_failures is above 0 and then calls the real set-up. MakeDeps() leaves
    // Deps::ES null, so the action goes on with es::Default().
    d.InitES = [&w] {
      w.events.push_back("InitES");
      if (w.es_init_failures > 0) {
        --w.es_init_failures;
        return NewError("es down");
      }
      return es::Init();
    };
    d.poll_interval = 5ms;
    d.Cluster.IsCluster = [&w] { return w.is_cluster; };
    d.Cluster.GetServerName = [&w] {
      w.events.push_back("GetServerName");
      return w.server_name;
    };
    // The cluster questions are passed on when they are called, not copied now. World::cluster is
    // empty by default, and calling an empty std::function throws, so a test that sets is_cluster
    // has to fill cluster as well.
    d.Cluster.GetResourcesToRegister = [&w](std::vector<vfs::ResourceData>& l, bool r) {
      return w.cluster.GetResourcesToRegister(l, r);
    };
    d.Cluster.GetPoolNameFromResourceName = [&w](std::string_view n) {
      return w.cluster.GetPoolNameFromResourceName(n);
    };
    d.Cluster.GetVolumeList = [&w](std::string_view p) { return w.cluster.GetVolumeList(p); };
    d.Cluster.GetMountPathFromVolumeName = [&w](std::string_view v) {
      return w.cluster.GetMountPathFromVolumeName(v);
    };
    // Records the pause without waiting, so the tests can check its length and number and still
    // run fast.
    d.Sleep = [this](std::chrono::nanoseconds s) { sleeps_.push_back(s); };
    return d;
  }

  error Run(const std::string& prefix = "/vyr/conf/") { return RunWith(MakeDeps(), prefix); }
  // Buffered text is flushed before the truncation so that it cannot reappear afterwards, and the
  // rewind puts the next write at offset 0. The indices, the engine's log and the marker are kept
  // on purpose: a second call then stands for a re-run on the same system.
  error RunWith(const Deps& deps, const std::string& prefix = "/vyr/conf/") {
    std::fflush(out_);
    EXPECT_EQ(::ftruncate(fileno(out_), 0), 0);
    std::rewind(out_);
    world_.events.clear();
    return UpdateCoreServices("127.0.0.1:2282", prefix, deps);
  }
  std::string Out() { return ReadAll(out_); }

  // Method and path of every request but the host probes.
  std::vector<std::string> Requests() {
    // The log is not cleared between runs, so after two runs this would list the requests of both.
    std::vector<std::string> out;
    for (const auto& r : engine_.Log()) {
      if (r.path != "/") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // The first two names stand in the obsolete list as they are; "a_tierinfo" is there for the
  // pattern *_tierinfo and "vol_1" for vol_*.
  void AddObsolete() {
    for (const char* name : {"status_summary", "maze_runner_md", "a_tierinfo", "vol_1"})
      engine_.AddIndex(name);
  }

  // Follows the same switch as CreateTopic in MakeDeps(): under ThreadSanitizer the broker is not
  // contacted, so the noted names are asked instead.
  bool TopicCreated(const std::string& topic) {
#if defined(__SANITIZE_THREAD__)
    return recorded_topics_.count(topic) != 0;
#else
    return broker_.Topics().count(topic) != 0;
#endif
  }

  FakeSearchEngine engine_;
  testkafka::FakeBroker broker_;
  std::set<std::string> recorded_topics_;
  World world_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::FILE* out_ = nullptr;
  std::FILE* log_ = nullptr;
  std::string dir_;
};

// The marker write as it appears in World::events. As the last event of a run it shows that the
// action reached its end, since the marker is written last.
const std::string kMarkerEvent = std::string("SetDefaultScanInfo ") + kWantMarker;

// Covers the whole successful path with one gap. The missing cloudstat_fileinfo costs a single
// HEAD request and creates no destination, so the second copy gets task 2 and not 3. "keep_me"
// matches no obsolete name or pattern and has to survive.
TEST_F(UpdateTest, ThreePairsWithOneSourceMissing) {
  engine_.AddIndex("cloudstat_cache", "{}", 4);
  engine_.AddIndex("cloudstat_jobinfo", "{}", 3);
  AddObsolete();
  engine_.AddIndex("keep_me");

  ASSERT_EQ(Run(), nullptr);

  EXPECT_EQ(Out(),
            "\nReindexing cloudstat_cache to reporting_cache :\n"
            "\nCreated new index reporting_cache\n"
            "\rCompleted 0.00%...\rCompleted 100.00%...\n"
            "\nReindexing cloudstat_fileinfo to reporting_fileinfo :\n"
            "Index cloudstat_fileinfo Not Found, Reindexing not necessary"
            "\nReindexing cloudstat_jobinfo to reporting_jobinfo :\n"
            "\nCreated new index reporting_jobinfo\n"
            "\rCompleted 0.00%...\rCompleted 100.00%...\n"
            "Deleting old insights indices");
  EXPECT_THAT(world_.events,
              ElementsAre("InitKeys /keys/", "InitVYRKeys", "SetConfigParam rsa=",
                          "GetDefaultScanInfo", "CreateTopic InsightsEvents", "InitES",
                          "GetServerName", "SetMediaVolume /vyr/conf srv1", kMarkerEvent));
  EXPECT_TRUE(TopicCreated("InsightsEvents"));
  // The order matters as much as the set. The source is deleted after its task was polled to the
  // end, so the documents are in the destination by then, and the obsolete indices go in one
  // request after the last copy.
  EXPECT_THAT(Requests(),
              ElementsAre("HEAD /cloudstat_cache", "HEAD /reporting_cache", "PUT /reporting_cache",
                          "POST /_reindex", "GET /_tasks/fakenode:1", "GET /_tasks/fakenode:1",
                          "DELETE /.tasks/task/fakenode:1", "DELETE /cloudstat_cache",
                          "HEAD /cloudstat_fileinfo", "HEAD /cloudstat_jobinfo",
                          "HEAD /reporting_jobinfo", "PUT /reporting_jobinfo", "POST /_reindex",
                          "GET /_tasks/fakenode:2", "GET /_tasks/fakenode:2",
                          "DELETE /.tasks/task/fakenode:2", "DELETE /cloudstat_jobinfo",
                          "DELETE /status_summary,maze_runner_md,*_tierinfo,vol_*"));
  EXPECT_EQ(engine_.Mapping("reporting_cache"), kWantCache);
  EXPECT_EQ(engine_.Mapping("reporting_jobinfo"), kWantJobinfo);
  EXPECT_FALSE(engine_.HasIndex("reporting_fileinfo"));
  EXPECT_THAT(engine_.Indices(),
              ElementsAre("keep_me", "reporting_cache", "reporting_jobinfo"));
}

// One fixture goes through three states of the marker: present, present with a read error, and
// missing with that same error still set. The first two stop before the topic and the search
// engine; the third does the full update.
TEST_F(UpdateTest, AnUpdatedStoreIsSkipped) {
  world_.marker_exists = true;
  engine_.AddIndex("cloudstat_cache");
  ASSERT_EQ(Run(), nullptr);
  EXPECT_EQ(Out(), "Update: Zookeeper is already updated. Skipping. \n");
  EXPECT_THAT(world_.events, ElementsAre("InitKeys /keys/", "InitVYRKeys", "SetConfigParam rsa=",
                                         "GetDefaultScanInfo"));
  EXPECT_THAT(engine_.Log(), IsEmpty());
  EXPECT_FALSE(TopicCreated("InsightsEvents"));

  // Settings present but unreadable: the same line, and the read's failure.
  world_.marker_error = "unreadable";
  EXPECT_EQ(ErrorText(Run()), "unreadable");
  EXPECT_EQ(Out(), "Update: Zookeeper is already updated. Skipping. \n");

  // Missing: a failure that comes with that answer is not looked at.
  world_.marker_exists = false;
  ASSERT_EQ(Run(), nullptr);
  EXPECT_EQ(world_.events.back(), kMarkerEvent);
}

// The key step (pair, product key, "rsa") runs under the key lock, and
// nothing after it does: the copies may take hours.
TEST_F(UpdateTest, TheKeyStepHoldsTheKeyLock) {
  // With the marker present the run ends right after the key step and the marker check, which is
  // as far as this test has to look.
  world_.marker_exists = true;
  Deps d = MakeDeps();
  std::vector<std::string> seen;
  // Whether another run could take the lock while the step runs.
  auto note = [&](const std::string& step) {
    // The probe is a temporary, gone by the end of the statement, so that it does not stand in the
    // way of later steps. Its short wait keeps the test quick while the action holds the lock.
    const bool free = base::FileLock::Take(d.keys_lock, "probe", {0ms, 1ms}).ok();
    seen.push_back(step + (free ? " free" : " held"));
  };
  // Each original function is copied before its replacement is installed. The wrapper calls that
  // copy; calling d.InitKeys from inside would call the wrapper itself without end.
  auto init_keys = d.InitKeys;
  d.InitKeys = [&, init_keys](const std::string& dir) { note("InitKeys"); return init_keys(dir); };
  auto init_product_key = d.InitVYRKeys;
  d.InitVYRKeys = [&, init_product_key] { note("InitVYRKeys"); return init_product_key(); };
  auto set_param = d.SetConfigParam;
  d.SetConfigParam = [&, set_param](const std::string& name, const std::string& value) {
    note("SetConfigParam");
    return set_param(name, value);
  };
  auto marker = d.GetDefaultScanInfo;
  d.GetDefaultScanInfo = [&, marker] { note("GetDefaultScanInfo"); return marker(); };
  ASSERT_EQ(RunWith(d), nullptr);
  EXPECT_THAT(seen, ElementsAre("InitKeys held", "InitVYRKeys held", "SetConfigParam held",
                                "GetDefaultScanInfo free"));
}

// The fake sleeper adds up the waits instead of sleeping, so the 60 s pass at once. The other lock
// has to stay alive until after the run. No event at all means that the keys were not even read,
// and "rsa" was left alone.
TEST_F(UpdateTest, AKeyLockHeldPastTheWaitChangesNothing) {
  const Deps d = MakeDeps();
  Result<base::FileLock> other = base::FileLock::Take(d.keys_lock, "other");
  ASSERT_EQ(other.err, nullptr);
  base::ScopedFakeSleeper sleeper;
  EXPECT_EQ(ErrorText(RunWith(d)),
            "another vyrmigrate run holds the lock " + d.keys_lock + "; gave up after 60 s");
  EXPECT_EQ(sleeper.Total(), 60s);
  EXPECT_EQ(Out(), "Failed to read certificates for initializing VYR encryption keys.\n");
  EXPECT_THAT(world_.events, IsEmpty());
  EXPECT_THAT(engine_.Log(), IsEmpty());
}

// Two ways to fail: the engine lists a failure although every document arrived, and the engine
// reports no failure but copied 1 of 2 documents. Both must keep the source and stop before the
// next pair. The re-run then finds the destination already there, with 2 documents or 1, and must
// end with exactly 2.
TEST_F(UpdateTest, AFailedCopyKeepsItsSourceAndTheMarkerThenARerunCompletes) {
  struct Case {
    const char* name;
    Json response_extra;   // merged into the finished copy's "response"
    std::optional<int> copy_limit;  // documents the copy gets to
    std::string progress;  // each source holds 2 documents
    std::string why;       // a part of the error
  };
  const std::vector<Case> cases = {
      {"failures",
       Json{{"failures", Json::array({Json{{"index", "reporting_cache"},
                                           {"cause", {{"type", "mapper_exception"},
                                                      {"reason", "bad field"}}}}})}},
       std::nullopt, "\rCompleted 0.00%...\rCompleted 100.00%...", "bad field"},
      // The re-run finds the copied document in the destination: a version
      // conflict, which completes the copy with the other one created.
      {"short copy", Json::object(), 1, "\rCompleted 0.00%...\rCompleted 50.00%...",
       "copied only 1 of 2 documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine and one World. The re-run of the case before has filled the
    // destinations and set the marker, so both are put back; a marker left behind would make the
    // next run skip.
    engine_.ClearIndices();
    engine_.AddIndex("cloudstat_cache", "{}", 2);
    engine_.AddIndex("cloudstat_fileinfo", "{}", 2);
    engine_.AddIndex("cloudstat_jobinfo", "{}", 2);
    AddObsolete();
    world_.marker_exists = false;
    engine_.SetResponseExtra(c.response_extra);
    engine_.SetCopyLimit(c.copy_limit);

    error err = Run();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(Out(), "\nReindexing cloudstat_cache to reporting_cache :\n"
                     "\nCreated new index reporting_cache\n" +
                         c.progress +
                         "\nEncountered an error while reindexing cloudstat_cache to "
                         "reporting_cache : " +
                         ErrorText(err) + "\n\nReporting_cache index creation failed\n");
    EXPECT_THAT(ErrorText(err), HasSubstr(c.why));
    EXPECT_TRUE(engine_.HasIndex("cloudstat_cache"));
    // The second pair was not started: a failed copy ends the action at once instead of going on
    // to the other indices.
    EXPECT_FALSE(engine_.HasIndex("reporting_fileinfo"));
    EXPECT_EQ(world_.events.back(), "InitES");  // no media volume, no marker
    EXPECT_FALSE(world_.marker_exists);

    // Lifts the fault and the limit but leaves the indices as the failed run left them, so the
    // next run has to continue from a half-done state.
    engine_.SetResponseExtra(Json::object());
    engine_.SetCopyLimit(std::nullopt);
    ASSERT_EQ(Run(), nullptr);
    EXPECT_THAT(Out(), HasSubstr("\nReindexing cloudstat_cache to reporting_cache :\n"
                                 "\nCreated new index reporting_cache\n"));  // present already
    // Two and not more: documents that were copied before the failure are not added a second time.
    EXPECT_EQ(engine_.DocCount("reporting_cache"), 2);
    EXPECT_EQ(engine_.Mapping("reporting_cache"), kWantCache);
    EXPECT_EQ(engine_.Mapping("reporting_fileinfo"), kWantFileinfo);
    EXPECT_EQ(engine_.Mapping("reporting_jobinfo"), kWantJobinfo);
    EXPECT_THAT(engine_.Indices(),
                ElementsAre("reporting_cache", "reporting_fileinfo", "reporting_jobinfo"));
    EXPECT_EQ(world_.events.back(), kMarkerEvent);
  }
}

// Every document of the source is in the destination already: each one is
// a version conflict, none is created, and the copy is whole. The progress
// share counts only created, updated and deleted documents.
TEST_F(UpdateTest, ADestinationHoldingEveryDocumentCompletes) {
  engine_.AddIndex("cloudstat_cache", "{}", 3);
  engine_.AddIndex("reporting_cache", "{}", 3);
  AddObsolete();

  ASSERT_EQ(Run(), nullptr);

  EXPECT_THAT(Out(), StartsWith("\nReindexing cloudstat_cache to reporting_cache :\n"
                                "\nCreated new index reporting_cache\n"
                                "\rCompleted 0.00%...\rCompleted 0.00%...\n"
                                "\nReindexing cloudstat_fileinfo to reporting_fileinfo :\n"));
  // The source is deleted although the last share printed was 0.00%, so that figure must not be
  // used to decide whether a copy is complete.
  EXPECT_FALSE(engine_.HasIndex("cloudstat_cache"));
  EXPECT_EQ(engine_.DocCount("reporting_cache"), 3);
  EXPECT_EQ(world_.events.back(), kMarkerEvent);
}

// No index exists at all, so no copy starts and deleting the obsolete ones finds nothing. Both
// count as done, and the run still reaches the marker. The texts run together because these
// messages end no line.
TEST_F(UpdateTest, ObsoleteIndicesAlreadyGoneStillRecordTheMediaVolume) {
  ASSERT_EQ(Run(), nullptr);
  EXPECT_EQ(Out(),
            "\nReindexing cloudstat_cache to reporting_cache :\n"
            "Index cloudstat_cache Not Found, Reindexing not necessary"
            "\nReindexing cloudstat_fileinfo to reporting_fileinfo :\n"
            "Index cloudstat_fileinfo Not Found, Reindexing not necessary"
            "\nReindexing cloudstat_jobinfo to reporting_jobinfo :\n"
            "Index cloudstat_jobinfo Not Found, Reindexing not necessary"
            "Deleting old insights indices"
            "Old insight indices not found, they should have already been deleted");
  EXPECT_THAT(world_.events, ElementsAre("InitKeys /keys/", "InitVYRKeys", "SetConfigParam rsa=",
                                         "GetDefaultScanInfo", "CreateTopic InsightsEvents",
                                         "InitES", "GetServerName",
                                         "SetMediaVolume /vyr/conf srv1", kMarkerEvent));
}

// Each case breaks one step and checks three things: the error returned, the text printed and the
// last call made. The last call shows that no later step ran, and the marker must stay missing so
// that the next run starts over.
TEST_F(UpdateTest, EachStepsFailureEndsTheActionWithItsText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> fail;
    int es_init_failures;
    std::string server_name;
    std::string out_suffix;  // the whole output ends with it
    std::string err;
    std::string last_event;
  };
  // The output of the steps before the late failures, from the third missing source on. Cases with
  // this text got through the copies and the deletion.
  const std::string tail =
      "Index cloudstat_jobinfo Not Found, Reindexing not necessary"
      "Deleting old insights indicesOld insight indices not found, they should have already "
      "been deleted";
  const Case cases[] = {
      {"keys", {{"InitKeys", "no keys"}}, 0, "srv1",
       "Failed to read certificates for initializing VYR encryption keys.\n", "no keys",
       "InitKeys /keys/"},
      {"product key", {{"InitVYRKeys", "no wrap"}}, 0, "srv1",
       "Verify: Failed to initialize VYR encryption keys using certificates.\n", "no wrap",
       "InitVYRKeys"},
      {"rsa", {{"SetConfigParam", "store down"}}, 0, "srv1", "", "store down",
       "SetConfigParam rsa="},
      {"topic", {{"CreateTopic", "no broker"}}, 0, "srv1",
       "Failed to create InsightsEvents topic in kafka\n", "no broker",
       "CreateTopic InsightsEvents"},
      {"search engine", {}, 3, "srv1", "ElasticSearch Initialization failed\n", "es down",
       "InitES"},
      {"media volume", {{"SetMediaVolume", "bad version"}}, 0, "srv1",
       tail + "\nFailed to update configuration path in Zookeeper. : bad version\n",
       "bad version", "SetMediaVolume /vyr/conf srv1"},
      {"no server name", {}, 0, "", tail + "Failed to read Lorvane server information.\n",
       "failed to read Lorvane server information", "GetServerName"},
      {"marker", {{"SetDefaultScanInfo", "write failed"}}, 0, "srv1",
       tail + "Failed to set default scanner info.\n", "write failed", kMarkerEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World drops the failures of the case before. The engine needs no reset, since these
    // runs add no index to it.
    world_ = World{};
    world_.fail = c.fail;
    world_.es_init_failures = c.es_init_failures;
    world_.server_name = c.server_name;
    sleeps_.clear();
    EXPECT_EQ(ErrorText(Run()), c.err);
    const std::string out = Out();
    // An empty suffix needs its own branch, because EndsWith("") accepts any output. The "rsa"
    // case uses it: that failure prints nothing.
    if (c.out_suffix.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, EndsWith(c.out_suffix));
      // A suffix without "Index" belongs to a step before the copies, where nothing else has been
      // printed yet, so the whole output must equal it. For the later steps the end of the output
      // is enough.
      if (c.out_suffix.find("Index") == std::string::npos) {
        EXPECT_EQ(out, c.out_suffix);
      }
    }
    EXPECT_EQ(world_.events.back(), c.last_event);
    EXPECT_EQ(world_.marker_exists, false);
  }
}

// A pause follows each failed try, the last one included, so three failures give three pauses of 3
// s. With two failures the third try succeeds after two pauses. The count of 3 covers the second
// run alone, because the events are cleared before it.
TEST_F(UpdateTest, TheSearchEngineSetUpIsTriedThreeTimes) {
  world_.es_init_failures = 3;
  EXPECT_EQ(ErrorText(Run()), "es down");
  EXPECT_THAT(sleeps_, ElementsAre(3s, 3s, 3s));

  sleeps_.clear();
  world_.es_init_failures = 2;
  EXPECT_EQ(Run(), nullptr);
  EXPECT_THAT(sleeps_, ElementsAre(3s, 3s));
  EXPECT_EQ(std::count(world_.events.begin(), world_.events.end(), "InitES"), 3);
}

TEST_F(UpdateTest, NoServerNameIsAskedTwice) {
  world_.server_name = "";
  EXPECT_EQ(ErrorText(Run()), "failed to read Lorvane server information");
  EXPECT_EQ(std::count(world_.events.begin(), world_.events.end(), "GetServerName"), 2);
}

// The fault path "/status_summary" also catches the request for the whole list, which starts with
// it. Unlike a missing index, a status 500 ends the action: the media volume and the marker are
// not written, and the status can still be read from the returned error.
TEST_F(UpdateTest, ObsoleteDeletionFailingOtherwiseEndsTheAction) {
  engine_.AddFault(Fault{"DELETE", "/status_summary", 500, R"({"error":"boom"})", 1});
  error err = Run();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(es::StatusCodeOf(err), 500);
  EXPECT_THAT(Out(), EndsWith("Deleting old insights indices"
                              "\nEncountered an error while deleting old insights indices : " +
                              ErrorText(err) + "\n"));
  EXPECT_EQ(world_.events.back(), "InitES");
}

// The storage server of a cluster: resource R1 (pool P1) with volume V9
// (no mount-table line) and V1 on /mnt/v1.
ClusterQuestions OneResource() {
  // The questions form a chain: resource R1 leads to pool P1, the pool to its volumes, and a
  // volume to its mount path. V9 comes first in the list, so a search has to get past its error
  // before it reaches V1.
  ClusterQuestions q;
  q.GetResourcesToRegister = [](std::vector<vfs::ResourceData>& list, bool) {
    list.push_back({"R1", "cn=R1,o=x", "res1"});
    return 0;
  };
  q.GetPoolNameFromResourceName = [](std::string_view cn) {
    return cn == "R1" ? std::string("P1") : std::string();
  };
  q.GetVolumeList = [](std::string_view pool) {
    return pool == "P1" ? std::vector<std::string>{"V9", "V1"} : std::vector<std::string>{};
  };
  q.GetMountPathFromVolumeName = [](std::string_view volume) -> Result<std::string> {
    if (volume == "V1") return std::string("/mnt/v1");
    return NewError("\"" + std::string(volume) + "\" is not a valid QAK volume");
  };
  return q;
}

// A prefix under /mnt/v1 belongs to R1, so R1 is recorded as the server; otherwise it is srv1. In
// the first case V9 fails before V1 matches, and its error is not printed. The recorded path loses
// its final slash, while "/" alone stays as it is.
TEST_F(UpdateTest, AClusteredServerIsNamedByTheResourceHoldingThePath) {
  const std::string tail =
      "Deleting old insights indicesOld insight indices not found, they should have already "
      "been deleted";
  struct Case {
    const char* prefix;
    bool is_cluster;
    std::string out_suffix;
    std::string media;
  };
  const Case cases[] = {
      // The resource whose volume holds the path names the server.
      {"/mnt/v1/vyr/", true, tail + "Getting server name for server as a cluster res\n",
       "SetMediaVolume /mnt/v1/vyr R1"},
      // A path on no volume: the unmounted volume's failure, then the
      // directory service's name.
      {"/srv/vyr", true,
       tail + "Getting server name for server as a cluster res\n"
              "Error while getting the server name: \"V9\" is not a valid QAK volume",
       "SetMediaVolume /srv/vyr srv1"},
      // The root is never looked up in the cluster.
      {"/", true, tail, "SetMediaVolume / srv1"},
      {"/mnt/v1/vyr", false, tail, "SetMediaVolume /mnt/v1/vyr srv1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    world_ = World{};
    world_.is_cluster = c.is_cluster;
    world_.cluster = OneResource();
    ASSERT_EQ(Run(c.prefix), nullptr);
    EXPECT_THAT(Out(), EndsWith(c.out_suffix));
    ASSERT_GE(world_.events.size(), 2u);
    // The marker write comes last, so the media volume is the event just before it. The size check
    // above keeps this index from wrapping round.
    EXPECT_EQ(world_.events[world_.events.size() - 2], c.media);
    EXPECT_EQ(world_.events.back(), kMarkerEvent);
  }
}

// ---- one pair ----

TEST_F(UpdateTest, ReindexTexts) {
  // The returned error is not fixed by the table: the test puts its text between want_prefix and
  // want_suffix, which proves that the printed and the returned error are the same. source_kept is
  // false only where the copy and the deletion both succeeded.
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool dest_exists;
    std::string want_prefix;  // before the client's error text
    std::string want_suffix;  // after it
    bool ok;
    bool source_kept;
  };
  const std::string head = "\nReindexing src to dst :\n";
  const Case cases[] = {
      {"done, destination present", std::nullopt, true,
       head + "\nCreated new index dst\n\rCompleted 0.00%...\rCompleted 100.00%...\n", "", true,
       false},
      {"test fails", Fault{"HEAD", "/src", 500, "", 1}, false,
       head + "Failed to check if index src exists: ", "", false, true},
      {"creation fails", Fault{"PUT", "/dst", 400, R"({"error":{"type":"x"}})", 1}, false,
       head + "\nEncountered an error while creating  new index dst : ", "\n", false, true},
      {"start refused", Fault{"POST", "/_reindex", 500, "", 1}, false,
       head + "\nCreated new index dst\n\nEncountered an error while reindexing src to dst : ",
       "\n\n", false, true},
      {"source deletion fails", Fault{"DELETE", "/src", 500, "", 1}, false,
       head + "\nCreated new index dst\n\rCompleted 0.00%...\rCompleted 100.00%..."
              "\nEncountered an error while deleting old index src : ",
       "\n\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This engine hides the fixture's one of the same name, so indices and faults do not carry
    // over from case to case.
    FakeSearchEngine engine;
    engine.SetPollsUntilDone(2);
    engine.AddIndex("src", "{}", 1);
    if (c.dest_exists) engine.AddIndex("dst", "{\"old\":1}");
    if (c.fault) engine.AddFault(*c.fault);
    es::internal::ResetForTesting();
    // reindex() is called without the action, so nothing runs InitES. The default client is
    // pointed at this case's engine by hand, after the reset that clears the one before.
    es::Default().Config = {engine.HostPort(), false};
    std::FILE* out = std::tmpfile();
    Deps deps = MakeDeps();
    deps.out = out;
    error err = reindex("src", "dst", "{\"m\":1}", deps);
    const std::string text = ReadAll(out);
    std::fclose(out);
    if (c.ok) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(text, c.want_prefix);
      // The run asked for {"m":1}, so finding {"old":1} shows that the mapping is not applied to
      // an index that is already there, even though the output says it was created.
      EXPECT_EQ(engine.Mapping("dst"), "{\"old\":1}");  // an existing index is kept as it is
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(text, c.want_prefix + ErrorText(err) + c.want_suffix);
    }
    // The source may go only after a complete copy. In the last case the copy completed but the
    // deletion was refused, so the source is still there and the action reports an error.
    EXPECT_EQ(engine.HasIndex("src"), c.source_kept);
  }
}

}  // namespace
}  // namespace vyr::vyrmigrate
