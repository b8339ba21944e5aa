#include "shared/vzk/vzk.h"

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/strings.h"
#include "shared/productfiles/tls_files.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::vzk {
namespace {

constexpr int kSessionRequests = 3;
constexpr auto kSessionRetrySleep = std::chrono::seconds(3);
constexpr auto kSessionTimeout = std::chrono::milliseconds(1000);
// How often the log-level watch tries again to set itself while the store
// cannot be reached (sooner when a new session opens).
constexpr auto kWatchRetry = std::chrono::milliseconds(1000);

// Process-wide state. Never destroyed: tasks that live until exit (the
// log-level watch) may still use it while static destructors run.
struct State {
  std::mutex open_mu;                          // one opening attempt at a time
  // A shared pointer that several tasks read and replace. A plain lock, not
  // std::atomic<std::shared_ptr>: libstdc++ 12's version hides its lock
  // from ThreadSanitizer.
  template <class T>
  class Shared {
   public:
    std::shared_ptr<T> load() const {
      std::lock_guard lock(mu_);
      return value_;
    }
    void store(std::shared_ptr<T> v) {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
      std::lock_guard lock(mu_);
      std::swap(value_, v);
      return v;
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
  };
  Shared<zk::Conn> conn;  // null: no connection
  Shared<const std::vector<zk::Acl>> acl;
  // Counts the successful openings; the log-level watch waits on it for a
  // new session after the old one has expired.
  std::mutex opened_mu;
  std::condition_variable opened_cv;
  uint64_t openings = 0;
  std::mutex dialer_mu;
  zk::Dialer dialer;  // null: the TLS dialer
};

State& state() {
  static State* s = new State();
  return *s;
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Every dial builds the TLS configuration afresh, so renewed certificate
// files are picked up by the next reconnection.
Result<std::unique_ptr<zk::Transport>> DialStore(const std::string& address,
                                                 std::chrono::milliseconds timeout) {
  auto files = initTLS();
  if (!files.ok()) return files.err;
  return zk::DialTls(address, timeout, files.value);
}

zk::Dialer CurrentDialer() {
  std::lock_guard lock(state().dialer_mu);
  return state().dialer ? state().dialer : zk::Dialer(DialStore);
}

// Makes sure `path` exists on `conn`, creating it with `data` and `acl`.
error EnsureNode(zk::Conn& conn, const std::vector<zk::Acl>& acl, const std::string& path,
                 const std::string& data) {
  auto exists = conn.Exists(path);
  if (!exists.ok()) return exists.err;
  if (exists.value.first) return nullptr;
  auto created = conn.Create(path, data, acl);
  // A node made by someone else in between is as good as ours.
  if (!created.ok() && zk::CodeOf(created.err) != zk::Code::kNodeExists) return created.err;
  return nullptr;
}

// The open connection, or null when there is none or its session has ended.
std::shared_ptr<zk::Conn> UsableConnection() {
  auto c = state().conn.load();
  return c && c->Usable() ? c : nullptr;
}

// Opening: the session, its authentication, the base nodes. The connection
// is handed to other tasks only once all of that is done; on failure the
// session is closed and nothing is kept.
error OpenLocked(const std::string& zk_uri) {
  const std::vector<std::string> servers = base::Split(zk_uri, ',');
  zk::Options options;
  options.dialer = CurrentDialer();
  options.session_timeout = kSessionTimeout;

  std::shared_ptr<zk::Conn> conn;
  error err;
  for (int attempt = 1; attempt <= kSessionRequests; ++attempt) {
    auto r = zk::Conn::Connect(servers, options);
    if (r.ok()) {
      conn = std::move(r.value);
      break;
    }
    err = r.err;
    base::Sleep(kSessionRetrySleep);
  }
  if (!conn) return err;

  const std::string user = EnvOr("ZK_DIGEST_USER", kDefaultDigestUser);
  const char* password = std::getenv("ZK_DIGEST_PASSWORD");
  if (password == nullptr || *password == '\0') {
    conn->Close();
    return vtserr::New(vtserr::ErrConfigReadFailed,
                       "The store's digest password is not set (ZK_DIGEST_PASSWORD)");
  }
  if (error e = conn->AddAuth("digest", user + ":" + password)) {
    conn->Close();
    return e;
  }
  auto acl =
      std::make_shared<const std::vector<zk::Acl>>(zk::DigestAcl(user, password, zk::kPermAll));

  static const std::pair<const char*, const char*> kBaseNodes[] = {
      {kRootNode, ""},         {kProductNode, ""},     {kConfigNode, ""},
      {kLogLevelNode, "error"}, {kRecoveryNode, ""},   {kMediaVolumeNode, ""},
      {kMediaVolPathNode, ""}, {kServerNameNode, ""},
  };
  for (const auto& [path, data] : kBaseNodes) {
    if (error e = EnsureNode(*conn, *acl, path, data)) {
      conn->Close();
      return e;
    }
  }
  state().acl.store(std::move(acl));
  state().conn.store(conn);
  {
    std::lock_guard lock(state().opened_mu);
    ++state().openings;
  }
  state().opened_cv.notify_all();
  return nullptr;
}

// The open connection, opening it first when there is none (or its session
// has expired).
Result<std::shared_ptr<zk::Conn>> Connected() {
  if (auto c = UsableConnection()) return c;
  if (error e = InitVZK()) return e;
  if (auto c = state().conn.load()) return c;
  return zk::MakeError(zk::Code::kConnectionClosed);
}

// Whether a failed store call says nothing about the node: the connection
// or the session was lost, or the store could not be reached in time.
bool IsConnectionFailure(const error& err) {
  switch (zk::CodeOf(err)) {
    case zk::Code::kConnectionLoss:
    case zk::Code::kOperationTimeout:
    case zk::Code::kSessionExpired:
    case zk::Code::kNoServer:
    case zk::Code::kConnectionClosed:
      return true;
    default:
      return false;
  }
}

// Waits until a session newer than opening number `seen` is open, or
// `limit` has passed; gives the number of openings so far.
uint64_t WaitForOpening(uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(state().opened_mu);
  state().opened_cv.wait_for(lock, limit, [&] { return state().openings != seen; });
  return state().openings;
}

const error& ErrOf(const error& e) { return e; }
template <class T>
const error& ErrOf(const Result<T>& r) {
  return r.err;
}

// Runs `op` on the open connection. A session that turns out to have
// expired before the request went out (the store was out of reach for
// longer than the session time-out, and this is the first call since) has
// done nothing: `op` runs once more on a new session.
template <class Op>
auto OnSession(Op op) -> decltype(op(std::shared_ptr<zk::Conn>())) {
  for (int round = 0;; ++round) {
    auto conn = Connected();
    if (!conn.ok()) return conn.err;
    auto result = op(conn.value);
    if (round == 0 && zk::CodeOf(ErrOf(result)) == zk::Code::kSessionExpired) continue;
    return result;
  }
}

uint64_t Openings() {
  std::lock_guard lock(state().opened_mu);
  return state().openings;
}

std::string ParamPath(const std::string& name) { return std::string(kConfigNode) + "/" + name; }

}  // namespace

const std::vector<ConfParamT>& ConfParams() {
  static const std::vector<ConfParamT>* table = new std::vector<ConfParamT>{
      {"loglevel", "error"},      {"throttleenabled", "false"}, {"throttleduration", "60"},
      {"throttlefilelimit", "100"}, {"dbuser", ""},              {"dburi", ""},
      {"dbsecure", "no"},         {"dbclientca", ""},           {"dbclientcert", ""},
      {"dbclientkey", ""},        {"dbconnparam", ""},          {"esuri", ""},
      {"essecuremode", "yes"},    {"zkuri", ""},                {"kafkauri", ""},
      {"kafkasecuremode", "yes"}, {"clusterenabled", "no"},     {"cbvprefix", "_CBV"},
      {"vyrkey", ""},             {"ldapadmin", ""},            {"ldapserverctx", ""},
      {"ldaphost", ""},           {"db_cred", ""},              {"domainnames", ""},
      {"hostaddress", ""},        {"rsa", ""},
  };
  return *table;
}

error InitVZK() {
  if (UsableConnection()) return nullptr;
  std::lock_guard lock(state().open_mu);
  // Another task may have opened it while this one waited.
  if (UsableConnection()) return nullptr;
  // A session that has expired (the store was out of reach for longer than
  // the session time-out) is no connection: it is closed and a new one is
  // opened in its place.
  if (auto expired = state().conn.exchange(nullptr)) expired->Close();
  const char* uri = std::getenv("ZK_URI");
  if (uri == nullptr || *uri == '\0') {
    return vtserr::New(vtserr::ErrConfigReadFailed, "Invalid ZK details");
  }
  return OpenLocked(uri);
}

std::tuple<std::string, std::string, bool> IsValidParamName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const ConfParamT& row : ConfParams()) {
    if (row.name == lower) return {row.name, row.defVal, true};
  }
  return {"", "", false};
}

error vzkCreateNode(const std::string& path, const std::string& data) {
  error err;
  auto conn = state().conn.load();
  auto acl = state().acl.load();
  if (!conn || !acl) {
    err = zk::MakeError(zk::Code::kConnectionClosed);
  } else {
    err = conn->Create(path, data, *acl).err;
  }
  if (err) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Error while creating object " + path, err);
  }
  return nullptr;
}

error initzNode(const std::string& path, const std::string& data) {
  auto conn = state().conn.load();
  auto acl = state().acl.load();
  if (!conn || !acl) return zk::MakeError(zk::Code::kConnectionClosed);
  return EnsureNode(*conn, *acl, path, data);
}

error initConfigParam(const std::string& row_name, const std::string& def_val) {
  return initzNode(ParamPath(row_name), def_val);
}

Result<std::string> GetConfigParam(const std::string& name) {
  return OnSession([&](const std::shared_ptr<zk::Conn>& conn) -> Result<std::string> {
    auto [row, def, found] = IsValidParamName(name);
    if (!found) return NewError("Invalid config parameter");
    if (error e = initConfigParam(row, def)) return e;
    auto got = conn->Get(ParamPath(row));
    if (!got.ok()) return got.err;
    return std::move(got.value.first);
  });
}

error SetConfigParam(const std::string& name, const std::string& value) {
  return OnSession([&](const std::shared_ptr<zk::Conn>& conn) -> error {
    auto [row, def, found] = IsValidParamName(name);
    if (!found) return NewError("Invalid config parameter");
    if (error e = initConfigParam(row, def)) return e;
    const std::string path = ParamPath(row);
    auto exists = conn->Exists(path);
    if (!exists.ok()) return exists.err;
    if (!exists.value.first) return zk::MakeError(zk::Code::kNoNode);
    return conn->Set(path, value, exists.value.second.version).err;
  });
}

Result<bool> DoesNodeExists(const std::string& name) {
  auto conn = state().conn.load();
  if (!conn) {
    return vtserr::New(vtserr::ErrConfigReadFailed, "The store connection is not open");
  }
  auto exists = conn->Exists(ParamPath(name));
  if (!exists.ok()) return exists.err;
  return exists.value.first;
}

Result<LogLevelWatch> GetLogLevelW() {
  zk::Watch watch;
  auto got = OnSession([&](const std::shared_ptr<zk::Conn>& conn) {
    return conn->GetW(kLogLevelNode, &watch);
  });
  if (!got.ok()) return got.err;

  auto updates = std::make_shared<base::Chan<std::string>>();
  std::thread([watch, updates]() mutable {
    while (true) {
      // Any end of the watch, an error event included, re-arms it.
      watch->Recv();
      uint64_t seen = Openings();
      while (true) {
        // The watch is set again on whatever session is open now: after an
        // expiry that is the one the next store call opens. The task never
        // opens one itself, so it never holds up the other tasks' calls.
        auto c = UsableConnection();
        Result<std::string> again = zk::MakeError(zk::Code::kConnectionClosed);
        if (c) {
          auto got = c->GetW(kLogLevelNode, &watch);
          again = got.ok() ? Result<std::string>(std::move(got.value.first))
                           : Result<std::string>(got.err);
        }
        if (again.ok()) {
          updates->Send(std::move(again.value));
          break;
        }
        // A re-arm refused by the store (the node is gone, no access) ends
        // the following of the node; a lost connection or session does not.
        if (!IsConnectionFailure(again.err)) return;
        seen = WaitForOpening(seen, kWatchRetry);
      }
    }
  }).detach();
  return LogLevelWatch{std::move(got.value.first), std::move(updates)};
}

bool doesFileExists(const std::string& path) { return base::FileExists(path); }

Result<zk::TlsFiles> initTLS(const std::string& product_dir) {
  auto files = productfiles::ChooseTlsFiles(product_dir);
  return zk::TlsFiles{std::move(files.ca_file), std::move(files.cert_file),
                      std::move(files.key_file)};
}

namespace internal {

Result<std::shared_ptr<zk::Conn>> Connection() { return Connected(); }

void SetDialerForTesting(zk::Dialer dialer) {
  std::lock_guard lock(state().dialer_mu);
  state().dialer = std::move(dialer);
}

void ResetForTesting() {
  std::lock_guard lock(state().open_mu);
  if (auto c = state().conn.exchange(nullptr)) c->Close();
}

}  // namespace internal
}  // namespace vyr::vzk
