// A stateful fake of the search engine for tests and the benchmark: a
// cpp-httplib server (plain HTTP, or HTTPS demanding a client certificate
// signed by a given root) that keeps indices and copy tasks and logs every
// request.
//
// What it answers:
//   HEAD /                     RootStatus() (200 unless set)
//   HEAD /<index>              200 when the index exists, else 404
//   PUT /<index>               creates it with the body as mapping (200);
//                              400 resource_already_exists_exception
//   DELETE /<a>,<b*>,...       deletes the named indices and the matches of
//                              the patterns; 404 index_not_found_exception
//                              (nothing deleted) when a named one is missing
//   POST /_reindex             copies source into dest (dest made when
//                              missing); with wait_for_completion=false it
//                              starts a task "fakenode:<n>" and answers
//                              {"task":...}; 404 when the source is missing.
//                              Documents are numbered: with "op_type"
//                              "create" one already in dest is a version
//                              conflict, not created, and without
//                              "conflicts":"proceed" the first conflict ends
//                              the copy with a failure; without "create" it
//                              is updated
//   GET /_tasks/<id>           the task: "completed" false for the first
//                              PollsUntilDone()-1 polls and until its copy
//                              time has passed, then true with its
//                              "response" (or the scripted outcome);
//                              filter_path honoured (dotted keys)
//   DELETE /.tasks/task/<id>   the task's record: 200 "deleted", else 404
//   POST /_bulk                {"took":0,"errors":false,"items":[]}
// Scripted faults (AddFault) answer matching requests before any of this.
// Thread-safe; the server runs on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test/net/test_net.h"

namespace vyr::testes {

struct LoggedRequest {
  std::string method;
  std::string path;    // decoded, with its leading "/"
  std::string target;  // as sent: path and query
  std::string content_type;
  bool has_content_type = false;
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it came in
};

// A scripted answer for the next `times` requests whose method matches (or
// any method when empty) and whose decoded path starts with `path_prefix`.
struct Fault {
  std::string method;
  std::string path_prefix;
  int status = 500;
  std::string body;
  int times = 1;
};

class FakeSearchEngine {
 public:
  using json = nlohmann::json;

  FakeSearchEngine() : server_(std::make_unique<httplib::Server>()) { Start(); }
  FakeSearchEngine(const std::string& cert, const std::string& key, const std::string& client_ca)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(),
                                                     client_ca.c_str())) {
    Start();
  }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(serving_.port()); }

  // ---- state ----
  // An index holding the documents numbered 1 to `docs`: two indices made
  // with documents hold the same first ones.
  void AddIndex(const std::string& name, const std::string& mapping = "{}", int docs = 0) {
    std::lock_guard lock(mu_);
    Index index{mapping, {}};
    for (int id = 1; id <= docs; ++id) index.docs.insert(id);
    indices_[name] = std::move(index);
  }
  int DocCount(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = indices_.find(name);
    return it == indices_.end() ? 0 : static_cast<int>(it->second.docs.size());
  }
  void ClearIndices() {
    std::lock_guard lock(mu_);
    indices_.clear();
  }
  bool HasIndex(const std::string& name) const {
    std::lock_guard lock(mu_);
    return indices_.count(name) != 0;
  }
  std::string Mapping(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = indices_.find(name);
    return it == indices_.end() ? "" : it->second.mapping;
  }
  std::vector<std::string> Indices() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, _] : indices_) out.push_back(name);
    return out;
  }
  // Whether the record of task `id` is still kept.
  bool HasTaskRecord(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    return it != tasks_.end() && !it->second.record_deleted;
  }

  // ---- script ----
  void SetRootStatus(int status) {
    std::lock_guard lock(mu_);
    root_status_ = status;
  }
  // A task is done at its k-th poll (k >= 1).
  void SetPollsUntilDone(int k) {
    std::lock_guard lock(mu_);
    polls_until_done_ = k;
  }
  // How long a started task runs: it is done at the first poll once this
  // much time has passed since the request that started it (and its polls
  // are reached). Tasks started before the call keep their time.
  void SetCopyTime(std::chrono::milliseconds time) {
    std::lock_guard lock(mu_);
    copy_time_ = time;
  }
  // The id the next started task gets instead of "fakenode:<n>".
  void SetNextTaskId(std::string id) {
    std::lock_guard lock(mu_);
    next_task_id_ = std::move(id);
  }
  // The next copies stop after handling `docs` documents of their source
  // (a short copy: the counts fall short of "total"); none: they run whole.
  void SetCopyLimit(std::optional<int> docs) {
    std::lock_guard lock(mu_);
    copy_limit_ = docs;
  }
  // Keys merged into the "response" of the next finished tasks (say
  // "failures" or "canceled").
  void SetResponseExtra(json extra) {
    std::lock_guard lock(mu_);
    response_extra_ = std::move(extra);
  }
  // The next finished tasks end in an error: no "response", an "error".
  void SetTaskError(json error) {
    std::lock_guard lock(mu_);
    task_error_ = std::move(error);
  }
  // The unfiltered reply of a running task (default {"completed":false,
  // "task":{...}}); lets a test send a running task's reply with counts.
  void SetRunningReply(json reply) {
    std::lock_guard lock(mu_);
    running_reply_ = std::move(reply);
  }
  void AddFault(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
  }

  // ---- request log ----
  std::vector<LoggedRequest> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int Count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : log_) n += r.method == method && r.path == path;
    return n;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }

 private:
  struct Index {
    std::string mapping;
    std::set<int> docs;  // the documents' numbers
  };
  // What a copy did.
  struct CopyCounts {
    int total = 0, created = 0, updated = 0, version_conflicts = 0;
    json failures = json::array();
  };
  struct TaskState {
    std::string source, dest;
    CopyCounts counts;
    int polls = 0;
    bool record_deleted = false;
    std::chrono::steady_clock::time_point done_at;
  };

  bool Done(const TaskState& t) const {
    return t.polls >= polls_until_done_ && std::chrono::steady_clock::now() >= t.done_at;
  }

  static json Error(int status, const std::string& type, const std::string& reason) {
    json cause = {{"type", type}, {"reason", reason}};
    return {{"error", {{"root_cause", json::array({cause})}, {"type", type}, {"reason", reason}}},
            {"status", status}};
  }
  static void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // Keeps the keys of `value` named by the dotted paths of `filter`.
  static json Filter(const json& value, const std::string& filter) {
    json out = json::object();
    std::size_t start = 0;
    while (start <= filter.size()) {
      auto end = filter.find(',', start);
      if (end == std::string::npos) end = filter.size();
      std::string path = filter.substr(start, end - start);
      const json* from = &value;
      json* to = &out;
      std::size_t s = 0;
      for (;;) {
        auto dot = path.find('.', s);
        std::string key = path.substr(s, dot == std::string::npos ? std::string::npos : dot - s);
        if (!from->is_object() || !from->contains(key)) break;
        if (dot == std::string::npos) {
          (*to)[key] = (*from)[key];
          break;
        }
        from = &(*from)[key];
        if (!to->contains(key)) (*to)[key] = json::object();
        to = &(*to)[key];
        s = dot + 1;
      }
      start = end + 1;
    }
    return out;
  }

  // Whether `name` matches `pattern`, in which "*" stands for any text.
  static bool Matches(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern[0] == '*') {
      return Matches(pattern.substr(1), name) || (!name.empty() && Matches(pattern, name.substr(1)));
    }
    return !name.empty() && pattern[0] == name[0] && Matches(pattern.substr(1), name.substr(1));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.push_back({req.method, req.path, req.target, req.get_header_value("Content-Type"),
                    req.has_header("Content-Type"), req.body, std::chrono::steady_clock::now()});
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if ((it->method.empty() || it->method == req.method) &&
          req.path.compare(0, it->path_prefix.size(), it->path_prefix) == 0) {
        res.status = it->status;
        res.set_content(it->body, "application/json");
        if (--it->times <= 0) faults_.erase(it);
        return;
      }
    }
    const std::string path = req.path.substr(1);
    if (path.empty()) {
      res.status = root_status_;
      return;
    }
    if (path == "_reindex" && req.method == "POST") return Reindex(req, res);
    if (path == "_bulk" && req.method == "POST") {
      return Reply(res, 200, {{"took", 0}, {"errors", false}, {"items", json::array()}});
    }
    if (path.rfind("_tasks/", 0) == 0 && req.method == "GET") return TaskGet(req, res, path.substr(7));
    if (path.rfind(".tasks/task/", 0) == 0 && req.method == "DELETE") {
      return TaskDelete(res, path.substr(12));
    }
    if (req.method == "HEAD" || req.method == "GET") {
      res.status = indices_.count(path) != 0 ? 200 : 404;
      if (req.method == "GET" && res.status == 200) Reply(res, 200, {{path, {}}});
      return;
    }
    if (req.method == "PUT") {
      if (indices_.count(path) != 0) {
        return Reply(res, 400, Error(400, "resource_already_exists_exception",
                                     "index [" + path + "] already exists"));
      }
      indices_[path] = Index{req.body, {}};
      return Reply(res, 200, {{"acknowledged", true}, {"shards_acknowledged", true}, {"index", path}});
    }
    if (req.method == "DELETE") return DeleteIndices(res, path);
    Reply(res, 400, Error(400, "illegal_argument_exception", "no handler for " + req.method));
  }

  void DeleteIndices(httplib::Response& res, const std::string& list) {
    std::set<std::string> doomed;
    std::size_t start = 0;
    while (start <= list.size()) {
      auto end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string name = list.substr(start, end - start);
      start = end + 1;
      if (name.find('*') == std::string::npos) {
        if (indices_.count(name) == 0) {
          return Reply(res, 404, Error(404, "index_not_found_exception", "no such index [" + name + "]"));
        }
        doomed.insert(name);
      } else {
        for (const auto& [n, _] : indices_) {
          if (Matches(name, n)) doomed.insert(n);
        }
      }
    }
    for (const auto& n : doomed) indices_.erase(n);
    Reply(res, 200, {{"acknowledged", true}});
  }

  void Reindex(const httplib::Request& req, httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return Reply(res, 400, Error(400, "parse_exception", "request body is required"));
    }
    std::string source = body.value("/source/index"_json_pointer, std::string());
    std::string dest = body.value("/dest/index"_json_pointer, std::string());
    auto src = indices_.find(source);
    if (src == indices_.end()) {
      return Reply(res, 404, Error(404, "index_not_found_exception", "no such index [" + source + "]"));
    }
    const std::set<int> docs = src->second.docs;  // a copy: dest may be the source
    if (indices_.count(dest) == 0) indices_[dest] = Index{"{}", {}};
    const CopyCounts counts =
        Copy(docs, dest, body.value("/dest/op_type"_json_pointer, std::string()) == "create",
             body.value("conflicts", std::string()) == "proceed");
    if (req.get_param_value("wait_for_completion") != "false") {
      return Reply(res, 200, Response(counts));
    }
    std::string id = next_task_id_ ? *next_task_id_ : "fakenode:" + std::to_string(++task_seq_);
    next_task_id_.reset();
    tasks_[id] = TaskState{source, dest, counts, 0, false, started + copy_time_};
    Reply(res, 200, {{"task", id}});
  }

  // Writes `docs` into `dest` in order, as far as the copy limit allows.
  CopyCounts Copy(const std::set<int>& docs, const std::string& dest, bool create_only,
                  bool proceed) {
    CopyCounts c;
    c.total = static_cast<int>(docs.size());
    std::set<int>& into = indices_[dest].docs;
    int handled = 0;
    for (int id : docs) {
      if (copy_limit_ && handled >= *copy_limit_) break;
      ++handled;
      if (into.count(id) == 0) {
        into.insert(id);
        ++c.created;
      } else if (!create_only) {
        ++c.updated;
      } else {
        ++c.version_conflicts;
        if (proceed) continue;
        const std::string reason = "[" + std::to_string(id) +
                                   "]: version conflict, document already exists (current "
                                   "version [1])";
        c.failures.push_back({{"index", dest},
                              {"id", std::to_string(id)},
                              {"cause",
                               {{"type", "version_conflict_engine_exception"},
                                {"reason", reason},
                                {"index", dest}}},
                              {"status", 409}});
        break;
      }
    }
    return c;
  }

  json Response(const CopyCounts& c) const {
    json r = {{"took", 1},
              {"timed_out", false},
              {"total", c.total},
              {"updated", c.updated},
              {"created", c.created},
              {"deleted", 0},
              {"batches", 1},
              {"version_conflicts", c.version_conflicts},
              {"noops", 0},
              {"failures", c.failures}};
    for (const auto& [k, v] : response_extra_.items()) r[k] = v;
    return r;
  }

  void TaskGet(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      return Reply(res, 404, Error(404, "resource_not_found_exception",
                                   "task [" + id + "] isn't running and hasn't stored its results"));
    }
    TaskState& t = it->second;
    ++t.polls;
    json status = {{"total", t.counts.total}, {"updated", 0}, {"created", 0}, {"deleted", 0}};
    json reply;
    if (!Done(t)) {
      reply = running_reply_.is_null()
                  ? json{{"completed", false}, {"task", {{"node", "fakenode"}, {"status", status}}}}
                  : running_reply_;
    } else if (!task_error_.is_null()) {
      reply = {{"completed", true}, {"task", {{"node", "fakenode"}}}, {"error", task_error_}};
    } else {
      reply = {{"completed", true}, {"task", {{"node", "fakenode"}, {"status", status}}},
               {"response", Response(t.counts)}};
    }
    if (req.has_param("filter_path")) reply = Filter(reply, req.get_param_value("filter_path"));
    Reply(res, 200, reply);
  }

  void TaskDelete(httplib::Response& res, const std::string& id) {
    auto it = tasks_.find(id);
    json reply = {{"_index", ".tasks"}, {"_type", "task"}, {"_id", id}, {"_version", 2},
                  {"_shards", {{"total", 2}, {"successful", 1}, {"failed", 0}}}};
    if (it == tasks_.end() || it->second.record_deleted || !Done(it->second)) {
      reply["result"] = "not_found";
      return Reply(res, 404, reply);
    }
    it->second.record_deleted = true;
    reply["result"] = "deleted";
    Reply(res, 200, reply);
  }

  void Start() {
    auto& s = *server_;
    // Replies go out at once, as a real engine's do: with Nagle's algorithm
    // a reply written behind the TLS 1.3 session tickets waits for the
    // client's delayed acknowledgement (some 40 ms a request).
    s.set_tcp_nodelay(true);
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    s.Get(".*", serve);
    s.Post(".*", serve);
    s.Put(".*", serve);
    s.Delete(".*", serve);
    serving_.Start(s);
  }

  std::unique_ptr<httplib::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, Index> indices_;
  std::map<std::string, TaskState> tasks_;
  std::vector<Fault> faults_;
  std::vector<LoggedRequest> log_;
  int root_status_ = 200;
  int polls_until_done_ = 1;
  std::chrono::milliseconds copy_time_{0};
  std::optional<int> copy_limit_;
  int task_seq_ = 0;
  std::optional<std::string> next_task_id_;
  json response_extra_ = json::object();
  json task_error_;
  json running_reply_;
  testnet::ServerThread serving_;  // stops first, before what the handlers use goes
};

}  // namespace vyr::testes
