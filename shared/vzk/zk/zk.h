// A ZooKeeper client speaking the wire protocol over a caller-supplied
// transport (plain TCP or TLS through OpenSSL).
//
// One Conn is one session. Connect() returns at once; a background task
// dials the addresses in turn through the dialer, establishes the session,
// keeps it alive with pings and, when a connection breaks, re-establishes
// the same session on the next address (sending the digest credentials
// added with AddAuth again, then the watches still outstanding). Requests
// made while no connection is up wait for one; when every address has been
// tried once without success they fail with Code::kNoServer.
//
// Thread-safety: every method may be called from any task at once; the
// requests share the one session and are answered in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/error.h"

namespace vyr::zk {

// Error codes of the server (zookeeper.h) and of this client.
enum class Code : int32_t {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kNewConfigNoQuorum = -13,
  kReconfigInProgress = -14,
  kApiError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidAcl = -114,
  kAuthFailed = -115,
  kClosing = -116,
  kNothing = -117,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kEphemeralOnLocalSession = -120,
  kNoWatcher = -121,
  kReconfigDisabled = -123,
  kSessionClosedRequireSaslAuth = -124,
  kQuotaExceeded = -125,
  kThrottledOp = -127,
  // Client-side conditions with no server code.
  kNoServer = -1000,     // every address tried once, none connected
  kConnectionClosed = -1001,  // the Conn was closed
};

// The error value of this client. Its text form is the fixed text of its
// code, e.g. "zk: node does not exist".
class ZkError final : public ErrorValue {
 public:
  explicit ZkError(Code code) : code_(code) {}
  std::string Error() const override;
  Code code() const { return code_; }

 private:
  Code code_;
};

// The error of `code`; null for kOk.
error MakeError(Code code);
// The code of `err` when it is a ZkError; kOk for null, kSystemError otherwise.
Code CodeOf(const error& err);

struct Stat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t version = 0;
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeral_owner = 0;
  int32_t data_length = 0;
  int32_t num_children = 0;
  int64_t pzxid = 0;
};

struct Acl {
  int32_t perms = 0;
  std::string scheme;
  std::string id;
};

constexpr int32_t kPermRead = 1, kPermWrite = 2, kPermCreate = 4, kPermDelete = 8,
                  kPermAdmin = 16, kPermAll = 31;

// ZooKeeper's digest identity "user:base64(sha1(user:password))".
std::string DigestId(const std::string& user, const std::string& password);
// One ACL entry granting `perms` to the digest identity of user/password.
std::vector<Acl> DigestAcl(const std::string& user, const std::string& password,
                           int32_t perms = kPermAll);

enum class EventType : int32_t {
  kNone = -1,
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
};

// A watch notification. `err` is set when the watch ended because the
// session did (expired or closed) rather than because the node changed.
struct Event {
  EventType type = EventType::kNone;
  std::string path;
  error err;
};

// A one-shot watch: receives exactly one Event, then is closed.
using Watch = std::shared_ptr<base::Chan<Event>>;

// A connected byte stream. Implementations: plain TCP and TLS (transport.h).
class Transport {
 public:
  virtual ~Transport() = default;
  // Writes all of `data` within `timeout`; an error when the stream broke
  // or the peer did not take the bytes in time (the stream is then unusable).
  virtual error WriteAll(const void* data, size_t len, std::chrono::milliseconds timeout) = 0;
  // Reads exactly `len` bytes, waiting at most `timeout`; an error on time-out,
  // end of stream or failure.
  virtual error ReadFull(void* data, size_t len, std::chrono::milliseconds timeout) = 0;
  // Unblocks pending reads and writes and releases the stream. Idempotent.
  virtual void Close() = 0;
};

// Opens a transport to "host:port". `timeout` bounds each step of the dial
// on its own (the TCP connect, then the TLS handshake).
using Dialer = std::function<Result<std::unique_ptr<Transport>>(
    const std::string& address, std::chrono::milliseconds timeout)>;

// The client's own limits all derive from one session time-out T: the
// server's answer once a session is established (never more than
// `max_session_timeout`), before that the time-out asked for, but no less
// than 4 s, the least a ZooKeeper server grants with its default tick of
// 2 s. A dial gets T divided among the addresses (at least 1 s) for its TCP
// connect and again for its TLS handshake; the connect reply and every write
// get two thirds of T; a request not answered within T fails with
// kOperationTimeout and the connection is given up (the session lives on).
struct Options {
  Dialer dialer;                                           // required
  std::chrono::milliseconds session_timeout{1000};         // asked of the server
  std::chrono::milliseconds max_session_timeout{40000};    // a larger answer is capped
};

class Conn {
 public:
  // Starts a session on `servers` ("host:port" or "host", port 2181 by
  // default; blanks around an entry are dropped). The host is a host name,
  // an IPv4 address or a bracketed IPv6 address, the port 1 to 65535; other
  // entries are skipped (each named on standard error). Fails only when the
  // list is unusable (no entry left, no host name resolves). Dialling
  // happens in the background.
  static Result<std::shared_ptr<Conn>> Connect(const std::vector<std::string>& servers,
                                               Options options);
  virtual ~Conn() = default;

  // Adds credentials to the session (kept and re-sent on every reconnection).
  // Waits for a connection; kNoServer when none could be made, kAuthFailed
  // when the server refuses them.
  virtual error AddAuth(const std::string& scheme, const std::string& auth) = 0;

  virtual Result<std::pair<bool, Stat>> Exists(const std::string& path) = 0;
  virtual Result<std::pair<std::string, Stat>> Get(const std::string& path) = 0;
  // Get, setting a one-shot data watch on the node. The *W methods set
  // `*watch` only when they succeed (null otherwise); the watch survives
  // reconnections and ends with an error Event when the session does.
  virtual Result<std::pair<std::string, Stat>> GetW(const std::string& path, Watch* watch) = 0;
  // Exists, setting a one-shot watch (creation, deletion or data change);
  // on a missing node it succeeds with false and watches for the creation.
  virtual Result<std::pair<bool, Stat>> ExistsW(const std::string& path, Watch* watch) = 0;
  // Writes when the node's version equals `version` (-1: any version).
  virtual Result<Stat> Set(const std::string& path, const std::string& data,
                           int32_t version) = 0;
  // Creates a persistent node; gives the path created.
  virtual Result<std::string> Create(const std::string& path, const std::string& data,
                                     const std::vector<Acl>& acl) = 0;
  virtual Result<std::vector<std::string>> Children(const std::string& path) = 0;
  // Children, setting a one-shot child watch on the node.
  virtual Result<std::vector<std::string>> ChildrenW(const std::string& path,
                                                     Watch* watch) = 0;
  virtual error Delete(const std::string& path, int32_t version) = 0;

  // Ends the session (a close request when connected, its answer awaited
  // for at most 2 s) and joins the background tasks; pending requests and
  // watches end with kConnectionClosed, later requests fail with it.
  // Idempotent; the destructor calls it.
  virtual void Close() = 0;

  // The session id, 0 before the first connection.
  virtual int64_t SessionId() const = 0;

  // False once the session has expired or the Conn was closed: no request
  // can succeed on it any more.
  virtual bool Usable() const = 0;
};

}  // namespace vyr::zk
