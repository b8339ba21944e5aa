// The TCP and TLS transports: trust only the given bundle, host-name and
// IP checks, client certificate handling, time-outs, Close() from another
// task, and no SIGPIPE. Against the test ZooKeeper's TLS port (fixture
// `zk`) and small in-process servers.
#include "shared/vzk/zk/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/vzk/zk/jute.h"
#include "test/zk/zk_test_env.h"

namespace vyr::zk {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with a kernel-chosen port.
int Listen(int* port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so bind() picks a free one and getsockname() reads it back. listen()
  // has run by then, so a caller can connect as soon as it has the number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because ASSERT_* can only be used in functions returning void; a
  // failure is recorded and the function carries on.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port nobody listens on.
int ClosedPort() {
  // Binding and closing at once yields a number that was free a moment ago, so a connect to it is
  // refused instead of left waiting.
  int port;
  ::close(Listen(&port));
  return port;
}

// Accepts connections on a background thread and hands each to `serve`
// (on that thread, with the flag that turns true when the server stops);
// stops and joins on destruction.
using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;
// Serves one connection at a time: `serve` runs on the accepting thread, and a second client waits
// in the listen queue until it returns. A `serve` that ignores `stop` would block the destructor
// in join().
class TestServer {
 public:
  explicit TestServer(Serve serve) : serve_(std::move(serve)) {
    // Listening starts before the thread does, so `port_` is already set for the thread and for
    // Address() when the constructor returns.
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short poll bounds how long a stop goes unnoticed while idle, about 50 ms; time-outs
        // and poll errors both lead back to the check of `stop_`.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve_(c, stop_);
        ::close(c);
      }
    });
  }
  ~TestServer() {
    // The order matters: the thread must be told to stop and be joined before the listening
    // descriptor is closed, or it could still poll a number that has been reused.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port_);
  }
 private:
  Serve serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until the peer closes or the server stops.
void HoldOpen(int fd, const std::atomic<bool>& stop) {
  char b[256];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // Incoming bytes are read and dropped, so a client's data never gets an answer; recv() gives 0
    // when the peer closes and -1 on an error, and both end the wait.
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, b, sizeof b, 0) <= 0) return;
  }
}

// A TLS server presenting `cert`/`key`; after the handshake it holds the
// connection open silently (or closes it at once when `close_after`).
Serve TlsServe(const std::string& cert, const std::string& key, bool close_after = false) {
  // Captures by value: the returned function runs later on the server's thread, when the strings
  // passed to TlsServe may be gone.
  return [=](int fd, const std::atomic<bool>& stop) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd() leaves ownership of the descriptor with the caller, so SSL_free() below doesn't
    // close it; TestServer does, once this function returns.
    SSL_set_fd(ssl, fd);
    // The accepted socket is blocking, so SSL_accept() returns only when the handshake is finished
    // or has failed. HoldOpen then reads the raw socket beneath TLS, which is enough to notice the
    // peer closing.
    if (SSL_accept(ssl) == 1 && !close_after) HoldOpen(fd, stop);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // The OpenSSL error queue belongs to the thread, and this thread serves the next connection
    // too; entries from a refused handshake must not linger.
    ERR_clear_error();
  };
}

// Every test here needs the running ZooKeeper, even those that talk only to local servers: the
// fatal assertion in SetUp() keeps the test body from running without it.
class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    auto env = testzk::ZkTestEnv::Load();
    ASSERT_TRUE(env) << "the test ZooKeeper is not running (fixture zk)";
    env_ = *env;
    // The process id keeps test processes that run side by side out of each other's files.
    tmp_ = testing::TempDir() + "/zk_transport_" + std::to_string(::getpid());
    std::filesystem::create_directories(tmp_);
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = tmp_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A ZooKeeper session handshake over `t`: proves bytes flow both ways.
  static error Handshake(Transport& t) {
    jute::ConnectRequest req;
    req.timeout_ms = 4000;
    const std::string out = jute::EncodeConnectRequest(req);
    if (error e = t.WriteAll(out.data(), out.size(), milliseconds(5000))) return e;
    uint8_t len[4];
    if (error e = t.ReadFull(len, 4, milliseconds(5000))) return e;
    // The length prefix is big-endian and only its two low bytes are used: 00 00 01 04 gives 4 |
    // (1 << 8) = 260. That covers replies of up to 65535 bytes.
    std::string body(len[3] | (len[2] << 8), '\0');
    if (error e = t.ReadFull(body.data(), body.size(), milliseconds(5000))) return e;
    jute::ConnectResponse resp;
    if (!jute::DecodeConnectResponse(body, &resp) || resp.session_id == 0) {
      return NewError("bad connect response");
    }
    return nullptr;
  }

  testzk::ZkTestEnv env_;
  std::string tmp_;
};

TEST_F(TransportTest, TlsToZooKeeperByAddressAndByName) {
  // The markers are right but the body can't be decoded. In the third case this block stands
  // between the rogue CA and the real one, so the dial succeeds only if loading skips it and also
  // takes certificates after the first.
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                              "-----END CERTIFICATE-----\nrandom text\n";
  const std::string ca = Slurp(env_.Cert("ca.pem"));
  const std::string rogue = Slurp(env_.Cert("rogue-ca.pem"));
  struct {
    const char* name;
    std::string address;
    std::string ca_file;
  } cases[] = {
      {"IP literal", env_.TlsAddress(), env_.Cert("ca.pem")},
      {"DNS name", env_.TlsLocalhostAddress(), env_.Cert("ca.pem")},
      {"bundle with junk around the CA", env_.TlsAddress(),
       WriteFile("junk-ca.pem", "junk\n" + rogue + garbage + ca + "trailing junk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFiles files = env_.ClientFiles();
    files.ca_file = c.ca_file;
    auto t = DialTls(c.address, milliseconds(5000), files);
    ASSERT_TRUE(t.ok()) << t.err->Error();
    // A successful dial alone is not enough: under TLS 1.3 the client can finish before the server
    // has judged its certificate, so a session is opened as well.
    EXPECT_EQ(Handshake(*t.value), nullptr);
    t.value->Close();
  }
}

TEST_F(TransportTest, TlsRefusals) {
  const std::string ca_only_garbage = WriteFile("garbage.pem", "no certificates here\n");
  const std::string missing = tmp_ + "/missing.pem";
  const std::string fifo = tmp_ + "/fifo.key";
  // A plain blocking open of a FIFO waits for a writer. Its case below therefore expects an error
  // about the file type, where a careless read would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The client key protected by a pass phrase, in both PEM forms.
  const std::string pkcs8_encrypted = tmp_ + "/enc-pkcs8.key";
  const std::string traditional_encrypted = tmp_ + "/enc-trad.key";
  // Needs the openssl command-line tool; a non-zero status, also when the tool is absent, ends the
  // test here.
  ASSERT_EQ(std::system(("openssl pkey -in " + env_.Cert("client.key") +
                         " -aes256 -passout pass:secret -out " + pkcs8_encrypted)
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("openssl pkey -in " + env_.Cert("client.key") +
                         " -traditional -aes256 -passout pass:secret -out " +
                         traditional_encrypted)
                            .c_str()),
            0);
  // One server, dialled by address and by name, takes DialTls through both of its name checks, the
  // IP one and the host-name one, each with its own error text.
  TestServer wrong_name(TlsServe(env_.Cert("other-host.pem"), env_.Cert("other-host.key")));

  struct {
    const char* name;
    std::string address;
    TlsFiles files;
    std::string want;
  } cases[] = {
      {"server chain from another CA",
       env_.TlsAddress(),
       {env_.Cert("rogue-ca.pem"), env_.Cert("client.pem"), env_.Cert("client.key")},
       "certificate verify failed: unable to get local issuer certificate"},
      {"bundle without any certificate",
       env_.TlsAddress(),
       {ca_only_garbage, env_.Cert("client.pem"), env_.Cert("client.key")},
       "certificate verify failed"},
      {"certificate for another IP", wrong_name.Address("127.0.0.1"), env_.ClientFiles(),
       "certificate verify failed: IP address mismatch"},
      {"certificate for another host name", wrong_name.Address("localhost"), env_.ClientFiles(),
       "certificate verify failed: hostname mismatch"},
      {"CA bundle missing",
       env_.TlsAddress(),
       {missing, env_.Cert("client.pem"), env_.Cert("client.key")},
       "open " + missing + ": no such file or directory"},
      {"client certificate missing",
       env_.TlsAddress(),
       {env_.Cert("ca.pem"), missing, env_.Cert("client.key")},
       "open " + missing + ": no such file or directory"},
      {"client key a FIFO without a writer",
       env_.TlsAddress(),
       {env_.Cert("ca.pem"), env_.Cert("client.pem"), fifo},
       "read " + fifo + ": not a regular file"},
      {"key of another certificate",
       env_.TlsAddress(),
       {env_.Cert("ca.pem"), env_.Cert("client.pem"), env_.Cert("rogue.key")},
       "does not match"},
      {"encrypted key (PKCS#8)",
       env_.TlsAddress(),
       {env_.Cert("ca.pem"), env_.Cert("client.pem"), pkcs8_encrypted},
       "the key is encrypted (a key with a pass phrase cannot be used)"},
      {"encrypted key (traditional form)",
       env_.TlsAddress(),
       {env_.Cert("ca.pem"), env_.Cert("client.pem"), traditional_encrypted},
       "the key is encrypted (a key with a pass phrase cannot be used)"},
      {"certificate file without a certificate",
       env_.TlsAddress(),
       {env_.Cert("ca.pem"), ca_only_garbage, env_.Cert("client.key")},
       "tls: load certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = DialTls(c.address, milliseconds(5000), c.files);
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.err->Error(), HasSubstr(c.want));
  }
}

TEST_F(TransportTest, ServerRefusesClientCertificateOfAnotherCa) {
  // The key matches its certificate, so the client context loads without complaint and only the
  // server can object.
  TlsFiles files{env_.Cert("ca.pem"), env_.Cert("rogue.pem"), env_.Cert("rogue.key")};
  auto t = DialTls(env_.TlsAddress(), milliseconds(5000), files);
  // Under TLS 1.3 the refusal arrives after the client's side of the
  // handshake; either way no session can be made.
  if (t.ok()) {
    EXPECT_NE(Handshake(*t.value), nullptr);
  }
}

TEST_F(TransportTest, TcpDialErrors) {
  const auto start = Clock::now();
  auto refused = DialTcp("127.0.0.1:" + std::to_string(ClosedPort()), milliseconds(2000));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.err->Error(), HasSubstr("Connection refused"));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));

  // The .invalid domain is reserved and never resolves, so this fails in the lookup; the next line
  // fails earlier, while the address is parsed.
  EXPECT_FALSE(DialTcp("no-such-host.invalid:2181", milliseconds(2000)).ok());
  EXPECT_FALSE(DialTcp("127.0.0.1:notaport", milliseconds(2000)).ok());
}

TEST_F(TransportTest, DialTimeoutIsHonoured) {
  // A listener that never accepts, its queue filled: further SYNs go unanswered.
  int port;
  const int fd = Listen(&port, 0);
  std::vector<std::unique_ptr<Transport>> fillers;
  for (int i = 0; i < 4; ++i) {
    // The kernel completes connections without accept() until the queue is full. The successful
    // ones are kept in `fillers`, since they have to stay open while the timed dial runs.
    auto t = DialTcp("127.0.0.1:" + std::to_string(port), milliseconds(200));
    if (t.ok()) fillers.push_back(std::move(t.value));
  }
  const auto start = Clock::now();
  auto t = DialTcp("127.0.0.1:" + std::to_string(port), milliseconds(300));
  const auto took = Clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.err->Error(), HasSubstr("i/o timeout"));
  // The lower bound shows that the dial really waited; it sits below 300 ms to leave some slack,
  // and the upper one allows for a busy machine.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(2000));

  // A peer that accepts but never answers the TLS handshake.
  TestServer mute([](int fd, const std::atomic<bool>& stop) { HoldOpen(fd, stop); });
  const auto tls_start = Clock::now();
  // The TCP connect succeeds at once here, so the time-out seen is the handshake's own.
  auto tls = DialTls(mute.Address(), milliseconds(300), env_.ClientFiles());
  ASSERT_FALSE(tls.ok());
  EXPECT_THAT(tls.err->Error(), HasSubstr("i/o timeout"));
  EXPECT_LT(Clock::now() - tls_start, milliseconds(2000));
}

// Read time-out, Close() from another task, and a write to a vanished peer,
// for both transports.
TEST_F(TransportTest, ReadTimeoutCloseAndBrokenPipe) {
  TestServer silent_tcp([](int fd, const std::atomic<bool>& stop) { HoldOpen(fd, stop); });
  TestServer silent_tls(TlsServe(env_.Cert("zkserver.pem"), env_.Cert("zkserver.key")));
  // The empty handler returns immediately, and TestServer then closes the connection.
  TestServer closing_tcp([](int, const std::atomic<bool>&) {});
  TestServer closing_tls(TlsServe(env_.Cert("zkserver.pem"), env_.Cert("zkserver.key"), true));

  using DialFn = std::function<Result<std::unique_ptr<Transport>>(const std::string&)>;
  const DialFn tcp = [](const std::string& a) { return DialTcp(a, milliseconds(2000)); };
  const DialFn tls = [&](const std::string& a) {
    return DialTls(a, milliseconds(2000), env_.ClientFiles());
  };
  struct {
    const char* name;
    DialFn dial;
    const TestServer& silent;
    const TestServer& closing;
  } cases[] = {{"tcp", tcp, silent_tcp, closing_tcp}, {"tls", tls, silent_tls, closing_tls}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto t = c.dial(c.silent.Address());
      ASSERT_TRUE(t.ok()) << t.err->Error();
      char b[4];
      auto start = Clock::now();
      error err = t.value->ReadFull(b, sizeof b, milliseconds(200));
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(err->Error(), HasSubstr("i/o timeout"));
      EXPECT_GE(Clock::now() - start, milliseconds(190));
      EXPECT_LT(Clock::now() - start, milliseconds(2000));

      start = Clock::now();
      // The pause lets the main thread block inside ReadFull first, so Close() has to wake a
      // waiting reader. With a 20 s read time-out, finishing under 2 s can only come from that
      // wake-up or a failure of the connection.
      std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(100));
        t.value->Close();
      });
      err = t.value->ReadFull(b, sizeof b, milliseconds(20000));
      closer.join();
      EXPECT_NE(err, nullptr);
      EXPECT_LT(Clock::now() - start, milliseconds(2000));
      EXPECT_NE(t.value->WriteAll("x", 1, milliseconds(2000)), nullptr);  // closed for writes too
      t.value->Close();                                // idempotent
    }
    {
      auto t = c.dial(c.closing.Address());
      ASSERT_TRUE(t.ok()) << t.err->Error();
      std::this_thread::sleep_for(milliseconds(100));
      // The process would die here of SIGPIPE if a write could raise it.
      const std::string chunk(64 * 1024, 'x');
      error err;
      // The first writes may succeed, as they only fill the kernel's send buffer; the error shows
      // once the peer's reset has arrived. The loop stops at the first error, or after 200 chunks
      // of 64 KiB, 12.5 MiB in all.
      for (int i = 0; i < 200 && !err; ++i) err = t.value->WriteAll(chunk.data(), chunk.size(), milliseconds(5000));
      EXPECT_NE(err, nullptr);
      char b[1];
      EXPECT_NE(t.value->ReadFull(b, 1, milliseconds(1000)), nullptr);
    }
  }
}

}  // namespace
}  // namespace vyr::zk
