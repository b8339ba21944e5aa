/*
 * Moves a server's stored state to the new release in one ordered run. UpdateCoreServices loads
 * the keys under the key lock, creates the topic, has reindex copy three search indices into newly
 * mapped ones, deletes the obsolete indices, and records the configuration path with its server.
 * It reaches the services through Deps, whose empty functions are filled with the real ones first.
 * A run that stops on an error leaves the default scanner settings unwritten, so the next run goes
 * through the steps again; reindex allows for that by accepting a source that is already gone.
 */
#include "tools/vyrmigrate/update.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "microservices/common/crypt/key_files.h"
#include "microservices/common/crypt/product_key.h"
#include "shared/base/clock.h"
#include "shared/base/format.h"
#include "shared/mq/mq.h"
#include "shared/vzk/vzk.h"
#include "tools/vyrmigrate/key_lock.h"

namespace vyr::vyrmigrate {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// How often the copy's two queues are looked at while neither has anything.
constexpr auto kQueueTick = 1ms;
// Counts attempts, not retries. The delay follows each failed attempt, the last one included, so a
// search server that never comes up costs 9 s of waiting on top of the attempts.
constexpr int kESInitAttempts = 3;
constexpr auto kESInitRetryDelay = 3s;

Json Prop(const char* type) { return Json{{"type", type}}; }

// The result already has its outer "properties" key, as a nested object field needs it. Mapping
// adds that key itself, which is why JobinfoMapping takes the inner member out before passing it
// on.
Json Object(std::initializer_list<std::pair<const char*, const char*>> props) {
  Json properties = Json::object();
  for (const auto& [name, type] : props) properties[name] = Prop(type);
  return Json{{"properties", properties}};
}

// {"mappings":{<doc_type>:{"properties":...}}}, after `settings` when given.
std::string Mapping(const char* doc_type, Json properties, Json settings = nullptr) {
  Json doc;
  // Json is ordered_json and prints members in the order they were added, so this has to come
  // before "mappings".
  if (!settings.is_null()) doc["settings"] = std::move(settings);
  doc["mappings"] = Json{{doc_type, Json{{"properties", std::move(properties)}}}};
  return doc.dump();
}

void Line(std::FILE* out, const std::string& text) { base::Fprintf(out, "%s\n", text); }

// "12h0m0s", "1m30s", "45s", "20ms".
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Zero and anything below one second is given in milliseconds. From one second up the fraction
  // is dropped, so 1500 ms reads "1s". Minutes and seconds are what the larger unit leaves: 3690 s
  // gives h=1, m=1, sec=30 and reads "1h1m30s".
  if (d < 1s) return base::Sprintf("%dms", duration_cast<milliseconds>(d).count());
  const auto h = duration_cast<hours>(d).count();
  const auto m = duration_cast<minutes>(d).count() % 60;
  const auto sec = duration_cast<seconds>(d).count() % 60;
  if (h > 0) return base::Sprintf("%dh%dm%ds", h, m, sec);
  if (m > 0) return base::Sprintf("%dm%ds", m, sec);
  return base::Sprintf("%ds", sec);
}

}  // namespace

const std::string& CacheMapping() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference. The language makes this first initialization safe across threads.
  static const std::string mapping = [] {
    Json props = Json::object();
    props["Type"] = Prop("keyword");
    props["AccessCount"] = Prop("long");
    props["ChunkInfo"] = Object({{"chunkid", "keyword"},
                                 {"objectid", "keyword"},
                                 {"targetid", "keyword"},
                                 {"targetname", "keyword"},
                                 {"bucketname", "keyword"},
                                 {"size", "long"},
                                 {"usecount", "long"},
                                 {"isupload", "boolean"},
                                 {"timestamp", "text"}});
    props["FullPath"] = Prop("keyword");
    return Mapping("_doc", std::move(props));
  }();
  return mapping;
}

const std::string& FileinfoMapping() {
  static const std::string mapping = [] {
    Json props = Json::object();
    props["fileid"] = Prop("keyword");
    props["chunkids"] = Object({{"chunkid", "keyword"}, {"offset", "long"}});
    props["targetid"] = Prop("long");
    props["targetname"] = Prop("keyword");
    props["bucketname"] = Prop("keyword");
    props["tierid"] = Prop("long");
    props["agentname"] = Prop("keyword");
    props["vol_name"] = Prop("keyword");
    props["job_id"] = Prop("long");
    props["down_job_id"] = Prop("long");
    props["jobstarttime"] = Prop("keyword");
    props["jobendtime"] = Prop("keyword");
    props["size"] = Prop("long");
    // With this format a number is read as seconds since the epoch; Elasticsearch's default date
    // format would take it for milliseconds.
    props["uptimestamp"] = Json{{"type", "date"}, {"format", "epoch_second"}};
    props["downtimestamp"] = Json{{"type", "date"}, {"format", "epoch_second"}};
    // The normalizer has to be defined under this same name in the settings below, or
    // Elasticsearch refuses the mapping. It lowercases the whole value for indexing, so "/Data/A"
    // and "/data/a" become the same term.
    props["fullpath"] =
        Json{{"type", "keyword"}, {"doc_values", true}, {"normalizer", "lowercase_normalizer"}};
    props["isdelete"] = Prop("boolean");
    props["candisplay"] = Prop("boolean");
    props["up_progress"] = Prop("boolean");
    // A braced list of pairs that start with a string turns into a JSON object. The members that
    // have to be arrays are therefore spelled out with Json::array.
    Json normalizer = {{"type", "custom"},
                       {"char_filter", Json::array()},
                       {"filter", Json::array({"lowercase"})}};
    Json settings = {{"analysis", {{"normalizer", {{"lowercase_normalizer", normalizer}}}}}};
    return Mapping("file", std::move(props), std::move(settings));
  }();
  return mapping;
}

const std::string& JobinfoMapping() {
  static const std::string mapping = [] {
    return Mapping("job", Object({{"ID", "long"},
                                  {"Instance", "long"},
                                  {"ClTierID", "keyword"},
                                  {"StartTime", "text"},
                                  {"EndTime", "text"},
                                  {"Status", "text"},
                                  {"ErrorDetails", "text"},
                                  {"TriggerSource", "text"},
                                  {"FilesMigrated", "long"},
                                  {"DataSize", "long"},
                                  {"LastUpdateTime", "text"}})["properties"]);
  }();
  return mapping;
}

// Describes a scanner with neither incremental scans nor a schedule. Fields not named here keep
// what default construction gives them.
vzk::AgtScanInfo DefaultScanInfo() {
  vzk::AgtScanInfo info;
  info.Version = 1;
  info.IncrementalScan = "no";
  info.Schedule.Type = schedule::kFrequencyNone;
  return info;
}

// Only binds the functions; no service is contacted until one of them is called. Members not set
// here, such as ES, which is tested for null where it is used, keep the values Deps gives them.
Deps DefaultDeps() {
  Deps deps;
  deps.InitKeys = [](const std::string& dir) { return crypt::InitKeys(dir); };
  deps.InitVYRKeys = [] { return crypt::InitVYRKeys(); };
  deps.SetConfigParam = [](const std::string& name, const std::string& value) {
    return vzk::SetConfigParam(name, value);
  };
  deps.GetDefaultScanInfo = [] { return vzk::GetDefaultScanInfo(); };
  deps.SetDefaultScanInfo = [](const vzk::AgtScanInfo& info) {
    return vzk::SetDefaultScanInfo(info);
  };
  deps.SetMediaVolume = [](const std::string& path, const std::string& server) {
    return vzk::SetMediaVolume(path, server);
  };
  deps.CreateTopic = [](const std::string& topic) { return mq::CreateTopic(topic); };
  deps.InitES = [] { return es::Init(); };
  deps.Cluster = DefaultClusterQuestions();
  deps.Sleep = [](std::chrono::nanoseconds d) { base::Sleep(d); };
  return deps;
}

namespace {

// `deps` with every function it leaves empty taken from DefaultDeps().
Deps Completed(const Deps& deps) {
  Deps d = deps;
  // Each function is looked at separately, so a caller may supply a few and get the real ones for
  // the rest. A function added to Deps has to be added both to this test and to the fills below,
  // or it can reach UpdateCoreServices empty.
  const bool missing = !d.InitKeys || !d.InitVYRKeys || !d.SetConfigParam ||
                       !d.GetDefaultScanInfo || !d.SetDefaultScanInfo || !d.SetMediaVolume ||
                       !d.CreateTopic || !d.InitES || !d.Sleep || !d.Cluster.IsCluster ||
                       !d.Cluster.GetServerName || !d.Cluster.GetResourcesToRegister ||
                       !d.Cluster.GetPoolNameFromResourceName || !d.Cluster.GetVolumeList ||
                       !d.Cluster.GetMountPathFromVolumeName;
  if (!missing) return d;
  const Deps real = DefaultDeps();
  auto fill = [](auto& f, const auto& g) {
    if (!f) f = g;
  };
  fill(d.InitKeys, real.InitKeys);
  fill(d.InitVYRKeys, real.InitVYRKeys);
  fill(d.SetConfigParam, real.SetConfigParam);
  fill(d.GetDefaultScanInfo, real.GetDefaultScanInfo);
  fill(d.SetDefaultScanInfo, real.SetDefaultScanInfo);
  fill(d.SetMediaVolume, real.SetMediaVolume);
  fill(d.CreateTopic, real.CreateTopic);
  fill(d.InitES, real.InitES);
  fill(d.Sleep, real.Sleep);
  fill(d.Cluster.IsCluster, real.Cluster.IsCluster);
  fill(d.Cluster.GetServerName, real.Cluster.GetServerName);
  fill(d.Cluster.GetResourcesToRegister, real.Cluster.GetResourcesToRegister);
  fill(d.Cluster.GetPoolNameFromResourceName, real.Cluster.GetPoolNameFromResourceName);
  fill(d.Cluster.GetVolumeList, real.Cluster.GetVolumeList);
  fill(d.Cluster.GetMountPathFromVolumeName, real.Cluster.GetMountPathFromVolumeName);
  return d;
}

}  // namespace

namespace internal {

// The three counts are added and scaled by 100 before the division: 1 deleted, 2 updated and 47
// created out of 200 give 25.00%. A Total of zero reads as 0.00% instead of dividing by zero. The
// leading carriage return lets each record overwrite the one before it on a terminal.
std::string ProgressText(const es::ESReindexResponse& record) {
  const double share = record.Total == 0
                           ? 0.0
                           : (record.Deleted + (record.Updated + record.Created)) * 100 /
                                 record.Total;
  return base::Sprintf("\rCompleted %.2f%%...", share);
}

// Waits on the calling thread until the copy ends, printing progress meanwhile. It returns the
// error taken from the error queue, null once that queue is closed and empty, or an error of its
// own when limit has passed. progress_first only chooses which queue each round looks at first;
// the outcome is decided by the error queue either way.
error DrainCopy(const es::ReindexProgress& queues, std::FILE* out, bool progress_first,
                std::chrono::nanoseconds limit) {
  // A steady clock keeps a change of the system time from shortening or stretching the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& progress = *queues.progress;
  auto& errors = *queues.errors;
  bool progress_open = true;
  // The poller sends its last record before it puts an error or closes the
  // error queue: print what waits so the outcome reads the same whichever
  // queue was looked at first.
  auto print_waiting = [&] {
    while (auto record = progress.TryRecv()) base::Fprintf(out, "%s", ProgressText(*record));
  };
  // Returns true when it did something, which sends the loop into a new round without sleeping.
  // After the close has been handled it returns false from then on; otherwise a closed queue would
  // keep the loop busy and, with progress_first, never let it reach the error queue.
  auto take_progress = [&] {
    if (!progress_open) return false;
    if (auto record = progress.TryRecv()) {
      base::Fprintf(out, "%s", ProgressText(*record));
      return true;
    }
    if (progress.Closed()) {
      // A record can arrive between the empty look above and the close, so the queue is emptied
      // once more before it is given up.
      print_waiting();
      progress_open = false;  // from now on only the error queue counts
      return true;
    }
    return false;
  };
  // An error put before the error queue closed is still found after it:
  // the queue is seen closed before it is looked into, so a close that
  // comes in between cannot hide an error that was put just before it.
  auto take_error = [&](bool& done) -> error {
    const bool closed = errors.Closed();
    auto got = errors.TryRecv();
    // got says whether an item was there, *got whether that item is an error. A null item is taken
    // off the queue without ending the wait.
    if (got && *got) {
      print_waiting();
      done = true;
      return *got;
    }
    // Closed with nothing left in it means the copy ended without an error; done is what tells
    // this null from "nothing yet".
    if (!got && closed) {
      print_waiting();
      done = true;
    }
    return nullptr;
  };
  for (;;) {
    if (progress_first && take_progress()) continue;
    bool done = false;
    // The condition is done, not err, so a finished copy returns here with null as well.
    if (error err = take_error(done); done) return err;
    if (!progress_first && take_progress()) continue;
    // Checked after both queues, so an outcome that is already waiting when the time runs out is
    // still taken.
    if (std::chrono::steady_clock::now() >= deadline) {
      return NewError("the copy did not complete within " + DurationText(limit));
    }
    std::this_thread::sleep_for(kQueueTick);
  }
}

}  // namespace internal

// Copies source into destination and then deletes source. Null means either that this was done or
// that source was not there, as after an earlier finished copy. From deps it uses only out, ES,
// poll_interval and copy_limit, so it works without the functions being filled in.
error reindex(const std::string& source, const std::string& destination,
              const std::string& mapping, const Deps& deps) {
  std::FILE* out = deps.out;
  es::ElasticSearch& client = deps.ES != nullptr ? *deps.ES : es::Default();
  base::Fprintf(out, "\nReindexing %s to %s :\n", source, destination);

  auto exists = client.Exec(es::ESIndexExistsRequest(source));
  if (!exists.ok()) {
    // Only a 404 proves that the index is absent. If a refused connection counted as well, the run
    // could go on and finish with the old data never copied.
    if (es::StatusCodeOf(exists.err) == 404) {
      base::Fprintf(out, "Index %s Not Found, Reindexing not necessary", source);
      return nullptr;
    }
    base::Fprintf(out, "Failed to check if index %s exists: %v", source, exists.err);
    return exists.err;
  }
  // Has to come before the copy, because Elasticsearch by default creates a missing destination
  // itself with guessed field types, and fullpath would lose its normalizer. An empty mapping
  // leaves the creation out.
  if (!mapping.empty()) {
    if (error err = client.CheckAndCreateIndex(destination, mapping)) {
      base::Fprintf(out, "\nEncountered an error while creating  new index %s : %v\n", destination,
                    err);
      return err;
    }
    base::Fprintf(out, "\nCreated new index %s\n", destination);
  }

  es::ESReindexRequest request;
  request.Source = source;
  request.Dest = destination;
  auto queues = client.ReindexandSendProgress(request, deps.poll_interval);
  // The lambda brings each outcome of the copy and the delete back to one place, so the newline
  // after it ends the progress line on success and failure alike.
  error result = [&]() -> error {
    if (error err = internal::DrainCopy(queues, out, true, deps.copy_limit)) {
      // The source stays: its copy is not known to be whole.
      base::Fprintf(out, "\nEncountered an error while reindexing %s to %s : %v\n", source,
                    destination, err);
      return err;
    }
    // Reached only when DrainCopy returned null. If the delete fails, source is still there and
    // the next run copies it again.
    if (error err = client.Send(es::ESIndexDeleteRequest(source))) {
      base::Fprintf(out, "\nEncountered an error while deleting old index %s : %v\n", source, err);
      return err;
    }
    return nullptr;
  }();
  base::Fprintf(out, "\n");
  return result;
}

error UpdateCoreServices(const std::string& zk_uri, const std::string& prefix_path,
                         const Deps& given) {
  // The copy leaves the caller's Deps untouched and lets the steps below call its functions
  // without testing for empty ones.
  const Deps deps = Completed(given);
  std::FILE* out = deps.out;
  (void)::setenv("ZK_URI", zk_uri.c_str(), 1);

  {
    // The pair and the product key as a "--standalone" run leaves them,
    // never half-way through its changes.
    const Result<base::FileLock> lock = LockKeys(deps.keys_lock);
    // The lock lives until the closing brace, so it covers both key loads and the clearing of
    // "rsa" but is not held during the long index copies.
    if (!lock.ok()) {
      Line(out, "Failed to read certificates for initializing VYR encryption keys.");
      return lock.err;
    }
    if (error err = deps.InitKeys(deps.keys_dir)) {
      Line(out, "Failed to read certificates for initializing VYR encryption keys.");
      return err;
    }
    if (error err = deps.InitVYRKeys()) {
      Line(out, "Verify: Failed to initialize VYR encryption keys using certificates.");
      return err;
    }
    // This comes before the check for an earlier finished run, so "rsa" is cleared even when the
    // rest of the update is skipped.
    if (error err = deps.SetConfigParam("rsa", "")) return err;
  }

  // The default scanner settings are written last: finding them means an
  // earlier run finished.
  {
    vzk::ScanInfoRead read = deps.GetDefaultScanInfo();
    if (read.exists) {
      Line(out, "Update: Zookeeper is already updated. Skipping. ");
      // The run ends here with the read's own error, null or not.
      return read.err;
    }
  }

  if (error err = deps.CreateTopic(kInsightsTopic)) {
    base::Fprintf(out, "Failed to create %s topic in kafka\n", kInsightsTopic);
    return err;
  }

  error init;
  // Leaves init null at the first success, otherwise holding the error of the last attempt.
  for (int attempt = 0; attempt < kESInitAttempts; ++attempt) {
    init = deps.InitES();
    if (!init) break;
    deps.Sleep(kESInitRetryDelay);
  }
  if (init) {
    Line(out, "ElasticSearch Initialization failed");
    return init;
  }

  struct Pair {
    const char* source;
    const char* destination;
    // A reference, so the string has to outlive the array; the mapping functions return statics,
    // which do.
    const std::string& mapping;
    const char* failure;
  };
  const Pair pairs[] = {
      {kCacheSource, kCacheDest, CacheMapping(), "Reporting_cache index creation failed\n"},
      {kFileinfoSource, kFileinfoDest, FileinfoMapping(),
       "Reporting_fileinfo index creation failed\n"},
      {kJobinfoSource, kJobinfoDest, JobinfoMapping(), "Reporting_jobinfo index creation failed\n"},
  };
  // The first failure stops the loop. Pairs already finished have lost their source, so if the
  // second one fails, the next run gets a 404 for the first, passes over it and resumes with the
  // second.
  for (const Pair& pair : pairs) {
    if (error err = reindex(pair.source, pair.destination, pair.mapping, deps)) {
      base::Fprintf(out, "%s", pair.failure);
      return err;
    }
  }

  es::ElasticSearch& client = deps.ES != nullptr ? *deps.ES : es::Default();
  base::Fprintf(out, "%s", "Deleting old insights indices");
  if (error err = client.Send(es::ESIndexDeleteRequest(kObsoleteIndices))) {
    if (es::StatusCodeOf(err) != 404) {
      base::Fprintf(out, "\nEncountered an error while deleting old insights indices : %v\n", err);
      return err;
    }
    // Gone already (an earlier run, or a server that never had them): the
    // configuration path is still to be recorded.
    base::Fprintf(out, "%s", "Old insight indices not found, they should have already been deleted");
  }

  // The trimmed form is used throughout: it is compared with "/", looked up among the mount points
  // and recorded. "/mnt/v1/" is stored as "/mnt/v1".
  const std::string path = trimPrefix(prefix_path);
  std::string server;
  // The root goes by the server's own name even in a cluster; only a longer path is searched for
  // among the resources.
  if (path == "/" || !deps.Cluster.IsCluster()) {
    server = deps.Cluster.GetServerName();
  } else {
    Line(out, "Getting server name for server as a cluster res");
    ClusterServer found = GetServerNameCluster(path, deps.Cluster);
    // Printed but not returned: an error from the search comes with an empty server name, which
    // the fallback below replaces.
    if (found.err) base::Fprintf(out, "Error while getting the server name: %v", found.err);
    server = found.server;
  }
  // Serves a search that matched nothing. After the other branch it asks the same question once
  // more, and a name that is still empty ends the run before anything is recorded.
  if (server.empty()) server = deps.Cluster.GetServerName();
  if (server.empty()) {
    Line(out, "Failed to read Lorvane server information.");
    return NewError("failed to read Lorvane server information");
  }
  if (error err = deps.SetMediaVolume(path, server)) {
    base::Fprintf(out, "\nFailed to update configuration path in Zookeeper. : %v\n", err);
    return err;
  }

  // A step that can fail must not be added after this write, because the next run would find the
  // settings and skip it.
  if (error err = deps.SetDefaultScanInfo(DefaultScanInfo())) {
    Line(out, "Failed to set default scanner info.");
    return err;
  }
  return nullptr;
}

}  // namespace vyr::vyrmigrate
