// The migration tool's client of the search engine (an Elasticsearch
// cluster reached over its REST interface).
//
// One package-wide client state (Default()) lives for the whole process.
// Init fills its settings from the store's "esuri"/"essecuremode" (each
// read tried three times, 60 s apart, through base::Sleep), or from the
// environment's ES_URI/ES_SECURE_MODE when the store holds no address, and
// builds the HTTP client once. Every request goes through Exec, which first
// makes sure a live host is chosen: the address list is probed in order
// (HEAD, status exactly 200) unless a request or probe succeeded less than
// 60 s before (base::Now), in which case the last verdict stands.
//
// A copy (ReindexandSendProgress) runs as a task of the search engine; a
// poller thread asks for its state at each tick, hands each progress
// record to the caller through a queue of room one, and puts at most one
// error on the error queue. A copy counts as done only when the task's
// reply says "completed" and carries a "response" without failures and
// without a cancellation; otherwise the error queue gets the task id and
// the first reason. When the poller stops it closes the error queue first,
// then the progress queue. A copy that cannot start (refused, unreadable
// reply, a task id that is not one "node:number" path segment) leaves one
// error on the error queue and both queues open, and no poller runs.
//
// Thread-safety: the state's locks let the caller's thread and one poller
// share it; in the tool they never send at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/error.h"
#include "shared/base/format.h"
#include "shared/base/http.h"
#include "shared/productfiles/paths.h"

namespace vyr::es {

class ElasticSearch;

// The settings of the client.
struct ESConfig {
  std::string URIs;  // comma-separated host:port entries
  bool IsSecure = true;
};

// The address under construction: scheme, chosen host, path (without its
// leading "/") and query (key, value pairs, form-encoded when written out).
struct ESURI {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Query;
};

// One kind of request.
class ESRequest {
 public:
  virtual ~ESRequest() = default;
  virtual std::string Body() const = 0;
  virtual std::string Method() const = 0;
  // Writes the path (and for some kinds the query) into es.URI; the
  // caller holds es.pathMu.
  virtual void SetURIPath(ElasticSearch& es) const = 0;
};

struct ESIndexExistsRequest : ESRequest {
  std::string Index;
  explicit ESIndexExistsRequest(std::string index = "") : Index(std::move(index)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "HEAD"; }
  void SetURIPath(ElasticSearch& es) const override;
};

struct ESIndexCreateRequest : ESRequest {
  std::string Index, Mapping;
  ESIndexCreateRequest(std::string index = "", std::string mapping = "")
      : Index(std::move(index)), Mapping(std::move(mapping)) {}
  std::string Body() const override { return Mapping; }
  std::string Method() const override { return "PUT"; }
  void SetURIPath(ElasticSearch& es) const override;
};

// `Index` may be a comma-separated list with wildcards.
struct ESIndexDeleteRequest : ESRequest {
  std::string Index;
  explicit ESIndexDeleteRequest(std::string index = "") : Index(std::move(index)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "DELETE"; }
  void SetURIPath(ElasticSearch& es) const override;
};

struct ESDeleteRequest : ESRequest {
  std::string Index, DocType, ID;
  ESDeleteRequest(std::string index = "", std::string doc_type = "", std::string id = "")
      : Index(std::move(index)), DocType(std::move(doc_type)), ID(std::move(id)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "DELETE"; }
  void SetURIPath(ElasticSearch& es) const override;
  // This deletion as one line of a "_bulk" request, names unescaped.
  std::string Bulk() const;
};

struct ESReindexRequest : ESRequest {
  std::string Source, Dest;
  bool ProceedOnConflicts = false;
  bool CreateNewOnly = false;
  bool RunAsync = false;
  // {"conflicts":"proceed","source":{"index":..},"dest":{"index":..,"op_type":"create"}}
  // without blanks; the first key and "op_type" only when switched on.
  std::string Body() const override;
  std::string Method() const override { return "POST"; }
  void SetURIPath(ElasticSearch& es) const override;
};

struct ESTaskGetRequest : ESRequest {
  std::string ID, Filterpath;
  ESTaskGetRequest(std::string id = "", std::string filter_path = "")
      : ID(std::move(id)), Filterpath(std::move(filter_path)) {}
  std::string Body() const override { return ""; }
  std::string Method() const override { return "GET"; }
  void SetURIPath(ElasticSearch& es) const override;
};

// Reply records.
struct Task {
  std::string ID;  // "task"
};

struct ESReindexResponse {
  double Total = 0, Updated = 0, Created = 0, Deleted = 0;
  friend bool operator==(const ESReindexResponse&, const ESReindexResponse&) = default;
};

struct TaskResponse {
  bool Completed = false;
  ESReindexResponse Response;
};

struct ESRootCause {
  std::string Type, Reason;
  base::Fields FormatFields() const { return {{"Type", Type}, {"Reason", Reason}}; }
};

struct ESError {
  std::vector<ESRootCause> RootCause;
  std::string Type, Reason;
  base::Fields FormatFields() const {
    return {{"RootCause", RootCause}, {"Type", Type}, {"Reason", Reason}};
  }
};

struct ESShards {
  int64_t Total = 0, Successful = 0, Failed = 0;
};

struct InternalResponse {
  std::string Index, DocType, ID;
  int64_t Version = 0;
  std::string Result;
  int64_t Status = 0;
  ESShards Shards;
};

struct MaybeInternalResponse {
  std::optional<InternalResponse> Internal;  // any of its keys at the top level
  std::optional<ESError> Error;              // "error"
};

// A reply whose status lies outside 200..299.
class UnsuccessfulStatusCodeError : public ErrorValue {
 public:
  explicit UnsuccessfulStatusCodeError(int code) : code_(code) {}
  int Code() const { return code_; }
  // "Request to elastic search failed with status: <reason phrase> and code: <code> "
  std::string Error() const override;

 private:
  int code_;
};

// The code of an UnsuccessfulStatusCodeError, or nothing for any other error.
std::optional<int> StatusCodeOf(const error& err);

// The standard reason phrase of an HTTP status code; empty when it has none.
std::string StatusText(int code);

// Path helpers: parts joined with single "/", empty and "." elements
// dropped, ".." taking back the element before it.
std::string JoinClean(const std::vector<std::string>& parts);
// The path with every byte but letters, digits, "-._~" and "$&+,/:;=@"
// percent-encoded.
std::string EscapePath(const std::string& path);
// "k=v&k2=v2" with keys in byte order, form-encoded (blank as "+").
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query);

// Whether `id` is a task id of one path segment: "<node>:<number>", the
// node of letters, digits, "-" and "_", the number of digits.
bool ValidTaskID(const std::string& id);

// The two queues of one copy.
struct ReindexProgress {
  std::shared_ptr<base::Chan<ESReindexResponse>> progress;
  std::shared_ptr<base::Chan<error>> errors;
};

class ElasticSearch {
 public:
  std::shared_ptr<const base::HttpClient> Client;  // null until initClient completes
  ESConfig Config;
  ESURI URI;
  std::mutex timeMu;
  std::mutex pathMu;
  std::chrono::system_clock::time_point LastSuccessfulReq{};  // guarded by timeMu
  error IsHealthy;                                            // guarded by timeMu
  // Where initClient looks for the TLS files after certs/ under the working
  // directory (with its final "/").
  std::string ProductDir = productfiles::kProductDir;

  error initClient();
  error SetESURIHost();
  Result<std::string> Exec(const ESRequest& request);
  error Send(const ESRequest& request);
  error CheckAndCreateIndex(const std::string& index, const std::string& mapping);
  error CheckAndDeleteIndex(const std::string& index);
  ReindexProgress ReindexandSendProgress(ESReindexRequest request,
                                         std::chrono::nanoseconds interval);

 private:
  void Poll(std::string task_id, std::chrono::nanoseconds interval, ReindexProgress queues);
};

// The package-wide client state.
ElasticSearch& Default();

// Reads the settings into Default() and sets up its client.
error Init();

// A store parameter read, tried up to three times with 60 s sleeps.
Result<std::string> GetConfigParamWithRetry(const std::string& name);

// False only when the file system reports that `path` does not exist.
bool doesFileExists(const std::string& path);

// Decoders of replies (exposed for the fuzz target and tests).
Result<Task> DecodeTask(const std::string& body);
// Updates `record` with the keys present in `body`; a key missing leaves
// the earlier value.
error DecodeTaskResponse(const std::string& body, TaskResponse& record);
Result<MaybeInternalResponse> DecodeMaybeInternalResponse(const std::string& body);
// Null when the task reply of a completed copy shows a whole copy: a
// "response" without "failures", not "canceled", not "timed_out", and
// created + updated + deleted + version_conflicts + noops reaching "total"
// (a document the destination held already is a version conflict); else
// the first reason why not (for a short copy, the documents handled and
// the total).
std::optional<std::string> CopyFailure(const std::string& body);

namespace internal {
using ParamReader = std::function<Result<std::string>(const std::string&)>;
// Replaces the store read (the default is vzk::GetConfigParam); an empty
// function puts the default back.
void SetParamReaderForTesting(ParamReader reader);
// Puts Default() back to its empty start (no copy may be running).
void ResetForTesting();
}  // namespace internal

}  // namespace vyr::es
