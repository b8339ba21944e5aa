/*
 * Runs a ZooKeeper client session over a list of servers. Callers turn each operation into a
 * `Pending`, hand it to `Submit` and block until another thread finishes it. One background thread
 * dials, performs the handshake, replays credentials and watches, then reads replies and events
 * until the connection drops and it tries the next address. A second thread sends pings and fails
 * requests whose answer is overdue. Queues, state and watch maps are guarded by `mu_`, while
 * `write_mu_`, taken first when both are needed, keeps queue order equal to wire order. Watches
 * survive a reconnect and end with their event, expiry or `Close`.
 */
#include "shared/vzk/zk/zk.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "shared/base/strings.h"
#include "shared/vzk/zk/jute.h"
#include "shared/vzk/zk/transport.h"

namespace vyr::zk {
namespace {

// Null for a number not listed here. Server error numbers are cast straight to `Code` in
// `Dispatch`, so unlisted values can occur, and `ZkError::Error` then prints the number instead.
const char* CodeText(Code code) {
  switch (code) {
    case Code::kOk: return "zk: ok";
    case Code::kSystemError: return "zk: system error";
    case Code::kRuntimeInconsistency: return "zk: runtime inconsistency";
    case Code::kDataInconsistency: return "zk: data inconsistency";
    case Code::kConnectionLoss: return "zk: connection has been lost";
    case Code::kMarshallingError: return "zk: error marshalling or unmarshalling data";
    case Code::kUnimplemented: return "zk: operation is not implemented";
    case Code::kOperationTimeout: return "zk: operation timed out";
    case Code::kBadArguments: return "zk: invalid arguments";
    case Code::kNewConfigNoQuorum: return "zk: no quorum of the new configuration is connected";
    case Code::kReconfigInProgress: return "zk: a reconfiguration is in progress";
    case Code::kApiError: return "zk: api error";
    case Code::kNoNode: return "zk: node does not exist";
    case Code::kNoAuth: return "zk: not authenticated";
    case Code::kBadVersion: return "zk: version conflict";
    case Code::kNoChildrenForEphemerals: return "zk: ephemeral nodes may not have children";
    case Code::kNodeExists: return "zk: node already exists";
    case Code::kNotEmpty: return "zk: node has children";
    case Code::kSessionExpired: return "zk: session has been expired by the server";
    case Code::kInvalidCallback: return "zk: invalid callback specified";
    case Code::kInvalidAcl: return "zk: invalid ACL specified";
    case Code::kAuthFailed: return "zk: client authentication failed";
    case Code::kClosing: return "zk: zookeeper is closing";
    case Code::kNothing: return "zk: no server responses to process";
    case Code::kSessionMoved: return "zk: session moved to another server, so operation is ignored";
    case Code::kNotReadOnly: return "zk: state-changing request is passed to read-only server";
    case Code::kEphemeralOnLocalSession: return "zk: ephemeral node on a local session";
    case Code::kNoWatcher: return "zk: no such watcher";
    case Code::kReconfigDisabled: return "zk: reconfiguration is disabled";
    case Code::kSessionClosedRequireSaslAuth:
      return "zk: session closed because the client failed to authenticate";
    case Code::kQuotaExceeded: return "zk: quota has been exceeded";
    case Code::kThrottledOp: return "zk: operation was throttled";
    case Code::kNoServer: return "zk: could not connect to a server";
    case Code::kConnectionClosed: return "zk: connection closed";
  }
  return nullptr;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The session password of a new session: sixteen zero bytes.
const std::string& ZeroPassword() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed.
  static const std::string* p = new std::string(jute::kPasswordLength, '\0');
  return *p;
}

// SetWatches packets are kept well under the server's packet limit.
constexpr size_t kSetWatchesBatch = 128 * 1024;

// How long Close() waits for the server to confirm the end of the session.
constexpr milliseconds kCloseWait{2000};

// The least session time-out a ZooKeeper server grants with its default
// tick (two ticks of 2 s): the client's limits assume no less before the
// server has answered.
constexpr milliseconds kAssumedMinSessionTimeout{4000};
// Floor for `DialTimeout()`: sharing the time-out among many addresses would otherwise leave each
// dial too little time to succeed.
constexpr milliseconds kMinDialTimeout{1000};

// After a full pass over the addresses has failed, the background task
// waits this long (doubling up to the maximum) before the next pass, unless
// a new request or Close() wakes it earlier.
constexpr milliseconds kFirstBackoff{50};
constexpr milliseconds kMaxBackoff{1000};

// Which kind of watch a request asks for. Together with the reply code it decides which watch map
// the channel joins, see `Dispatch`.
enum class WatchKind { kNone, kData, kExists, kChild };

// One request, from its submission to its answer.
struct Pending {
  // Needed again when the reply arrives: a reply header carries no operation type, so the body is
  // decoded according to this field.
  int32_t op = 0;
  int32_t xid = 0;
  std::string packet;      // the whole request, length prefix included
  // Value of `failed_attempts_` at queueing time. With three addresses and a mark of 5, the
  // request fails when the counter reaches 8.
  uint64_t fail_mark = 0;  // failed attempts already counted when it began waiting
  WatchKind watch_kind = WatchKind::kNone;
  std::string watch_path;
  Watch watch;
  std::string auth_scheme, auth_data;  // AddAuth only
  Clock::time_point sent;              // when it went out (in flight only)

  // Written by whoever finishes the request, read by the waiter after done.
  jute::Reply reply;
  Code code = Code::kOk;

  // A request is taken off its queue under the connection's `mu_` before this is called, so it has
  // one finisher. Setting `done` under `mu` also publishes `reply` to the waiter, which is why
  // `reply` must be filled in beforehand and left alone afterwards.
  void Finish(Code c) {
    std::lock_guard lock(mu);
    code = c;
    done = true;
    cv.notify_one();
  }
  Code Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return code;
  }
  // False when the time ran out. The request then still sits in its queue, and whoever empties
  // that queue finishes it.
  bool WaitFor(milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
using PendingPtr = std::shared_ptr<Pending>;

using WatchMap = std::unordered_map<std::string, std::vector<Watch>>;

// ZooKeeper's path rules: absolute, no empty, "." or ".." component, no
// trailing slash (but "/"), no NUL.
bool ValidPath(const std::string& path) {
  // This test also makes the `path[0]` and `path.back()` accesses valid, since an empty path stops
  // here.
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  // Walks the components between slashes. For "/a//b" the first part is "a" (start 1, end 2), then
  // start and end are both 3, the part is empty and the path is refused. For "/a/b" start reaches
  // 5, past the size of 4, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Only tells whether the name resolves; the addresses found are discarded. The zeroed hints leave
// the address family open, so an IPv4 or an IPv6 result will do.
bool Resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  ::freeaddrinfo(list);
  return true;
}

// Sends each watch its single event and closes the channel. The channels have room for one event
// and the watches were removed from their map beforehand, so the send does not wait for a reader.
// Called without `mu_`.
void Deliver(std::vector<std::pair<std::string, Watch>>& watches, EventType type,
             const error& err) {
  for (auto& [path, w] : watches) {
    w->Send(Event{type, path, err});
    w->Close();
  }
}

class ConnImpl final : public Conn {
 public:
  // `servers` must not be empty: `Run` takes a remainder by its size and `DialTimeout` divides by
  // it. `Connect` checks this first.
  ConnImpl(std::vector<std::string> servers, Options options)
      : servers_(std::move(servers)),
        options_(std::move(options)),
        password_(ZeroPassword()),
        ping_packet_(jute::EncodeHeaderOnly(jute::kXidPing, jute::kOpPing)) {
    // A requested 1000 ms starts out as 4000 ms here, or as `max_session_timeout` if that is
    // lower. The handshake replaces the value with what the server granted.
    SetTimeout(std::max(options_.session_timeout, kAssumedMinSessionTimeout));
  }

  // The threads capture `this`, so they have to be ended before the members go away. After an
  // explicit `Close` this call returns at once.
  ~ConnImpl() override { Close(); }

  // Kept apart from the constructor so that the threads see a fully constructed object. To be
  // called once, before the connection is handed out.
  void Start() {
    io_thread_ = std::thread([this] { Run(); });
    ping_thread_ = std::thread([this] { PingLoop(); });
  }

  // Auth packets share one fixed xid, so `Submit` does not number them and their replies are
  // matched by order in `auth_inflight_`. Once the server has accepted the credentials, `Dispatch`
  // stores them in `auths_` and `GoLive` sends them again on each new connection.
  error AddAuth(const std::string& scheme, const std::string& auth) override {
    auto p = std::make_shared<Pending>();
    p->op = jute::kOpSetAuth;
    p->xid = jute::kXidAuth;
    p->packet = jute::EncodeAuth(scheme, auth);
    p->auth_scheme = scheme;
    p->auth_data = auth;
    Submit(p);
    return MakeError(p->Wait());
  }

  Result<std::pair<bool, Stat>> Exists(const std::string& path) override {
    return ExistsImpl(path, nullptr);
  }
  Result<std::pair<bool, Stat>> ExistsW(const std::string& path, Watch* watch) override {
    if (watch == nullptr) return MakeError(Code::kBadArguments);
    return ExistsImpl(path, watch);
  }

  Result<std::pair<std::string, Stat>> Get(const std::string& path) override {
    return GetImpl(path, nullptr);
  }
  Result<std::pair<std::string, Stat>> GetW(const std::string& path, Watch* watch) override {
    if (watch == nullptr) return MakeError(Code::kBadArguments);
    return GetImpl(path, watch);
  }

  Result<Stat> Set(const std::string& path, const std::string& data, int32_t version) override {
    if (!ValidPath(path)) return MakeError(Code::kBadArguments);
    // The 0 is a placeholder xid. The real one is written into the packet by `Submit` under the
    // lock, so numbering follows queue order.
    auto p = Request(jute::kOpSetData, jute::EncodeSetData(0, path, data, version));
    if (Code c = p->Wait(); c != Code::kOk) return MakeError(c);
    return p->reply.stat;
  }

  Result<std::string> Create(const std::string& path, const std::string& data,
                             const std::vector<Acl>& acl) override {
    if (!ValidPath(path)) return MakeError(Code::kBadArguments);
    auto p = Request(jute::kOpCreate, jute::EncodeCreate(0, path, data, acl, 0));
    if (Code c = p->Wait(); c != Code::kOk) return MakeError(c);
    // The reply may be moved from: `Dispatch` does not touch it after `Finish`, and this caller is
    // the only waiter.
    return std::move(p->reply.path);
  }

  Result<std::vector<std::string>> Children(const std::string& path) override {
    return ChildrenImpl(path, nullptr);
  }
  Result<std::vector<std::string>> ChildrenW(const std::string& path, Watch* watch) override {
    if (watch == nullptr) return MakeError(Code::kBadArguments);
    return ChildrenImpl(path, watch);
  }

  error Delete(const std::string& path, int32_t version) override {
    if (!ValidPath(path)) return MakeError(Code::kBadArguments);
    auto p = Request(jute::kOpDelete, jute::EncodeDelete(0, path, version));
    return MakeError(p->Wait());
  }

  void Close() override;

  // Atomic because the background thread stores it without `mu_`. It is 0 until the first
  // handshake succeeds and keeps its last value after expiry or closing.
  int64_t SessionId() const override { return session_id_.load(std::memory_order_acquire); }

  // True also while disconnected, since requests are then queued for the next connection. It turns
  // false for good on expiry or closing.
  bool Usable() const override {
    std::lock_guard lock(mu_);
    return !closing_ && state_ != State::kExpired && state_ != State::kClosed;
  }

 private:
  // Moves back and forth between kConnecting and kConnected as connections come and go. kExpired
  // ends that, and `Close` sets kClosed from whichever state it finds, after which nothing changes
  // it.
  enum class State { kConnecting, kConnected, kExpired, kClosed };

  // --- Requests ---

  PendingPtr Request(int32_t op, std::string packet, WatchKind kind = WatchKind::kNone,
                     const std::string* path = nullptr) {
    auto p = std::make_shared<Pending>();
    p->op = op;
    p->packet = std::move(packet);
    if (kind != WatchKind::kNone) {
      p->watch_kind = kind;
      p->watch_path = *path;
      p->watch = std::make_shared<base::Chan<Event>>(1);  // delivery never blocks
    }
    Submit(p);
    return p;
  }

  Result<std::pair<bool, Stat>> ExistsImpl(const std::string& path, Watch* watch) {
    // Cleared first so that a failing call leaves the caller with a null watch rather than an old
    // one.
    if (watch) *watch = nullptr;
    if (!ValidPath(path)) return MakeError(Code::kBadArguments);
    auto p = Request(jute::kOpExists, jute::EncodePathWatch(0, jute::kOpExists, path, watch != nullptr),
                     watch ? WatchKind::kExists : WatchKind::kNone, &path);
    const Code c = p->Wait();
    // A missing node is an answer here, not an error: the call returns false with an empty `Stat`,
    // and the watch is still handed over because it is registered to fire when the node is
    // created.
    if (c != Code::kOk && c != Code::kNoNode) return MakeError(c);
    if (watch) *watch = std::move(p->watch);
    if (c == Code::kNoNode) return std::make_pair(false, Stat{});
    return std::make_pair(true, p->reply.stat);
  }

  Result<std::pair<std::string, Stat>> GetImpl(const std::string& path, Watch* watch) {
    if (watch) *watch = nullptr;
    if (!ValidPath(path)) return MakeError(Code::kBadArguments);
    auto p = Request(jute::kOpGetData, jute::EncodePathWatch(0, jute::kOpGetData, path, watch != nullptr),
                     watch ? WatchKind::kData : WatchKind::kNone, &path);
    // Unlike `ExistsImpl`, a missing node is an error here. `Dispatch` registers no watch in that
    // case, so the caller's pointer stays null.
    if (Code c = p->Wait(); c != Code::kOk) return MakeError(c);
    if (watch) *watch = std::move(p->watch);
    return std::make_pair(std::move(p->reply.data), p->reply.stat);
  }

  Result<std::vector<std::string>> ChildrenImpl(const std::string& path, Watch* watch) {
    if (watch) *watch = nullptr;
    if (!ValidPath(path)) return MakeError(Code::kBadArguments);
    auto p = Request(jute::kOpGetChildren,
                     jute::EncodePathWatch(0, jute::kOpGetChildren, path, watch != nullptr),
                     watch ? WatchKind::kChild : WatchKind::kNone, &path);
    if (Code c = p->Wait(); c != Code::kOk) return MakeError(c);
    if (watch) *watch = std::move(p->watch);
    return std::move(p->reply.children);
  }

  // Hands out 1 up to INT32_MAX and then starts again at 1. The protocol reserves negative numbers
  // for pings, watch events and the like, so letting the counter overflow would confuse requests
  // with those.
  int32_t NextXidLocked() {
    const int32_t xid = next_xid_;
    next_xid_ = next_xid_ == INT32_MAX ? 1 : next_xid_ + 1;
    return xid;
  }

  // Sends `p` now when connected, else queues it for the next connection.
  // `write_mu_` is held across the queueing and the write, so the order of
  // the in-flight queue is the order on the wire.
  void Submit(const PendingPtr& p) {
    std::unique_lock wlock(write_mu_);
    std::unique_lock lock(mu_);
    // A request refused here has entered no queue, so finishing it directly, with both locks held,
    // cannot collide with another finisher.
    if (state_ == State::kExpired) return p->Finish(Code::kSessionExpired);
    if (closing_ || state_ == State::kClosed) return p->Finish(Code::kConnectionClosed);
    if (p->op != jute::kOpSetAuth) {
      p->xid = NextXidLocked();
      jute::PatchXid(&p->packet, p->xid);
    }
    if (state_ != State::kConnected) {
      // The waiting request keeps its xid and packet until `GoLive` sends it. Raising
      // `waiting_added_` and notifying cuts short the pause in `Run`, so a new request triggers a
      // dial at once.
      p->fail_mark = failed_attempts_;
      waiting_.push_back(p);
      ++waiting_added_;
      cv_.notify_all();
      return;
    }
    p->sent = Clock::now();
    (p->op == jute::kOpSetAuth ? auth_inflight_ : inflight_).push_back(p);
    // The local copy keeps the transport alive after `mu_` is released, even if `Disconnect`
    // clears `transport_` meanwhile. `mu_` is dropped for the write because that can block, and
    // the reader needs it to deliver answers.
    std::shared_ptr<Transport> t = transport_;
    lock.unlock();
    Write(t, p->packet);
  }

  // Called with `write_mu_` held. A write that fails or is not taken within
  // its limit closes the transport; the reader then fails what is in flight
  // with kConnectionLoss.
  void Write(const std::shared_ptr<Transport>& t, const std::string& bytes) {
    // With a time-out of 6000 ms the write may take up to 4000 ms. Closing is enough on failure:
    // the blocked read returns and `Disconnect` cleans up, so the caller learns of it through its
    // `Pending`.
    if (t->WriteAll(bytes.data(), bytes.size(), Timeout() * 2 / 3)) t->Close();
    last_send_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The session time-out the client's limits derive from (see Options).
  milliseconds Timeout() const { return milliseconds(timeout_ms_.load(std::memory_order_relaxed)); }
  // Every change goes through this cap, including the value granted by the server. A granted 40000
  // ms with a maximum of 10000 ms makes the client work with 10000 ms.
  void SetTimeout(milliseconds t) {
    timeout_ms_.store(std::min(t, options_.max_session_timeout).count(), std::memory_order_relaxed);
  }
  // Each step of a dial: the time-out shared among the addresses.
  milliseconds DialTimeout() const {
    // With a time-out of 6000 ms, three addresses get 2000 ms each. Ten would get 600 ms, which is
    // raised to 1000 ms.
    return std::max(Timeout() / static_cast<int64_t>(servers_.size()), kMinDialTimeout);
  }

  // --- Background task ---

  void Run();
  // Dials `address` and establishes the session on it. Null with `*expired`
  // false when the attempt failed.
  std::shared_ptr<Transport> Handshake(const std::string& address, bool* expired);
  // Makes `t` the live connection: credentials, watches and waiting requests go out.
  bool GoLive(const std::shared_ptr<Transport>& t);
  void ReadLoop(const std::shared_ptr<Transport>& t);
  // False on a protocol violation (the connection is then dropped).
  bool Dispatch(std::string_view packet);
  void HandleEvent(const jute::WatcherEvent& ev);
  void RegisterWatchLocked(const PendingPtr& p);
  void Disconnect(const std::shared_ptr<Transport>& t);
  void AttemptFailed();
  void Expire();
  void PingLoop();
  std::string SetWatchesPacketsLocked();
  std::vector<std::pair<std::string, Watch>> TakeAllWatchesLocked();

  const std::vector<std::string> servers_;
  const Options options_;

  std::mutex close_mu_;  // one Close() at a time
  bool close_done_ = false;

  std::mutex write_mu_;  // taken before mu_
  mutable std::mutex mu_;
  // Shared by the pause in `Run` and the waits in `PingLoop`, hence the `notify_all` calls: waking
  // just one could reach the wrong thread.
  std::condition_variable cv_;
  State state_ = State::kConnecting;
  bool closing_ = false;
  std::shared_ptr<Transport> transport_;  // the live connection
  // Published so that `Close` can shut a connection whose handshake is blocked in a read or write.
  std::shared_ptr<Transport> attempt_;    // the connection being set up
  std::deque<PendingPtr> waiting_;        // not sent yet
  std::deque<PendingPtr> inflight_;       // sent, in wire order
  std::deque<PendingPtr> auth_inflight_;  // auth packets sent (null: a re-sent one)
  // Accepted credentials only, in order of acceptance.
  std::vector<std::pair<std::string, std::string>> auths_;
  WatchMap data_watches_, exist_watches_, child_watches_;
  uint64_t failed_attempts_ = 0;
  // Only grows, so a change reliably means a new request. The length of `waiting_` would not,
  // since it also shrinks.
  uint64_t waiting_added_ = 0;
  int32_t next_xid_ = 1;

  // Only the background task touches these.
  int64_t last_zxid_ = 0;
  std::string password_;

  std::atomic<int64_t> session_id_{0};
  std::atomic<milliseconds::rep> timeout_ms_{0};
  std::atomic<Clock::rep> last_send_{0};
  const std::string ping_packet_;

  std::thread io_thread_, ping_thread_;
};

// Body of the background thread: one address per turn, round robin, for as long as the session
// lives. After a lost connection the loop goes on with the address after the one just used.
void ConnImpl::Run() {
  size_t next = 0;
  size_t failures_in_row = 0;
  milliseconds backoff = kFirstBackoff;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closing_ || state_ == State::kExpired) return;
    }
    const std::string& address = servers_[next];
    next = (next + 1) % servers_.size();

    bool expired = false;
    std::shared_ptr<Transport> t = Handshake(address, &expired);
    if (expired) return Expire();
    if (!t) {
      AttemptFailed();
      // Pauses only after a full pass. With three addresses that is after failures 3, 6, 9 and so
      // on, for 50, 100, 200, 400, 800 and then 1000 ms each time.
      if (++failures_in_row % servers_.size() == 0) {
        std::unique_lock lock(mu_);
        // Read under `mu_`, which `wait_for` releases atomically, so a request queued after this
        // point is noticed even if its notification comes before the wait starts.
        const uint64_t seen = waiting_added_;
        cv_.wait_for(lock, backoff, [&] { return closing_ || waiting_added_ != seen; });
        backoff = std::min(backoff * 2, kMaxBackoff);
      }
      continue;
    }
    failures_in_row = 0;
    backoff = kFirstBackoff;
    // `Disconnect` runs in both cases. When `GoLive` refuses because of closing, the transport was
    // never published and still has to be closed.
    if (GoLive(t)) ReadLoop(t);
    Disconnect(t);
  }
}

std::shared_ptr<Transport> ConnImpl::Handshake(const std::string& address, bool* expired) {
  *expired = false;
  auto dialed = options_.dialer(address, DialTimeout());
  if (!dialed.ok() || !dialed.value) return nullptr;
  std::shared_ptr<Transport> t(std::move(dialed.value));
  {
    std::lock_guard lock(mu_);
    // `Close` may have run during the dial, when `attempt_` was not yet set and it could not reach
    // this transport. The check and the publication share one lock, so one side or the other
    // closes it.
    if (closing_) {
      t->Close();
      return nullptr;
    }
    attempt_ = t;
  }
  auto drop = [&]() -> std::shared_ptr<Transport> {
    t->Close();
    std::lock_guard lock(mu_);
    attempt_ = nullptr;
    return nullptr;
  };

  jute::ConnectRequest req;
  req.last_zxid_seen = last_zxid_;
  req.timeout_ms = static_cast<int32_t>(options_.session_timeout.count());
  // Zero with an all-zero password asks for a new session. After the first success the stored id
  // and password ask the server to resume the same one, which keeps its ephemeral nodes.
  req.session_id = session_id_.load(std::memory_order_acquire);
  req.password = password_;
  const std::string out = jute::EncodeConnectRequest(req);
  // Session creation is a quorum write: a loaded ensemble answers in
  // seconds, so the reply gets a limit of its own.
  const milliseconds wait = Timeout() * 2 / 3;
  if (t->WriteAll(out.data(), out.size(), wait)) return drop();

  uint8_t len_bytes[4];
  if (t->ReadFull(len_bytes, 4, wait)) return drop();
  const uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                       (uint32_t{len_bytes[2]} << 8) | uint32_t{len_bytes[3]};
  // Bounds the allocation before anything is read. A connect response is a small record, so a
  // length of zero or beyond 4096 is taken as a broken peer and the attempt counts as failed.
  if (len == 0 || len > 4096) return drop();
  std::string body(len, '\0');
  if (t->ReadFull(body.data(), len, wait)) return drop();
  jute::ConnectResponse resp;
  if (!jute::DecodeConnectResponse(body, &resp)) return drop();
  // The server's way of saying that the session to be resumed no longer exists. Trying other
  // addresses would not help, so `Run` ends the session instead of counting a failed attempt.
  if (resp.session_id == 0) {
    drop();
    *expired = true;
    return nullptr;
  }
  if (resp.timeout_ms <= 0) return drop();
  password_ = resp.password;
  session_id_.store(resp.session_id, std::memory_order_release);
  SetTimeout(milliseconds(resp.timeout_ms));  // capped: see Options
  std::lock_guard lock(mu_);
  attempt_ = nullptr;
  return t;
}

// Holds both locks from the state change until the batch is assembled, and `write_mu_` until it is
// written. A `Submit` that comes right after the switch to kConnected therefore waits and cannot
// get ahead of the older requests. False means that closing has begun.
bool ConnImpl::GoLive(const std::shared_ptr<Transport>& t) {
  std::unique_lock wlock(write_mu_);
  std::unique_lock lock(mu_);
  if (closing_) return false;
  transport_ = t;
  state_ = State::kConnected;
  // Credentials first (the server applies them on arrival), then the
  // watches, then whatever waited for the connection.
  std::string out;
  for (const auto& [scheme, auth] : auths_) {
    out += jute::EncodeAuth(scheme, auth);
    // The null entry takes the place of the reply to come, so replies to later `AddAuth` calls
    // still line up. It has no waiter, and on success it is popped without adding the same
    // credentials to `auths_` again.
    auth_inflight_.push_back(nullptr);
  }
  out += SetWatchesPacketsLocked();
  const Clock::time_point now = Clock::now();
  for (PendingPtr& p : waiting_) {
    out += p->packet;
    // The answer deadline counts from here, not from submission, so time spent waiting for a
    // connection is not held against the server.
    p->sent = now;
    (p->op == jute::kOpSetAuth ? auth_inflight_ : inflight_).push_back(std::move(p));
  }
  waiting_.clear();
  last_send_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  cv_.notify_all();
  lock.unlock();
  if (!out.empty()) Write(t, out);
  return true;
}

// Re-arms all registered watches on a new connection, in as many packets as needed. `last_zxid_`
// lets the server fire at once the watches whose node changed while the client was away. Each path
// goes out once per map, however many channels wait on it.
std::string ConnImpl::SetWatchesPacketsLocked() {
  std::string out;
  std::vector<std::string> lists[3];
  size_t size = 0;
  auto flush = [&] {
    if (lists[0].empty() && lists[1].empty() && lists[2].empty()) return;
    out += jute::EncodeSetWatches(last_zxid_, lists[0], lists[1], lists[2]);
    for (auto& l : lists) l.clear();
    size = 0;
  };
  const WatchMap* maps[3] = {&data_watches_, &exist_watches_, &child_watches_};
  for (int i = 0; i < 3; ++i) {
    for (const auto& [path, watches] : *maps[i]) {
      if (watches.empty()) continue;
      // The 4 is the length prefix of a string on the wire. Paths of 60 bytes count as 64, so 2048
      // of them fill one packet and the next starts another. A path larger than the batch still
      // goes out, in a packet of its own.
      if (size + path.size() + 4 > kSetWatchesBatch) flush();
      lists[i].push_back(path);
      size += path.size() + 4;
    }
  }
  flush();
  return out;
}

void ConnImpl::ReadLoop(const std::shared_ptr<Transport>& t) {
  // Must stay longer than the ping interval of a third. With 6000 ms an idle connection is pinged
  // after 2000 ms, and the answer keeps this 4000 ms limit from running out, so hitting it means
  // the server has gone quiet.
  const milliseconds read_timeout = Timeout() * 2 / 3;
  std::string packet;
  while (true) {
    uint8_t len_bytes[4];
    if (t->ReadFull(len_bytes, 4, read_timeout)) return;
    const uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                         (uint32_t{len_bytes[2]} << 8) | uint32_t{len_bytes[3]};
    // The lower bound guarantees a whole reply header for `Dispatch`, which cuts the packet at
    // that size. The upper bound limits what `resize` allocates.
    if (len < jute::kReplyHeaderSize || len > jute::kMaxPacket) return;
    packet.resize(len);
    if (t->ReadFull(packet.data(), len, read_timeout)) return;
    if (!Dispatch(packet)) return;
  }
}

bool ConnImpl::Dispatch(std::string_view packet) {
  jute::ReplyHeader h;
  if (!jute::DecodeReplyHeader(packet, &h)) return false;
  // Only ever moves forward: a header carrying a lower zxid must not pull back the point from
  // which missed changes are reported.
  if (h.zxid > last_zxid_) last_zxid_ = h.zxid;
  const std::string_view body = packet.substr(jute::kReplyHeaderSize);
  switch (h.xid) {
    case jute::kXidPing:
    case jute::kXidSetWatches:
      // Neither has a waiter or a queue entry. Their arrival matters only because it restarts the
      // time limit of the reader.
      return true;
    case jute::kXidWatchEvent: {
      jute::Reply r;
      if (!jute::DecodeReplyBody(body, jute::kOpNotify, 0, &r)) return false;
      HandleEvent(r.event);
      return true;
    }
    case jute::kXidAuth: {
      PendingPtr p;
      {
        std::lock_guard lock(mu_);
        if (auth_inflight_.empty()) return false;
        p = std::move(auth_inflight_.front());
        auth_inflight_.pop_front();
        // Null entries stand for credentials that are already in the list, so only newly accepted
        // ones are added.
        if (p && h.err == 0) auths_.emplace_back(p->auth_scheme, p->auth_data);
        if (h.err != 0) {
          // The server drops a connection whose credentials it refused:
          // requests from now on wait for the next one.
          if (state_ == State::kConnected) state_ = State::kConnecting;
          transport_ = nullptr;
        }
      }
      if (p) p->Finish(h.err == 0 ? Code::kOk : Code::kAuthFailed);
      return h.err == 0;
    }
    default:
      break;
  }
  PendingPtr p;
  {
    std::lock_guard lock(mu_);
    // Answers come in the order of the requests, so anything but the front xid means that the two
    // sides disagree. This also covers a late answer to a request that `PingLoop` has taken out as
    // overdue: the connection is dropped.
    if (inflight_.empty() || inflight_.front()->xid != h.xid) return false;
    p = std::move(inflight_.front());
    inflight_.pop_front();
  }
  // The request is already off the queue, so it must be finished here; `Disconnect` would no
  // longer find it.
  if (!jute::DecodeReplyBody(body, p->op, h.err, &p->reply)) {
    p->Finish(Code::kMarshallingError);
    return false;
  }
  const auto code = static_cast<Code>(h.err);
  if (p->watch_kind != WatchKind::kNone) {
    // Registered before the next packet is read, so an event that follows
    // the reply always finds its watch.
    std::lock_guard lock(mu_);
    WatchMap* map = nullptr;
    // Follows the server's own bookkeeping, which `SetWatchesPacketsLocked` has to reproduce
    // later. An exists watch on a present node is a data watch, while on a missing node it waits
    // for creation. With other codes the server sets no watch, so none is kept.
    if (code == Code::kOk) {
      map = p->watch_kind == WatchKind::kChild ? &child_watches_ : &data_watches_;
    } else if (code == Code::kNoNode && p->watch_kind == WatchKind::kExists) {
      map = &exist_watches_;
    }
    if (map) (*map)[p->watch_path].push_back(p->watch);
  }
  // Comes after the registration, so a caller that has its answer already has a working watch.
  p->Finish(code);
  return true;
}

void ConnImpl::HandleEvent(const jute::WatcherEvent& ev) {
  constexpr int32_t kStateExpired = -112;
  const auto type = static_cast<EventType>(ev.type);
  // An event without a type reports a change of session state rather than of a node. Only expiry
  // is acted on.
  if (type == EventType::kNone) {
    if (ev.state == kStateExpired) Expire();
    return;
  }
  std::vector<std::pair<std::string, Watch>> fired;
  {
    std::lock_guard lock(mu_);
    // Watches fire once, so the whole entry leaves the map together with its channels. Otherwise
    // the next reconnect would arm them again.
    auto take = [&](WatchMap& map) {
      auto it = map.find(ev.path);
      if (it == map.end()) return;
      for (Watch& w : it->second) fired.emplace_back(ev.path, std::move(w));
      map.erase(it);
    };
    switch (type) {
      case EventType::kNodeCreated:
      case EventType::kNodeDataChanged:
        take(data_watches_);
        take(exist_watches_);
        break;
      case EventType::kNodeDeleted:
        take(data_watches_);
        take(exist_watches_);
        take(child_watches_);
        break;
      case EventType::kNodeChildrenChanged:
        take(child_watches_);
        break;
      default:
        break;  // kinds this client never asks for
    }
  }
  // Outside `mu_`, so that a woken receiver can issue new requests without contending for the
  // lock.
  Deliver(fired, type, nullptr);
}

// Requests in flight fail, as their outcome is unknown and resending could carry them out twice.
// Those in `waiting_` never went out and stay, as do the watches, for the next `GoLive`.
void ConnImpl::Disconnect(const std::shared_ptr<Transport>& t) {
  t->Close();
  std::deque<PendingPtr> lost, lost_auth;
  {
    std::lock_guard lock(mu_);
    if (transport_ == t) transport_ = nullptr;
    // Only a live state is turned back, so kExpired and kClosed are not undone.
    if (state_ == State::kConnected) state_ = State::kConnecting;
    lost.swap(inflight_);
    lost_auth.swap(auth_inflight_);
  }
  for (auto& p : lost) p->Finish(Code::kConnectionLoss);
  for (auto& p : lost_auth) {
    if (p) p->Finish(Code::kConnectionLoss);
  }
}

void ConnImpl::AttemptFailed() {
  std::vector<PendingPtr> failed;
  {
    std::lock_guard lock(mu_);
    ++failed_attempts_;
    // A request fails once every address has been tried since it began waiting.
    std::deque<PendingPtr> keep;
    // Rebuilds the queue in its old order. Finishing the failed ones is left until `mu_` is
    // released.
    for (auto& p : waiting_) {
      if (failed_attempts_ - p->fail_mark >= servers_.size()) {
        failed.push_back(std::move(p));
      } else {
        keep.push_back(std::move(p));
      }
    }
    waiting_.swap(keep);
  }
  for (auto& p : failed) p->Finish(Code::kNoServer);
}

// Empties the three maps and hands the channels to the caller, who must deliver a final event to
// them after releasing `mu_`.
std::vector<std::pair<std::string, Watch>> ConnImpl::TakeAllWatchesLocked() {
  std::vector<std::pair<std::string, Watch>> all;
  for (WatchMap* map : {&data_watches_, &exist_watches_, &child_watches_}) {
    for (auto& [path, watches] : *map) {
      for (Watch& w : watches) all.emplace_back(path, std::move(w));
    }
    map->clear();
  }
  return all;
}

void ConnImpl::Expire() {
  // kSessionExpired means the request never went out; one that was sent
  // may or may not have been carried out and fails as a lost connection.
  std::deque<PendingPtr> unsent, sent;
  std::vector<std::pair<std::string, Watch>> watches;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    // Makes a repeated call harmless and leaves a session that is already closed alone.
    if (state_ == State::kExpired || state_ == State::kClosed) return;
    state_ = State::kExpired;
    t = std::move(transport_);
    unsent.swap(waiting_);
    for (auto* q : {&inflight_, &auth_inflight_}) {
      for (auto& p : *q) {
        if (p) sent.push_back(std::move(p));
      }
      q->clear();
    }
    watches = TakeAllWatchesLocked();
    cv_.notify_all();
  }
  if (t) t->Close();
  for (auto& p : unsent) p->Finish(Code::kSessionExpired);
  for (auto& p : sent) p->Finish(Code::kConnectionLoss);
  Deliver(watches, EventType::kNone, MakeError(Code::kSessionExpired));
}

// Body of the ping thread, which also enforces the answer deadline. It holds `mu_` except while
// waiting, finishing a request or writing.
void ConnImpl::PingLoop() {
  std::unique_lock lock(mu_);
  while (!closing_ && state_ != State::kExpired) {
    if (state_ != State::kConnected) {
      cv_.wait(lock);
      continue;
    }
    const milliseconds timeout = Timeout();
    const Clock::time_point now = Clock::now();
    // The oldest request of each queue bounds the wait: answers come in
    // order, so no later one can be answered before it.
    PendingPtr overdue;
    // Next moment to act: a third of the time-out after the last write, or an earlier request
    // deadline. `Submit` need not wake this thread for a sent request, because the request's
    // deadline lies a full time-out ahead and the wait ends well before that.
    Clock::time_point due =
        Clock::time_point{Clock::duration(last_send_.load(std::memory_order_relaxed))} +
        timeout / 3;
    for (std::deque<PendingPtr>* q : {&inflight_, &auth_inflight_}) {
      // A null front is a credential sent again by `GoLive`, which has no caller to fail.
      if (q->empty() || !q->front()) continue;
      const Clock::time_point deadline = q->front()->sent + timeout;
      // Takes at most one request per pass. If both queues are late, the second is found on a
      // later pass or failed by `Disconnect`.
      if (deadline <= now && !overdue) {
        overdue = std::move(q->front());
        q->pop_front();
      }
      due = std::min(due, deadline);
    }
    if (overdue) {
      // A server that keeps the connection (and answers pings) but not the
      // request: the call fails at its deadline and the connection is given
      // up, so the session moves on to a working one.
      std::shared_ptr<Transport> t = transport_;
      lock.unlock();
      overdue->Finish(Code::kOperationTimeout);
      // Ends the read in `ReadLoop`, after which `Disconnect` fails the remaining requests with
      // kConnectionLoss and `Run` goes on to the next address.
      if (t) t->Close();
      lock.lock();
      continue;
    }
    if (now < due) {
      // Waking early is harmless: the loop computes everything afresh, including a `last_send_`
      // that other writes have moved on.
      cv_.wait_until(lock, due);
      continue;
    }
    // `mu_` has to be released before `write_mu_` is taken, or the order of the locks would be
    // reversed and could deadlock with `Submit`. The state is read again below because the
    // connection may have changed in between.
    lock.unlock();
    {
      std::lock_guard wlock(write_mu_);
      std::shared_ptr<Transport> t;
      {
        std::lock_guard l(mu_);
        if (state_ == State::kConnected) t = transport_;
      }
      if (t) Write(t, ping_packet_);
    }
    lock.lock();
  }
}

void ConnImpl::Close() {
  std::lock_guard close_lock(close_mu_);
  // A second caller waits on `close_mu_` until the first has finished and then finds nothing left
  // to do.
  if (close_done_) return;
  close_done_ = true;

  // Ask the server to end the session while requests sent before still
  // get their answers; nothing new is accepted from here on.
  PendingPtr bye;
  {
    std::unique_lock wlock(write_mu_);
    std::unique_lock lock(mu_);
    // Set with `write_mu_` held, so a `Submit` under way has completed its write and later ones
    // are refused. The close request is therefore the last one on the wire.
    closing_ = true;
    cv_.notify_all();
    if (state_ == State::kConnected && transport_) {
      bye = std::make_shared<Pending>();
      bye->op = jute::kOpClose;
      bye->xid = NextXidLocked();
      bye->packet = jute::EncodeHeaderOnly(bye->xid, jute::kOpClose);
      inflight_.push_back(bye);
      std::shared_ptr<Transport> t = transport_;
      lock.unlock();
      Write(t, bye->packet);
    }
  }
  // Returns early when the answer arrives or the connection breaks, since both finish `bye`.
  // Answers to earlier requests come in before it.
  if (bye) bye->WaitFor(kCloseWait);

  std::deque<PendingPtr> failed;
  std::vector<std::pair<std::string, Watch>> watches;
  std::shared_ptr<Transport> t, attempt;
  {
    std::lock_guard lock(mu_);
    const bool expired = state_ == State::kExpired;
    state_ = State::kClosed;
    t = std::move(transport_);
    attempt = std::move(attempt_);
    // Whatever is still queued, including an unanswered `bye`, is moved out under the lock, so no
    // caller stays blocked.
    for (auto* q : {&waiting_, &inflight_, &auth_inflight_}) {
      for (auto& p : *q) {
        if (p) failed.push_back(std::move(p));
      }
      q->clear();
    }
    if (!expired) watches = TakeAllWatchesLocked();
    cv_.notify_all();
  }
  if (t) t->Close();
  if (attempt) attempt->Close();
  for (auto& p : failed) p->Finish(Code::kConnectionClosed);
  Deliver(watches, EventType::kNone, MakeError(Code::kConnectionClosed));

  // Joining comes after the transports are closed, because a blocked read would otherwise hold it
  // up. A dial still under way is not in `attempt_`, so the join lasts until the dialer returns.
  for (std::thread* th : {&io_thread_, &ping_thread_}) {
    if (!th->joinable()) continue;
    if (th->get_id() == std::this_thread::get_id()) {
      th->detach();
    } else {
      th->join();
    }
  }
}

}  // namespace

std::string ZkError::Error() const {
  if (const char* text = CodeText(code_)) return text;
  return "zk: unknown error (code " + std::to_string(static_cast<int32_t>(code_)) + ")";
}

// Success becomes a null error, which lets callers pass the result of `Wait()` straight through.
error MakeError(Code code) {
  if (code == Code::kOk) return nullptr;
  return std::make_shared<const ZkError>(code);
}

// Inverse of `MakeError`. An error of another type has no code of its own and is reported as
// kSystemError.
Code CodeOf(const error& err) {
  if (!err) return Code::kOk;
  if (auto z = dynamic_cast<const ZkError*>(err.get())) return z->code();
  return Code::kSystemError;
}

// Builds the id of ZooKeeper's digest scheme: the user name, a colon and the Base64 form of the
// SHA-1 of "user:password". The 20 digest bytes give 28 characters.
std::string DigestId(const std::string& user, const std::string& password) {
  std::string input = user + ":" + password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha1(), nullptr);
  // Overwrites the clear-text password in this buffer before it is freed. A plain memset could be
  // optimised away here.
  OPENSSL_cleanse(input.data(), input.size());
  // Sized for the largest digest: 64 bytes need 4 * 22 = 88 characters, plus one for the NUL that
  // `EVP_EncodeBlock` appends. The returned `n` does not count that NUL.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return user + ":" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

std::vector<Acl> DigestAcl(const std::string& user, const std::string& password, int32_t perms) {
  return {Acl{perms, "digest", DigestId(user, password)}};
}

// Checks the arguments, then starts the threads and returns without waiting for a connection. An
// unreachable ensemble therefore shows up in the first requests, as kNoServer, and not here.
Result<std::shared_ptr<Conn>> Conn::Connect(const std::vector<std::string>& servers,
                                            Options options) {
  if (!options.dialer) return NewError("zk: no dialer given");
  if (servers.empty()) return NewError("zk: empty server list");
  // Blanks around an entry are dropped. One malformed entry does not spoil
  // the list: it is named and left out.
  std::vector<std::string> usable;
  bool any_resolves = false;
  for (const std::string& entry : servers) {
    std::string s = base::TrimBlanks(entry);
    auto hp = SplitHostPort(s, 2181);
    if (!hp.ok()) {
      std::fprintf(stderr, "zk: skipping server: %s\n", hp.err->Error().c_str());
      continue;
    }
    usable.push_back(std::move(s));
    // Stops looking up names after the first success, which spares a slow lookup for each
    // remaining entry. Entries that do not resolve stay in the list, as their names may resolve by
    // the time they are dialed.
    if (!any_resolves) any_resolves = Resolves(hp.value.first);
  }
  if (usable.empty()) return NewError("zk: no usable address in the server list");
  if (!any_resolves) return NewError("zk: no host name of the server list resolves");
  // Zero or less would turn the limits derived from the time-out, such as those for reads and
  // writes, into zero or negative waits.
  if (options.session_timeout <= milliseconds(0) ||
      options.max_session_timeout <= milliseconds(0)) {
    return NewError("zk: time-outs must be positive");
  }
  auto conn = std::make_shared<ConnImpl>(std::move(usable), std::move(options));
  conn->Start();
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace vyr::zk
