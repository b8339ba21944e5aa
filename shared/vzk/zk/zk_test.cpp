// The session against a real ZooKeeper (fixture `zk`): requests over TLS,
// conflicts and digest ACLs between sessions, watches, failover over the
// address list, reconnection with the same session, expiry and Close.
#include "shared/vzk/zk/zk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include "shared/vzk/zk/jute.h"
#include "shared/vzk/zk/transport.h"
#include "test/net/fault_proxy.h"
#include "test/zk/zk_test_env.h"

namespace vyr::zk {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// sin_port stays zero from the `{}` initialiser, so the kernel picks a free port; getsockname
// reads it back into `*port` in host byte order. The caller owns the descriptor returned.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The port was free a moment ago and nothing listens on it now, so a connect is refused at once
// instead of running into a time-out. NoReachableAddressFailsAfterOnePass relies on that for its
// one-second bound.
std::string ClosedAddress() {
  int port;
  ::close(ListenLoopback(&port));
  return "127.0.0.1:" + std::to_string(port);
}

// `o` with its dialer wrapped so that every address dialed is first added
// to `dialed` (under `mu`).
Options RecordingDials(Options o, std::mutex& mu, std::vector<std::string>& dialed) {
  // The init capture copies the original dialer before the assignment replaces o.dialer; capturing
  // `o` by reference instead would make the wrapper call itself.
  o.dialer = [&mu, &dialed, dial = o.dialer](const std::string& a, milliseconds t) {
    {
      // The lock covers only the push_back, so a slow dial does not keep the test from looking at
      // `dialed`.
      std::lock_guard lock(mu);
      dialed.push_back(a);
    }
    return dial(a, t);
  };
  return o;
}

using Relay = testnet::FaultProxy;

// Gives each test a root node of its own and an `admin_` session that holds the "owner:pw1"
// identity. Sessions made through Open are kept in `opened_` and closed in TearDown, which first
// deletes the tree while `admin_` is still connected.
class ZkTest : public testing::Test {
 protected:
  void SetUp() override {
    auto env = testzk::ZkTestEnv::Load();
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // `admin_` for null.
    ASSERT_TRUE(env) << "the test ZooKeeper is not running (fixture zk)";
    env_ = *env;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::random_device rd;
    // Test name, process id and a random number up to 99999 keep parallel runs, and nodes left by
    // an aborted run, from colliding.
    root_ = "/zkclient-" + std::string(info->name()) + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(rd() % 100000);
    admin_ = Open({env_.TlsAddress()});
    // The identity has to be in place before any test creates a node with DigestAcl("owner",
    // "pw1"); without it `admin_` could not read such a node.
    ASSERT_EQ(admin_->AddAuth("digest", "owner:pw1"), nullptr);
    ASSERT_TRUE(admin_->Create(root_, "", kOpenAcl).ok());
  }

  void TearDown() override {
    if (admin_) {
      DeleteTree(root_);
      admin_->Close();
    }
    // `admin_` is in this list as well, so it is closed twice; that relies on Close being
    // idempotent.
    for (auto& c : opened_) c->Close();
  }

  // Works depth first, because the server refuses to delete a node that still has children. A node
  // whose children cannot be listed is left alone, and the result of each delete is dropped, so
  // that cleaning up does not fail a test.
  void DeleteTree(const std::string& path) {
    auto kids = admin_->Children(path);
    if (!kids.ok()) return;
    for (const std::string& k : kids.value) DeleteTree(path + "/" + k);
    (void)admin_->Delete(path, -1);
  }

  // A session over TLS on `servers`; closed at the end of the test.
  std::shared_ptr<Conn> Open(const std::vector<std::string>& servers,
                             Options options = Options{}) {
    // Only the dialer is filled in; time-outs set by the caller are kept.
    if (!options.dialer) options.dialer = env_.TlsOptions().dialer;
    auto c = Conn::Connect(servers, std::move(options));
    EXPECT_TRUE(c.ok()) << c.err->Error();
    if (!c.ok()) return nullptr;
    // This second reference keeps the session alive until TearDown even when the test drops its
    // own pointer. A test of the destructor must therefore call Conn::Connect itself.
    opened_.push_back(c.value);
    return c.value;
  }

  // The digest scheme accepts any user and password: AddAuth only attaches the resulting identity
  // to the session. A wrong password shows up later, as kNoAuth on a protected node.
  std::shared_ptr<Conn> OpenAuthed(const std::string& user, const std::string& password) {
    auto c = Open({env_.TlsAddress()});
    EXPECT_EQ(c->AddAuth("digest", user + ":" + password), nullptr);
    return c;
  }

  const std::vector<Acl> kOpenAcl = {{kPermAll, "world", "anyone"}};
  testzk::ZkTestEnv env_;
  std::string root_;
  std::shared_ptr<Conn> admin_;
  std::vector<std::shared_ptr<Conn>> opened_;
};

TEST_F(ZkTest, NodeLifecycleOverTls) {
  auto c = admin_;
  const std::string node = root_ + "/n";
  // The explicit length keeps the leading zero byte, which would otherwise end the string. The
  // space after \xff matters too: it ends the hex escape, which would go on to swallow the "da" of
  // "data". Three escapes, the space and four letters make 8 bytes.
  const std::string binary("\0\x01\xff data", 8);

  auto made = c->Create(node, binary, kOpenAcl);
  ASSERT_TRUE(made.ok()) << made.err->Error();
  EXPECT_EQ(made.value, node);
  EXPECT_NE(c->SessionId(), 0);

  auto got = c->Get(node);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.first, binary);
  // A new node starts at version 0 and each Set adds one, so the Set below that names version 0
  // gives 1, and the next one naming 0 is refused.
  EXPECT_EQ(got.value.second.version, 0);
  EXPECT_EQ(got.value.second.data_length, 8);

  auto set = c->Set(node, "", 0);  // empty data is zero bytes
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value.version, 1);
  EXPECT_EQ(c->Get(node).value.first, "");
  EXPECT_EQ(CodeOf(c->Set(node, "x", 0).err), Code::kBadVersion);

  // 716,800 bytes stay below the server's default packet limit of about 1 MB, yet need at least 44
  // TLS records of 16 KiB, so both directions must put the value together from many pieces.
  const std::string big(700 * 1024, 'b');
  ASSERT_TRUE(c->Set(node, big, -1).ok());
  EXPECT_EQ(c->Get(node).value.first, big);

  ASSERT_TRUE(c->Create(node + "/b", "", kOpenAcl).ok());
  ASSERT_TRUE(c->Create(node + "/a", "", kOpenAcl).ok());
  auto kids = c->Children(node);
  ASSERT_TRUE(kids.ok());
  // The server promises no order for child names, so they are sorted before the comparison.
  std::sort(kids.value.begin(), kids.value.end());
  EXPECT_EQ(kids.value, (std::vector<std::string>{"a", "b"}));

  auto exists = c->Exists(node);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(exists.value.first);
  EXPECT_EQ(exists.value.second.num_children, 2);

  EXPECT_EQ(CodeOf(c->Create(node, "", kOpenAcl).err), Code::kNodeExists);
  EXPECT_EQ(CodeOf(c->Create(root_ + "/none/x", "", kOpenAcl).err), Code::kNoNode);
  // The node still has children "a" and "b" here. Version -1 waives the version check but not the
  // rule that a node must be empty to be deleted.
  EXPECT_EQ(CodeOf(c->Delete(node, -1)), Code::kNotEmpty);
  EXPECT_EQ(CodeOf(c->Delete(node + "/a", 5)), Code::kBadVersion);
  EXPECT_EQ(c->Delete(node + "/a", 0), nullptr);
  EXPECT_EQ(c->Delete(node + "/b", -1), nullptr);
  EXPECT_EQ(c->Delete(node, -1), nullptr);

  auto gone = c->Get(node);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.err->Error(), "zk: node does not exist");
  // A missing node is a successful answer of false for Exists, whereas Get and Children report it
  // as kNoNode.
  auto absent = c->Exists(node);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value.first);
  EXPECT_EQ(CodeOf(c->Children(node).err), Code::kNoNode);

  // In order: empty, not absolute, trailing slash, empty segment, and the relative segments "."
  // and "..".
  for (const char* bad : {"", "relative", "/trailing/", "/a//b", "/a/./b", "/a/.."}) {
    EXPECT_EQ(CodeOf(c->Get(bad).err), Code::kBadArguments) << bad;
  }
}

TEST_F(ZkTest, VersionConflictWithAnotherSession) {
  const std::string node = root_ + "/v";
  ASSERT_TRUE(admin_->Create(node, "1", kOpenAcl).ok());
  auto other = Open({env_.TlsAddress()});
  // Both sessions base their write on version 0. The first write raises it to 1, so the second,
  // still naming 0, fails and the value "2" stays.
  const int32_t seen = admin_->Exists(node).value.second.version;
  ASSERT_TRUE(other->Set(node, "2", seen).ok());
  auto late = admin_->Set(node, "3", seen);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.err->Error(), "zk: version conflict");
  EXPECT_EQ(admin_->Get(node).value.first, "2");
}

TEST_F(ZkTest, DigestAclSeparatesIdentities) {
  const std::string node = root_ + "/secret";
  ASSERT_TRUE(admin_->Create(node, "s", DigestAcl("owner", "pw1")).ok());
  ASSERT_EQ(admin_->Get(node).value.first, "s");

  auto stranger = OpenAuthed("other", "pw2");
  // The identity is a hash over user and password together, so the right user with the wrong
  // password is as foreign to the ACL as another user.
  auto wrong_password = OpenAuthed("owner", "nope");
  auto anonymous = Open({env_.TlsAddress()});
  for (const auto& c : {stranger, wrong_password, anonymous}) {
    auto got = c->Get(node);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err->Error(), "zk: not authenticated");
    EXPECT_EQ(CodeOf(c->Set(node, "x", -1).err), Code::kNoAuth);
  }
  auto same = OpenAuthed("owner", "pw1");
  EXPECT_TRUE(same->Set(node, "t", -1).ok());
}

TEST_F(ZkTest, RefusedCredentialsFailAddAuthOnly) {
  auto c = Open({env_.TlsAddress()});
  // A scheme the server has no provider for is refused (and the server
  // drops the connection); the session carries on without it.
  error err = c->AddAuth("no-such-scheme", "x");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), Code::kAuthFailed);
  // `root_` is open to anyone, so this succeeds without credentials and tests the session alone.
  EXPECT_TRUE(c->Exists(root_).ok());
}

TEST_F(ZkTest, OneShotWatches) {
  const std::string node = root_ + "/w";
  ASSERT_TRUE(admin_->Create(node, "0", kOpenAcl).ok());
  auto watcher = Open({env_.TlsAddress()});

  Watch data, child, created, deleted;
  ASSERT_TRUE(watcher->GetW(node, &data).ok());
  ASSERT_TRUE(watcher->ChildrenW(node, &child).ok());
  // The node does not exist yet, which makes this a watch for its creation; GetW on the same path
  // would fail and set none.
  auto missing = watcher->ExistsW(node + "/later", &created);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value.first);
  ASSERT_TRUE(data && child && created);

  ASSERT_TRUE(admin_->Set(node, "1", -1).ok());
  // This one request fires two watches: the child watch on the parent and the creation watch on
  // the new node.
  ASSERT_TRUE(admin_->Create(node + "/later", "", kOpenAcl).ok());

  struct {
    const char* name;
    const Watch& watch;
    EventType type;
    std::string path;
  } cases[] = {
      {"data", data, EventType::kNodeDataChanged, node},
      {"child", child, EventType::kNodeChildrenChanged, node},
      {"creation", created, EventType::kNodeCreated, node + "/later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recv blocks until the event arrives, so no sleep is needed between the changes above and
    // these checks.
    auto ev = c.watch->Recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, c.type);
    EXPECT_EQ(ev->path, c.path);
    EXPECT_EQ(ev->err, nullptr);
    EXPECT_FALSE(c.watch->Recv());  // one shot: closed after its event
  }

  // A watch set by Exists on a node that exists fires on deletion.
  auto there = watcher->ExistsW(node + "/later", &deleted);
  // The creation watch on this path was used up by its event, so the deletion needs a watch of its
  // own.
  ASSERT_TRUE(there.ok() && there.value.first);
  ASSERT_EQ(admin_->Delete(node + "/later", -1), nullptr);
  auto ev = deleted->Recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kNodeDeleted);

  // A failed read sets no watch.
  Watch none = std::make_shared<base::Chan<Event>>();
  EXPECT_FALSE(watcher->GetW(root_ + "/absent", &none).ok());
  // `none` went in as a live channel, so null here shows that the failed call cleared it and did
  // not merely leave it alone.
  EXPECT_EQ(none, nullptr);
}

TEST_F(ZkTest, UnreachableAddressThenReachable) {
  std::mutex mu;
  std::vector<std::string> dialed;
  Options o = RecordingDials(env_.TlsOptions(), mu, dialed);
  const std::string dead = ClosedAddress();
  auto c = Open({dead, env_.TlsAddress()}, o);
  // AddAuth returns only once a connection is up, so by now both the dead address and the live one
  // have been dialed.
  ASSERT_EQ(c->AddAuth("digest", "owner:pw1"), nullptr);
  EXPECT_TRUE(c->Exists(root_).value.first);
  std::lock_guard lock(mu);
  // The assertion guards the indexing below; the count may be higher, since the background task
  // may dial again.
  ASSERT_GE(dialed.size(), 2u);
  EXPECT_EQ(dialed[0], dead);
  EXPECT_EQ(dialed[1], env_.TlsAddress());
}

TEST_F(ZkTest, NoReachableAddressFailsAfterOnePass) {
  std::mutex mu;
  std::vector<std::string> dialed;
  Options o = RecordingDials(env_.TlsOptions(), mu, dialed);
  const std::vector<std::string> dead = {ClosedAddress(), ClosedAddress()};
  auto c = Open(dead, o);
  const auto start = Clock::now();
  error err = c->AddAuth("digest", "owner:pw1");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "zk: could not connect to a server");
  // Both ports refuse at once, so the pass ends long before any dial time-out and the waiting
  // request is failed straight away.
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  {
    std::lock_guard lock(mu);
    // The background task may already be on a further pass, so only the first two dials are
    // compared with the list.
    ASSERT_GE(dialed.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(dialed.begin(), dialed.begin() + 2), dead);
  }
  // Later requests wait for a pass of their own and fail the same way.
  EXPECT_EQ(CodeOf(c->Exists("/").err), Code::kNoServer);
  // No connection is up, so there is no close request to wait for; Close has only to stop the
  // background dialling. Afterwards the error changes from kNoServer to kConnectionClosed.
  const auto before_close = Clock::now();
  c->Close();
  EXPECT_LT(Clock::now() - before_close, milliseconds(1500));
  EXPECT_EQ(CodeOf(c->Exists("/").err), Code::kConnectionClosed);
}

// A failed handshake counts like a refused connect: the address is used up, and with a single
// address in the list the pass ends in kNoServer.
TEST_F(ZkTest, TlsRefusedMeansNoServer) {
  struct {
    const char* name;
    TlsFiles files;
  } cases[] = {
      {"server not trusted", {env_.Cert("rogue-ca.pem"), env_.Cert("client.pem"),
                              env_.Cert("client.key")}},
      {"client certificate not trusted by the server",
       {env_.Cert("ca.pem"), env_.Cert("rogue.pem"), env_.Cert("rogue.key")}},
      {"client certificate missing",
       {env_.Cert("ca.pem"), env_.Cert("absent.pem"), env_.Cert("client.key")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // `files` is copied into the dialer because the session stays in `opened_` and may dial again
    // after this loop iteration has ended.
    o.dialer = [files = c.files](const std::string& a, milliseconds t) {
      return DialTls(a, t, files);
    };
    auto conn = Open({env_.TlsAddress()}, o);
    EXPECT_EQ(CodeOf(conn->AddAuth("digest", "owner:pw1")), Code::kNoServer);
  }
}

TEST_F(ZkTest, SessionSurvivesDroppedConnection) {
  Relay relay(env_.tls_port);
  // The relay comes first, so the session starts through it; the second address bypasses it and is
  // where the client goes after the cut.
  auto c = Open({relay.Address(), env_.TlsAddress()});
  ASSERT_EQ(c->AddAuth("digest", "owner:pw1"), nullptr);
  const std::string node = root_ + "/r";
  ASSERT_TRUE(c->Create(node, "0", DigestAcl("owner", "pw1")).ok());
  const int64_t session = c->SessionId();
  // Shows that the connection really runs through the relay; otherwise Cut would break nothing.
  ASSERT_EQ(relay.connections(), 1);

  Watch data;
  ASSERT_TRUE(c->GetW(node, &data).ok());

  // A request in flight when the connection breaks fails with connection loss.
  relay.PauseDownstream(true);
  std::optional<Result<std::pair<std::string, Stat>>> inflight;
  std::thread t([&] { inflight = c->Get(node); });
  // Gives the request time to leave. One that had not been sent yet would wait for the next
  // connection instead of failing with connection loss.
  std::this_thread::sleep_for(milliseconds(200));
  relay.Cut();
  t.join();
  ASSERT_TRUE(inflight);
  EXPECT_EQ(inflight->err->Error(), "zk: connection has been lost");

  // The next request goes to the next address, on the same session, with
  // the credentials sent again (the node is readable by "owner" only).
  auto got = c->Get(node);
  ASSERT_TRUE(got.ok()) << got.err->Error();
  // The same id shows that the session was resumed and not replaced by a new one.
  EXPECT_EQ(c->SessionId(), session);

  // The watch was set again on the new connection.
  ASSERT_TRUE(admin_->Set(node, "1", -1).ok());
  auto ev = data->Recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kNodeDataChanged);
  EXPECT_EQ(ev->err, nullptr);
}

TEST_F(ZkTest, RequestsWaitForTheConnection) {
  Relay relay(env_.tls_port);
  relay.Hold(true);
  auto c = Open({relay.Address()});
  std::optional<Result<std::pair<bool, Stat>>> r;
  std::thread t([&] { r = c->Exists(root_); });
  std::this_thread::sleep_for(milliseconds(300));
  // After 300 ms the call has neither failed nor returned. That is well inside the wait for a
  // connect reply, two thirds of at least 4 s, so the first attempt is still pending.
  EXPECT_FALSE(r);
  relay.Hold(false);
  t.join();
  ASSERT_TRUE(r && r->ok()) << r->err->Error();
  EXPECT_TRUE(r->value.first);
}

// Ends the session of `conn_response` (the server's first bytes on the
// plain port) from another connection, as the server would on time-out.
void CloseSessionFromOutside(const std::string& address, const std::string& conn_response) {
  jute::ConnectResponse resp;
  // The first four bytes are the packet's length prefix, which substr(4) strips before decoding.
  ASSERT_GT(conn_response.size(), 4u);
  ASSERT_TRUE(jute::DecodeConnectResponse(conn_response.substr(4), &resp));
  auto t = DialTcp(address, milliseconds(2000));
  ASSERT_TRUE(t.ok());
  jute::ConnectRequest req;
  req.timeout_ms = 4000;
  // Session id and password together are what the server asks for to attach a new connection to an
  // existing session.
  req.session_id = resp.session_id;
  req.password = resp.password;
  // A server turns away a client that has seen a newer transaction than itself; zero avoids that.
  req.last_zxid_seen = 0;
  // The close goes out right behind the connect request without waiting for its response; the
  // server answers the two in order.
  std::string out = jute::EncodeConnectRequest(req) + jute::EncodeHeaderOnly(1, jute::kOpClose);
  ASSERT_EQ(t.value->WriteAll(out.data(), out.size(), milliseconds(5000)), nullptr);
  // The connect response, then the answer to the close.
  for (int i = 0; i < 2; ++i) {
    uint8_t len[4];
    ASSERT_EQ(t.value->ReadFull(len, 4, milliseconds(5000)), nullptr);
    // The length is big-endian and only its low two bytes are used, enough for these two short
    // answers: 00 00 00 25 gives 37 bytes.
    std::string body((len[2] << 8) | len[3], '\0');
    ASSERT_EQ(t.value->ReadFull(body.data(), body.size(), milliseconds(5000)), nullptr);
  }
  t.value->Close();
}

TEST_F(ZkTest, ExpiredSessionIsReported) {
  // The plain port is needed because the relay's first server bytes are decoded as a connect
  // response; over TLS they would be handshake data.
  Relay relay(env_.plain_port);
  auto c = Open({relay.Address()}, testzk::ZkTestEnv::PlainOptions());
  Watch w;
  ASSERT_TRUE(c->ExistsW(root_, &w).ok());

  relay.Hold(true);  // the reconnection must find the session already gone
  CloseSessionFromOutside(env_.PlainAddress(), relay.FirstServerBytes());
  std::this_thread::sleep_for(milliseconds(100));
  relay.Hold(false);

  auto ev = w->Recv();
  ASSERT_TRUE(ev);
  // kNone with an error set tells the end of the session apart from a change to the node.
  EXPECT_EQ(ev->type, EventType::kNone);
  ASSERT_NE(ev->err, nullptr);
  EXPECT_EQ(ev->err->Error(), "zk: session has been expired by the server");
  // An expired session is not replaced behind the caller's back: the Conn stays unusable, and a
  // caller who wants to go on has to connect anew.
  auto after = c->Exists(root_);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(CodeOf(after.err), Code::kSessionExpired);
  Watch w2;
  EXPECT_EQ(CodeOf(c->GetW(root_, &w2).err), Code::kSessionExpired);
}

TEST_F(ZkTest, CloseEndsWatchesAndRequests) {
  auto c = Open({env_.TlsAddress()});
  Watch w;
  ASSERT_TRUE(c->ExistsW(root_ + "/never", &w).ok());
  c->Close();
  // The event can still be received after Close has returned, so a caller may look at its watches
  // later.
  auto ev = w->Recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(CodeOf(ev->err), Code::kConnectionClosed);
  EXPECT_EQ(c->Get(root_).err->Error(), "zk: connection closed");
  EXPECT_EQ(CodeOf(c->AddAuth("digest", "a:b")), Code::kConnectionClosed);
  c->Close();  // idempotent

  // Dropping the last reference without Close() is fine too.
  {
    // Connect is called directly because Open would keep a second reference, and the destructor
    // would then not run at the end of this block.
    auto d = Conn::Connect({env_.TlsAddress()}, env_.TlsOptions());
    ASSERT_TRUE(d.ok());
    Watch dw;
    ASSERT_TRUE(d.value->ExistsW(root_, &dw).ok());
  }
}

// Eight threads send 800 requests in all: 80 GetW, 360 Exists and 360 Get. As the kinds interleave
// on one connection, an answer handed to the wrong caller would show as a failed call or a wrong
// value.
TEST_F(ZkTest, ConcurrentRequestsOnOneSession) {
  const std::string node = root_ + "/c";
  ASSERT_TRUE(admin_->Create(node, "v", kOpenAcl).ok());
  auto c = Open({env_.PlainAddress()}, testzk::ZkTestEnv::PlainOptions());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 100; ++j) {
        if (j % 10 == 0) {
          Watch w;
          if (!c->GetW(node, &w).ok()) ++failures;
        } else if ((i + j) % 2 == 0) {
          auto r = c->Exists(node);
          if (!r.ok() || !r.value.first) ++failures;
        } else {
          auto r = c->Get(node);
          if (!r.ok() || r.value.first != "v") ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}


namespace scripted {

// A ZooKeeper server of the test's own, on the plain protocol: it answers
// each connect request (after `reply_delay`, granting `timeout_ms`), then
// either answers pings and nothing else, or never reads again.
class ScriptedZk {
 public:
  // kPingsOnly makes the connection look healthy, so only the request's own deadline can end the
  // call. kStopReading lets the socket buffers fill up until the client's writes block.
  enum class Mode { kPingsOnly, kStopReading };

  ScriptedZk(Mode mode, int32_t timeout_ms, milliseconds reply_delay = milliseconds(0))
      : mode_(mode), timeout_ms_(timeout_ms), reply_delay_(reply_delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, so that a server that stops reading makes the
    // client's writes wait soon.
    const int small = 4096;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // The receive buffer was set before listen, so that accepted sockets inherit the small size.
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. `stop_` and the shutdowns end the loops; joining the accept thread first
  // ensures that `threads_` and `fds_` no longer grow, so they can be walked without the lock.
  // Descriptors are closed only after the serving threads have ended, so that no thread uses a
  // number that has been reused. A connection accepted after the shutdowns still ends, as its
  // thread polls `stop_`.
  ~ScriptedZk() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  ScriptedZk(const ScriptedZk&) = delete;
  ScriptedZk& operator=(const ScriptedZk&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice `stop_` even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      // Counted before the serving thread starts, so that Serve, which derives the session id from
      // the count, sees its own connection included.
      ++connections_;
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Collects `n` bytes over as many recv calls as it takes. Gives false when the peer closed, on a
  // receive error, or when the server is stopping before all bytes came.
  bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0 && !stop_) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return n == 0;
  }

  // One length-prefixed packet; empty when the connection ended.
  std::string ReadPacket(int fd) {
    unsigned char len[4];
    if (!ReadFull(fd, reinterpret_cast<char*>(len), 4)) return "";
    // The length is big-endian. Each byte is widened to size_t before its shift, so a high first
    // byte cannot run into the sign bit of an int.
    std::string body((size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) |
                         len[3],
                     '\0');
    if (body.empty() || !ReadFull(fd, body.data(), body.size())) return "";
    return body;
  }

  // Writes the high byte first: 0x5eed becomes 00 00 5e ed.
  static void Put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
  // test process. The error is ignored, since the next read finds the connection gone.
  static void Send(int fd, const std::string& body) {
    std::string out;
    Put32(out, static_cast<uint32_t>(body.size()));
    out += body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Runs on a thread of its own for each connection. The first packet is taken to be the connect
  // request and its content is not examined. Returning does not close the connection, because the
  // destructor owns the descriptors.
  void Serve(int fd) {
    if (ReadPacket(fd).empty()) return;
    std::this_thread::sleep_for(reply_delay_);
    std::string resp;
    Put32(resp, 0);                                   // protocol version
    Put32(resp, static_cast<uint32_t>(timeout_ms_));  // granted time-out
    Put32(resp, 0);                                   // session id, high half
    // The low half of the id follows the connection count: with one connection so far it is
    // 0x5eee.
    Put32(resp, 0x5eed + static_cast<uint32_t>(connections_));
    // Length prefix of the password that follows.
    Put32(resp, 16);
    resp.append(16, 'p');  // session password
    resp.push_back('\0');  // read-only flag
    Send(fd, resp);
    if (mode_ == Mode::kStopReading) {
      while (!stop_) std::this_thread::sleep_for(milliseconds(20));
      return;
    }
    while (!stop_) {
      const std::string packet = ReadPacket(fd);
      // A request starts with a 4-byte xid and a 4-byte type. Anything shorter, including the
      // empty string for an ended connection, stops the loop and keeps the xid read below within
      // bounds.
      if (packet.size() < 8) return;
      if (static_cast<int32_t>(ntohl(*reinterpret_cast<const uint32_t*>(packet.data()))) !=
          jute::kXidPing) {
        continue;  // every other request stays unanswered
      }
      std::string reply;
      // The reply is a bare header of 16 bytes: xid, an 8-byte zxid written as two halves, and the
      // error code.
      Put32(reply, static_cast<uint32_t>(jute::kXidPing));
      Put32(reply, 0);
      Put32(reply, 0);  // zxid
      Put32(reply, 0);  // err
      Send(fd, reply);
    }
  }

  const Mode mode_;
  const int32_t timeout_ms_;
  const milliseconds reply_delay_;
  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards `fds_` and `threads_` while the accept thread runs; once that thread is joined the
  // destructor reads them without it.
  std::mutex mu_;
  std::vector<int> fds_;
  std::list<std::thread> threads_;
  std::thread accept_thread_;
};

// These tests do not use the fixture, so nothing else holds the session: it ends with the test's
// own pointer.
std::shared_ptr<Conn> OpenPlain(const std::string& address,
                                milliseconds max_timeout = Options{}.max_session_timeout) {
  Options o = testzk::ZkTestEnv::PlainOptions();
  o.max_session_timeout = max_timeout;
  auto c = Conn::Connect({address}, o);
  EXPECT_TRUE(c.ok());
  return c.value;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server keeps the connection alive (pings are answered) but never
// answers the request: the call fails at its deadline, the session time-out,
// and the connection is given up for a new one. A server that grants an
// absurd time-out gets the capped one.
TEST(ZkScriptedTest, UnansweredRequestFailsAtItsDeadline) {
  // The lower bounds show that the call really waited for its deadline, the upper ones leave room
  // for connecting and a slow machine. INT32_MAX ms is about 24.9 days, which the cap brings down
  // to 1.5 s.
  struct {
    const char* name;
    int32_t granted_ms;
    milliseconds cap;
    double at_least, at_most;
  } cases[] = {
      {"granted 2 s", 2000, Options{}.max_session_timeout, 1.9, 4.5},
      {"granted 24 days, capped at 1.5 s", INT32_MAX, milliseconds(1500), 1.4, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedZk server(ScriptedZk::Mode::kPingsOnly, c.granted_ms);
    auto conn = OpenPlain(server.Address(), c.cap);
    const auto start = Clock::now();
    auto r = conn->Exists("/x");
    const double took = SecondsSince(start);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.err), Code::kOperationTimeout);
    EXPECT_EQ(r.err->Error(), "zk: operation timed out");
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    // The new connection is dialed in the background after the call has failed, so the test allows
    // it up to 100 times 20 ms, or 2 s.
    for (int i = 0; i < 100 && server.connections() < 2; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_GE(server.connections(), 2) << "the silent connection is given up";
    EXPECT_TRUE(conn->Usable()) << "the session itself lives on";
    const auto close_start = Clock::now();
    conn->Close();
    // This server never answers the close request, so Close uses up its 2 s wait; the bound leaves
    // one more second.
    EXPECT_LE(SecondsSince(close_start), 3.0);
    EXPECT_FALSE(conn->Usable());
  }
}

// Requests queued while the connection is being made go out at once when it
// is; a server that stops reading then must not hold every call, the pings
// and Close for ever.
TEST(ZkScriptedTest, ServerThatStopsReadingAfterConnectingFailsCallsInTime) {
  // The 500 ms delay before the connect reply lets all twelve calls queue up before the session
  // exists.
  ScriptedZk server(ScriptedZk::Mode::kStopReading, 2000, milliseconds(500));
  auto conn = OpenPlain(server.Address());
  // A million bytes per call, 12 MB in all, is far more than the server's 4096-byte receive buffer
  // takes in, so the writes stall.
  const std::string big(1000 * 1000, 'b');
  const std::vector<Acl> open_acl = {{kPermAll, "world", "anyone"}};
  std::vector<std::thread> calls;
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  for (int i = 0; i < 12; ++i) {
    calls.emplace_back([&, i] {
      if (!conn->Create("/big" + std::to_string(i), big, open_acl).ok()) ++failed;
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(failed.load(), 12);
  // Failing one after another, each after the granted 2 s, twelve calls would need 24 s; the bound
  // shows that they do not wait for each other.
  EXPECT_LE(SecondsSince(start), 12.0);
  const auto close_start = Clock::now();
  conn->Close();
  // A write may take two thirds of 2 s, about 1.3 s, and the answer to the close is awaited for 2
  // s, so 5 s leaves some slack.
  EXPECT_LE(SecondsSince(close_start), 5.0);
}

}  // namespace scripted

// A ZooKeeper that takes 1.5 s to answer (session creation is a quorum
// write on a loaded ensemble) is still reached.
TEST_F(ZkTest, SlowConnectReplyIsWaitedFor) {
  Relay slow(env_.plain_port);
  // Longer than the 1 s asked for by default, but the connect reply gets two thirds of at least 4
  // s, about 2.7 s.
  slow.Delay(milliseconds(1500));
  auto c = Open({slow.Address()}, testzk::ZkTestEnv::PlainOptions());
  auto r = c->Exists(root_);
  ASSERT_TRUE(r.ok()) << r.err->Error();
  EXPECT_TRUE(r.value.first);
  // A single connection shows that the client waited and did not give up and dial again.
  EXPECT_EQ(slow.connections(), 1);
}

// One malformed entry does not spoil the list; a list with none usable fails.
// Blanks around an entry are dropped.
TEST_F(ZkTest, MalformedServerEntriesAreSkipped) {
  // The entries fail for too many colons, an unclosed bracket, a port above 65535 and characters
  // not allowed in a host name. Only the last is usable, once its blanks are dropped.
  auto c = Open({"a:b:c", "[::1", "host:99999", "a=b:2181", "user@localhost:2181",
                 "  " + env_.TlsAddress() + " "});
  ASSERT_EQ(c->AddAuth("digest", "owner:pw1"), nullptr);
  EXPECT_TRUE(c->Exists(root_).ok());

  for (const std::vector<std::string>& list :
       {std::vector<std::string>{"a:b:c", "host:port"},
        std::vector<std::string>{"a=b:2181", "h;x", "local host:2181", " ", "localhost:0"}}) {
    // Connect is called directly because Open would record the expected error as a test failure.
    auto none = Conn::Connect(list, env_.TlsOptions());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.err->Error(), "zk: no usable address in the server list");
  }
}

}  // namespace
}  // namespace vyr::zk
