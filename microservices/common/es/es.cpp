/*
 * Sends requests to the first Elasticsearch host of a list that answers with 200, and builds
 * index, delete and reindex operations on top. Init fills the Config of the process-wide client
 * from stored parameters or the environment. Exec then checks the host through SetESURIHost, lets
 * the request write its path and query into the shared URI, and returns the reply body, which Send
 * and the reindex calls hand to the decoders. timeMu guards the time of the last success and the
 * health verdict, pathMu the URI and the Client; code that nests them takes timeMu first, and
 * neither is held during a network call.
 */
#include "microservices/common/es/es.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <thread>

#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/pem.h"
#include "shared/base/strings.h"
#include "shared/productfiles/tls_files.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/vzk.h"

namespace vyr::es {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The comparison in SetESURIHost is strict: 59 seconds after a success a request goes out without
// a probe, at exactly 60 seconds the hosts are probed again.
constexpr auto kHealthWindow = 60s;
constexpr auto kParamRetrySleep = 60s;
constexpr int kParamReads = 3;

const vlog::LogFields& InitLog() {
  static const vlog::LogFields log{vlog::kModElasticsearch, vlog::kOpInit, nullptr};
  return log;
}
const vlog::LogFields& ExecLog() {
  static const vlog::LogFields log{vlog::kModReportAggregator, vlog::kOpEsHandler, nullptr};
  return log;
}

// Guards the function object returned by Reader(), so a caller of Reader() must hold it for as
// long as it uses the reference.
std::mutex reader_mu;
internal::ParamReader& Reader() {
  static internal::ParamReader reader;
  return reader;
}

// An installed reader takes precedence; an empty one means the parameter comes from vzk. The
// function object is copied under the lock and called after the lock is released, so a slow read
// does not hold up SetParamReaderForTesting.
Result<std::string> ReadParam(const std::string& name) {
  internal::ParamReader reader;
  {
    std::lock_guard lock(reader_mu);
    reader = Reader();
  }
  if (reader) return reader(name);
  return vzk::GetConfigParam(name);
}

// An unset variable and one set to nothing both give an empty string; Init treats them alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The high four bits give the first digit and the low four the second: a slash is 0x2F, so 2 and
// 15 are looked up and the result is %2F.
void AppendPercent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 can have.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The space becomes a
// plus sign, which holds only in a query; EscapePath writes %20 for it instead.
std::string QueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// The address text: scheme "://" host, then "/" and the path when there is
// one, then "?" and the query when there is one.
std::string AddressText(const ESURI& uri) {
  std::string out = uri.Scheme + "://" + uri.Host;
  if (!uri.Path.empty()) out += "/" + EscapePath(uri.Path);
  if (!uri.Query.empty()) out += "?" + EncodeQuery(uri.Query);
  return out;
}

// A JSON value read into `out` when present and not null; a value of
// another type is a decoding failure (thrown).
template <class T>
void ReadKey(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  // A missing or null key leaves the target as it was. DecodeTaskResponse depends on this to carry
  // earlier counts forward.
  if (it == obj.end() || it->is_null()) return;
  // Any JSON number is accepted here, whole or fractional, while integer targets go through the
  // stricter branch below.
  if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) throw std::runtime_error(std::string("cannot read \"") + key + "\" as a number");
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // Only whole numbers that fit: a cast of anything else is undefined.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->template get<uint64_t>() > uint64_t(INT64_MAX))) {
      throw std::runtime_error(std::string("cannot read \"") + key + "\" as an integer");
    }
  }
  // For strings and booleans there is no check above; the library's get throws on a type mismatch,
  // so callers must run ReadKey inside a try block.
  out = it->template get<T>();
}

// The false argument makes the parser return a discarded value instead of throwing, and an empty
// body ends up there too. A bare null is let through, so callers must test is_object before
// looking up keys.
Result<json> ParseObject(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return NewError("invalid character in reply: not JSON");
  if (!j.is_object() && !j.is_null()) return NewError("json: the reply is not an object");
  return j;
}

// Prefers the reason nested under "cause", then the entry's own "reason", and falls back to the
// whole entry as JSON text so that the message is not empty.
std::string FirstReason(const json& failure) {
  if (failure.is_object()) {
    auto cause = failure.find("cause");
    if (cause != failure.end() && cause->is_object()) {
      auto reason = cause->find("reason");
      if (reason != cause->end() && reason->is_string()) return reason->get<std::string>();
    }
    auto reason = failure.find("reason");
    if (reason != failure.end() && reason->is_string()) return reason->get<std::string>();
  }
  return failure.dump();
}

}  // namespace

// ---- error values ----

std::string StatusText(int code) {
  static const std::pair<int, const char*> kTable[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kTable) {
    if (c == code) return text;
  }
  // An unlisted code, such as 299, gives an empty text; the error message then still carries the
  // number.
  return "";
}

std::string UnsuccessfulStatusCodeError::Error() const {
  return base::Sprintf("Request to elastic search failed with status: %s and code: %d ",
                       StatusText(code_), code_);
}

// Looks only at the error itself, not at a cause wrapped inside it. The index checks therefore
// have to pass the error from Exec before they wrap it with vtserr. A null error gives no code.
std::optional<int> StatusCodeOf(const error& err) {
  if (auto* e = dynamic_cast<const UnsuccessfulStatusCodeError*>(err.get())) return e->Code();
  return std::nullopt;
}

// ---- paths ----

std::string JoinClean(const std::vector<std::string>& parts) {
  // A stack of path segments: slashes inside a part separate segments just like the borders
  // between parts. For example "a/./b" and "../c" give a, b, then b is popped and c pushed, so the
  // result is "a/c", without a leading slash.
  std::vector<std::string> elems;
  for (const auto& part : parts) {
    for (auto& e : base::Split(part, '/')) {
      if (e.empty() || e == ".") continue;
      // A ".." with nothing before it to remove is kept, and so is one that follows another kept
      // "..": "../../a" comes out unchanged.
      if (e == ".." && !elems.empty() && elems.back() != "..") {
        elems.pop_back();
        continue;
      }
      elems.push_back(std::move(e));
    }
  }
  std::string out;
  for (const auto& e : elems) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

std::string EscapePath(const std::string& path) {
  // The slash is kept because the input is a whole path. The percent sign, question mark and hash
  // are not, so a question mark in a name cannot start the query, and text that is already escaped
  // gets escaped a second time.
  static const std::string kKept = "$&+,/:;=@";
  std::string out;
  for (unsigned char c : path) {
    if (Unreserved(c) || kKept.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Takes the list by value because it sorts it. The stable sort orders by key and leaves values of
// a repeated key in the order they were added. A comma is escaped: filter_path with
// "completed,response" becomes filter_path=completed%2Cresponse.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query) {
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// Accepts a non-empty node part, one colon and at least one digit. "node-1:42" passes; ":42",
// "node:" and "a/b:1" fail, and "a:b:1" fails because everything after the first colon must be
// digits.
bool ValidTaskID(const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == id.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (std::isalnum(c) == 0 && c != '-' && c != '_') return false;
  }
  for (std::size_t i = colon + 1; i < id.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(id[i])) == 0) return false;
  }
  return true;
}

// ---- request kinds ----

void ESIndexExistsRequest::SetURIPath(ElasticSearch& es) const { es.URI.Path = Index; }
void ESIndexCreateRequest::SetURIPath(ElasticSearch& es) const { es.URI.Path = Index; }
void ESIndexDeleteRequest::SetURIPath(ElasticSearch& es) const { es.URI.Path = Index; }

void ESDeleteRequest::SetURIPath(ElasticSearch& es) const {
  es.URI.Path = JoinClean({Index, DocType, ID});
}

// The closing newline belongs to the entry, since the bulk format is one JSON action per line.
std::string ESDeleteRequest::Bulk() const {
  return "{\"delete\" : { \"_index\" : \"" + Index + "\", \"_type\" : \"" + DocType +
         "\", \"_id\" : \"" + ID + "\" } }\n";
}

std::string ESReindexRequest::Body() const {
  std::string out = "{";
  if (ProceedOnConflicts) out += "\"conflicts\":\"proceed\",";
  // The "dest" object is left open here so that op_type can still go inside it; the two closing
  // braces further down end it and the whole body. With both flags, source a and dest b:
  // {"conflicts":"proceed","source":{"index":"a"},"dest":{"index":"b","op_type":"create"}}.
  out += "\"source\":{\"index\":\"" + Source + "\"},\"dest\":{\"index\":\"" + Dest + "\"";
  if (CreateNewOnly) out += ",\"op_type\":\"create\"";
  out += "}}";
  return out;
}

void ESReindexRequest::SetURIPath(ElasticSearch& es) const {
  es.URI.Path = "_reindex";
  // With this parameter Elasticsearch answers at once with a task id instead of holding the reply
  // until the copy ends. The query is appended to, not replaced; Exec empties it after each
  // address is built.
  if (RunAsync) es.URI.Query.emplace_back("wait_for_completion", "false");
}

void ESTaskGetRequest::SetURIPath(ElasticSearch& es) const {
  es.URI.Path = JoinClean({"_tasks", ID});
  if (!Filterpath.empty()) es.URI.Query.emplace_back("filter_path", Filterpath);
}

// ---- decoders ----

Result<Task> DecodeTask(const std::string& body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.err;
  try {
    Task task;
    if (j.value.is_object()) ReadKey(j.value, "task", task.ID);
    return task;
  } catch (const std::exception& e) {
    return NewError(std::string("json: ") + e.what());
  }
}

error DecodeTaskResponse(const std::string& body, TaskResponse& record) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.err;
  if (!j.value.is_object()) return nullptr;
  try {
    // Decoding goes into a copy that is stored only at the end, so a reply that fails halfway
    // leaves the caller's record untouched. Fields absent from this reply keep their previous
    // values.
    TaskResponse next = record;
    ReadKey(j.value, "completed", next.Completed);
    auto r = j.value.find("response");
    if (r != j.value.end() && !r->is_null()) {
      if (!r->is_object()) return NewError("json: \"response\" is not an object");
      ReadKey(*r, "total", next.Response.Total);
      ReadKey(*r, "updated", next.Response.Updated);
      ReadKey(*r, "created", next.Response.Created);
      ReadKey(*r, "deleted", next.Response.Deleted);
    }
    record = next;
    return nullptr;
  } catch (const std::exception& e) {
    return NewError(std::string("json: ") + e.what());
  }
}

// The two halves are decoded independently: a reply can fill Internal, Error, both or, for an
// empty object or null, neither.
Result<MaybeInternalResponse> DecodeMaybeInternalResponse(const std::string& body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.err;
  MaybeInternalResponse out;
  if (!j.value.is_object()) return out;
  const json& o = j.value;
  try {
    static const char* kKeys[] = {"_index", "_type", "_id", "_version", "result", "status",
                                  "_shards"};
    // One known key is enough to mark the reply as an internal response, even if its value is
    // null.
    if (std::any_of(std::begin(kKeys), std::end(kKeys),
                    [&](const char* k) { return o.contains(k); })) {
      InternalResponse in;
      ReadKey(o, "_index", in.Index);
      ReadKey(o, "_type", in.DocType);
      ReadKey(o, "_id", in.ID);
      ReadKey(o, "_version", in.Version);
      ReadKey(o, "result", in.Result);
      ReadKey(o, "status", in.Status);
      auto s = o.find("_shards");
      if (s != o.end() && s->is_object()) {
        ReadKey(*s, "total", in.Shards.Total);
        ReadKey(*s, "successful", in.Shards.Successful);
        ReadKey(*s, "failed", in.Shards.Failed);
      } else if (s != o.end() && !s->is_null()) {
        return NewError("json: \"_shards\" is not an object");
      }
      out.Internal = std::move(in);
    }
    auto e = o.find("error");
    if (e != o.end() && !e->is_null()) {
      if (!e->is_object()) return NewError("json: \"error\" is not an object");
      ESError err;
      ReadKey(*e, "type", err.Type);
      ReadKey(*e, "reason", err.Reason);
      auto rc = e->find("root_cause");
      if (rc != e->end() && !rc->is_null()) {
        if (!rc->is_array()) return NewError("json: \"root_cause\" is not a list");
        for (const auto& c : *rc) {
          ESRootCause cause;
          if (c.is_object()) {
            ReadKey(c, "type", cause.Type);
            ReadKey(c, "reason", cause.Reason);
          } else if (!c.is_null()) {
            return NewError("json: a root cause is not an object");
          }
          // A null entry is still added, as a cause without fields, so the list keeps the length
          // it had in the reply.
          err.RootCause.push_back(std::move(cause));
        }
      }
      out.Error = std::move(err);
    }
    return out;
  } catch (const std::exception& ex) {
    return NewError(std::string("json: ") + ex.what());
  }
}

// An empty optional means the copy was whole; otherwise the text says why not. The checks run from
// specific to general: cancellation, reported failures, timeout, then the counts, so the most
// telling reason is the one returned.
std::optional<std::string> CopyFailure(const std::string& body) {
  auto j = ParseObject(body);
  if (!j.ok()) return ErrorText(j.err);
  if (!j.value.is_object()) return "the task reply carries no response";
  auto r = j.value.find("response");
  if (r == j.value.end() || !r->is_object()) return "the task reply carries no response";
  auto canceled = r->find("canceled");
  if (canceled != r->end() && !canceled->is_null()) {
    return "canceled: " + (canceled->is_string() ? canceled->get<std::string>() : canceled->dump());
  }
  auto failures = r->find("failures");
  if (failures != r->end() && !failures->is_null()) {
    if (!failures->is_array()) return "failures: " + failures->dump();
    // Only the first failure is reported. An empty list is the normal case and falls through to
    // the counts.
    if (!failures->empty()) return FirstReason(failures->front());
  }
  // A task that ran out of time, or whose counts fall short of the total,
  // handled only part of the source. The copy creates only documents the
  // destination lacks and proceeds on conflicts: a document already there
  // is counted under "version_conflicts" (and one left as it was under
  // "noops"), so those count as handled too; a re-run after a short copy,
  // or a destination already holding the documents, is whole. An empty
  // source (total 0) is copied whole.
  ESReindexResponse counts;
  double conflicts = 0, noops = 0;
  try {
    ReadKey(*r, "total", counts.Total);
    ReadKey(*r, "updated", counts.Updated);
    ReadKey(*r, "created", counts.Created);
    ReadKey(*r, "deleted", counts.Deleted);
    ReadKey(*r, "version_conflicts", conflicts);
    ReadKey(*r, "noops", noops);
  } catch (const std::exception& e) {
    return std::string("json: ") + e.what();
  }
  // Worked through: total 10 with 6 created and 4 version conflicts adds up to 10 and is whole;
  // with 3 conflicts it is 9, and the result is "copied only 9 of 10 documents".
  const double copied = counts.Deleted + counts.Updated + counts.Created + conflicts + noops;
  auto timed_out = r->find("timed_out");
  if (timed_out != r->end() && timed_out->is_boolean() && timed_out->get<bool>()) {
    return base::Sprintf("timed out after copying %.0f of %.0f documents", copied, counts.Total);
  }
  if (copied < counts.Total) {
    return base::Sprintf("copied only %.0f of %.0f documents", copied, counts.Total);
  }
  return std::nullopt;
}

// ---- the client ----

ElasticSearch& Default() {
  // The object is never deleted, so detached Poll threads that still use it during process exit do
  // not touch a destroyed client.
  static ElasticSearch* es = new ElasticSearch();  // lives as long as the process
  return *es;
}

bool doesFileExists(const std::string& path) { return base::FileExists(path); }

// Returns the first successful read, or the last error after kParamReads failures. The sleep
// follows each failure, the last one included, so a parameter that cannot be read costs 3 times 60
// seconds before the caller hears of it.
Result<std::string> GetConfigParamWithRetry(const std::string& name) {
  Result<std::string> got;
  for (int failures = 0; failures < kParamReads; ++failures) {
    got = ReadParam(name);
    if (got.ok()) return got;
    InitLog().Errorf("%s, retrying in %v for the %d time", got.err, "1m0s", failures);
    base::Sleep(kParamRetrySleep);
  }
  return got;
}

// Writes Config without a lock, so it has to run before other threads send requests. It must also
// come before the first request because initClient builds the client once and does not look at
// later changes to IsSecure.
error Init() {
  ElasticSearch& es = Default();
  es.Config.IsSecure = true;
  auto uris = GetConfigParamWithRetry("esuri");
  std::string mode;
  // Address and mode come from the same source: if the stored address is unreadable or empty, both
  // are taken from the environment. If only the stored mode cannot be read, it stays empty and the
  // connection stays secure.
  if (uris.ok() && !uris.value.empty()) {
    es.Config.URIs = uris.value;
    auto got = GetConfigParamWithRetry("essecuremode");
    if (got.ok()) mode = got.value;
  } else {
    es.Config.URIs = Getenv("ES_URI");
    mode = Getenv("ES_SECURE_MODE");
  }
  if (es.Config.URIs.empty()) {
    InitLog().Errorf("Invalid ES details\n");
    return vtserr::New(vtserr::ErrESInitFailed, "Invalid ES details", uris.err);
  }
  // Only "no", in any letter case, turns TLS off; an empty or unknown mode keeps it on.
  if (base::ToLower(mode) == "no") es.Config.IsSecure = false;
  if (auto err = es.initClient()) {
    InitLog().Errorf("Error while initializing http client\n");
    return err;
  }
  InitLog().Debugf("Successfully configured elastic search params\n");
  return nullptr;
}

error ElasticSearch::initClient() {
  auto files = productfiles::ChooseTlsFiles(ProductDir);
  std::lock_guard lock(pathMu);  // the scheme is part of the address
  // Makes repeated calls harmless: SetESURIHost calls this before each round of probes. A failure
  // below leaves Client null, so the next call tries the files again.
  if (Client) return nullptr;
  if (!Config.IsSecure) {
    // The platform's default transport, which follows the environment's
    // proxy settings.
    URI.Scheme = "http";
    Client = std::make_shared<const base::HttpClient>(base::DefaultTransportOptions());
    return nullptr;
  }
  base::HttpClientOptions options;  // a transport of its own: no proxy
  options.timeout = std::chrono::seconds(300);
  auto ca = base::ReadFile(files.ca_file);
  if (!ca.ok()) {
    InitLog().Errorf("Error while reading CA cert file, %v\n", ca.err);
    return ca.err;
  }
  // The loaded pair serves only as a check, so that an unusable certificate or key is reported
  // here and not at the first request; the client itself is given the file paths.
  auto pair = base::ReadPemKeyPair(files.cert_file, files.key_file);
  if (!pair.ok()) {
    InitLog().Errorf("Error while loading certificate and key pair, %v\n", pair.err);
    return pair.err;
  }
  options.trust = base::HttpTrust::kProductRoots;
  options.ca_pem = base::PemCertificateBundle(ca.value);
  options.client_cert_file = files.cert_file;
  options.client_key_file = files.key_file;
  options.tls_1_2_to_1_3 = true;
  URI.Scheme = "https";
  Client = std::make_shared<const base::HttpClient>(options);
  return nullptr;
}

// Makes sure URI.Host names a host that answered recently. Inside the window the stored verdict is
// returned without network traffic; otherwise the configured entries are probed in order and the
// first to answer 200 wins.
error ElasticSearch::SetESURIHost() {
  {
    std::lock_guard lock(timeMu);
    std::lock_guard path_lock(pathMu);
    if (!URI.Host.empty() && LastSuccessfulReq != std::chrono::system_clock::time_point{} &&
        base::Now() - LastSuccessfulReq < kHealthWindow) {
      return IsHealthy;
    }
  }
  if (auto err = initClient()) return err;
  std::string scheme;
  std::shared_ptr<const base::HttpClient> client;
  {
    // Scheme and client are copied together under the lock, then the probes run unlocked, because
    // each may wait as long as the client's timeout. Two threads can thus probe at the same time.
    std::lock_guard lock(pathMu);
    scheme = URI.Scheme;
    client = Client;
  }
  error last_failure;
  for (const auto& entry : base::Split(Config.URIs, ',')) {
    const std::string host = base::TrimBlanks(entry);
    base::HttpRequest probe;
    probe.method = "HEAD";
    probe.url = scheme + "://" + host;
    // The entry becomes the host of every request: it must not bring in a
    // user, a path, a query or a fragment. Such an entry fails like one
    // that cannot be reached.
    if (error err = base::ValidateUrlAddress(probe.method, probe.url, host)) {
      last_failure = err;
      continue;
    }
    auto reply = client->Do(probe);
    if (!reply.ok()) {
      last_failure = reply.err;
      continue;
    }
    // An entry that answered, even with a status other than 200, clears the failure of an earlier
    // one. The cause in the final verdict therefore describes the last entry tried.
    last_failure = nullptr;
    if (reply.value.status != 200) continue;
    {
      std::lock_guard path_lock(pathMu);
      URI.Host = host;
    }
    // Taken only after the block above has released pathMu. Holding pathMu while waiting for
    // timeMu would reverse the order used at the top of this method and could deadlock.
    std::lock_guard lock(timeMu);
    LastSuccessfulReq = base::Now();
    IsHealthy = nullptr;
    return nullptr;
  }
  auto verdict =
      vtserr::New(vtserr::ErrESInitFailed, "Elasticsearch validate request failed.", last_failure);
  std::lock_guard lock(timeMu);
  // The time of the last success is not moved and the old host is not cleared; once the window has
  // passed, the next call probes again.
  IsHealthy = verdict;
  return verdict;
}

// Result can carry both a body and an error: for a status outside 200 to 299, or a body that broke
// off, the text received is returned along with the error.
Result<std::string> ElasticSearch::Exec(const ESRequest& request) {
  if (auto err = SetESURIHost()) {
    ExecLog().Errorf("Unable to get elasticsearch host URI: %s", err);
    return err;
  }
  std::string address, content_type;
  std::shared_ptr<const base::HttpClient> client;
  {
    std::lock_guard lock(pathMu);
    // The request writes into the shared URI, so writing it, building the address and emptying the
    // query must stay under one lock; otherwise two requests could mix their paths and parameters.
    request.SetURIPath(*this);
    address = AddressText(URI);
    // Must follow SetURIPath, as it looks at the path just written. Bulk bodies are
    // newline-separated JSON and need their own content type.
    content_type = URI.Path == "_bulk" ? "application/x-ndjson" : "application/json";
    // Requests append their parameters, so a leftover such as wait_for_completion would otherwise
    // travel with the next request.
    URI.Query.clear();
    client = Client;
  }
  const std::string method = request.Method();
  const std::string body = request.Body();
  ExecLog().Debugf("Elastic search request to handle : %s", address);
  ExecLog().Debugf("Request method type : %s", method);
  ExecLog().Debugf("Request body : %s", body);

  base::HttpRequest req;
  req.method = method;
  req.url = address;
  req.body = body;
  req.headers.emplace_back("Content-Type", content_type);
  if (auto err = base::ValidateHttpUrl(method, address)) {
    ExecLog().Errorf("Error while creating request to elasticsearch...  %s ", err);
    return err;
  }
  auto reply = client->Do(req);
  if (!reply.ok()) {
    ExecLog().Errorf("Request to elastic search failed...  %s ", reply.err);
    return reply.err;
  }
  if (reply.value.body_error) {
    ExecLog().Errorf("Error occurred while reading elastic search response...%s ",
                     reply.value.body_error);
    return {reply.value.body, reply.value.body_error};
  }
  const int status = reply.value.status;
  if (status < 200 || status > 299) {
    auto err = std::make_shared<const UnsuccessfulStatusCodeError>(status);
    // Logged at debug level because a 404 is an ordinary answer to the existence checks.
    if (status == 404) {
      ExecLog().Debugf("%s, response: %s", err->Error(), reply.value.body);
    } else {
      ExecLog().Errorf("%s, response: %s", err->Error(), reply.value.body);
    }
    return {std::move(reply.value.body), error(err)};
  }
  {
    // Only a 2xx reply extends the health window; under steady traffic the hosts are then not
    // probed at all.
    std::lock_guard lock(timeMu);
    LastSuccessfulReq = base::Now();
  }
  ExecLog().Debugf("Response From Elastic Search : %s", reply.value.body);
  return std::move(reply.value.body);
}

// For requests whose reply is JSON. An "error" object in a 2xx reply still counts as failure. An
// empty body fails to decode, so the index checks call Exec directly.
error ElasticSearch::Send(const ESRequest& request) {
  auto got = Exec(request);
  if (!got.ok()) return got.err;
  auto decoded = DecodeMaybeInternalResponse(got.value);
  if (!decoded.ok()) return decoded.err;
  if (!decoded.value.Error) return nullptr;
  // An error reply without shard information is reported with 0 failed shards.
  const int64_t failed = decoded.value.Internal ? decoded.value.Internal->Shards.Failed : 0;
  return NewError(base::Sprintf("ES Send Failed on %d shard(s)\nES Send Failed  : %+v ", failed,
                                *decoded.value.Error));
}

error ElasticSearch::CheckAndCreateIndex(const std::string& index, const std::string& mapping) {
  auto test = Exec(ESIndexExistsRequest(index));
  if (test.ok()) {
    InitLog().Debugf("Index %s already exists", index);
    return nullptr;
  }
  // Only a definite 404 leads to creation. A timeout or a 500 says nothing about whether the index
  // exists and is returned as an error.
  if (StatusCodeOf(test.err) == 404) {
    auto created = Exec(ESIndexCreateRequest(index, mapping));
    if (!created.ok()) {
      return vtserr::New(vtserr::ErrESInitFailed, "Failed to create mapping for index",
                         created.err);
    }
    return nullptr;
  }
  InitLog().Errorf("Failed to check if index %s exists: %v", index, test.err);
  return vtserr::New(vtserr::ErrESInitFailed, "Failed to check if index exists", test.err);
}

// A missing index counts as success, so the call can be repeated. As in CheckAndCreateIndex, any
// other failed check stops before the index is touched.
error ElasticSearch::CheckAndDeleteIndex(const std::string& index) {
  auto test = Exec(ESIndexExistsRequest(index));
  if (!test.ok()) {
    if (StatusCodeOf(test.err) == 404) {
      InitLog().Debugf("Index %s already deleted", index);
      return nullptr;
    }
    InitLog().Errorf("Failed to check if index %s exists: %v", index, test.err);
    return vtserr::New(vtserr::ErrESInitFailed, "Failed to check if index exists", test.err);
  }
  auto deleted = Exec(ESIndexDeleteRequest(index));
  if (!deleted.ok()) {
    return vtserr::New(vtserr::ErrESInitFailed, "Failed to delete index", deleted.err);
  }
  InitLog().Debugf("Index %s deleted", index);
  return nullptr;
}

// Starts the copy and returns at once; failures, including those of the start, arrive through the
// errors channel. The three flags are set whatever the caller passed, because CopyFailure counts
// conflicts as handled and the polling needs a task id.
ReindexProgress ElasticSearch::ReindexandSendProgress(ESReindexRequest request,
                                                      std::chrono::nanoseconds interval) {
  request.ProceedOnConflicts = true;
  request.CreateNewOnly = true;
  request.RunAsync = true;
  ReindexProgress queues{std::make_shared<base::Chan<ESReindexResponse>>(1),
                         std::make_shared<base::Chan<error>>(1)};
  auto started = Exec(request);
  if (!started.ok()) {
    queues.errors->Send(started.err);
    return queues;
  }
  auto task = DecodeTask(started.value);
  if (!task.ok()) {
    queues.errors->Send(task.err);
    return queues;
  }
  // The id goes into two paths (the poll, the record deletion): anything
  // but one "node:number" segment would poll or delete somewhere else.
  if (!ValidTaskID(task.value.ID)) {
    queues.errors->Send(vtserr::New(vtserr::ErrESInitFailed,
                                    "Invalid reindex task id \"" + task.value.ID + "\""));
    return queues;
  }
  // The thread owns copies of the id and the shared channel pointers, but only a plain pointer to
  // this client, which must therefore outlive the polling.
  std::thread([this, id = task.value.ID, interval, queues] { Poll(id, interval, queues); })
      .detach();
  return queues;
}

// Runs until the task completes or a poll fails. The task record is deleted only after completion,
// whether or not the copy was whole, and the outcome of that deletion is ignored.
void ElasticSearch::Poll(std::string task_id, std::chrono::nanoseconds interval,
                         ReindexProgress queues) {
  TaskResponse record;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Ticks are counted from the previous tick, not from the end of the work. With a 10 second
    // interval and a poll that takes 3 seconds, the sleep is 7; if the work ends 5 seconds past
    // the tick, the next poll runs at once and the one after it is due 10 seconds later.
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next > now) {
      std::this_thread::sleep_until(next);
    } else {
      next = now;  // a slow reader: ticks in between are dropped
    }
    // The filter limits the reply to what DecodeTaskResponse and CopyFailure read; a new top-level
    // field there has to be added here as well.
    auto got = Exec(ESTaskGetRequest(task_id, "completed,response"));
    if (!got.ok()) {
      queues.errors->Send(got.err);
      break;
    }
    if (auto err = DecodeTaskResponse(got.value, record)) {
      queues.errors->Send(err);
      break;
    }
    // Sent before the completion test so that the final counts reach the reader too. They do not
    // mean success: a failed copy is reported on the errors channel afterwards.
    queues.progress->Send(record.Response);
    if (record.Completed) {
      if (auto why = CopyFailure(got.value)) {
        queues.errors->Send(vtserr::New(vtserr::ErrESInitFailed,
                                        "Reindex task " + task_id + " failed: " + *why));
      }
      (void)Send(ESDeleteRequest(".tasks", "task", task_id));
      break;
    }
  }
  // Errors is closed first, so a reader that sees progress closed knows that no further error can
  // follow.
  queues.errors->Close();
  queues.progress->Close();
}

namespace internal {

// An empty function restores reading from vzk.
void SetParamReaderForTesting(ParamReader reader) {
  std::lock_guard lock(reader_mu);
  Reader() = std::move(reader);
}

void ResetForTesting() {
  ElasticSearch& es = Default();
  // Locks both mutexes with deadlock avoidance. Clearing the client makes the next initClient read
  // Config and the TLS files afresh; a request already under way keeps its own shared pointer to
  // the old one.
  std::scoped_lock lock(es.timeMu, es.pathMu);
  es.Client = nullptr;
  es.Config = ESConfig{};
  es.URI = ESURI{};
  es.LastSuccessfulReq = {};
  es.IsHealthy = nullptr;
  es.ProductDir = productfiles::kProductDir;
}

}  // namespace internal

}  // namespace vyr::es
