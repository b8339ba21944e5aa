#include "shared/vzk/zk/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "shared/base/address.h"
#include "shared/base/files.h"
#include "shared/base/openssl_error.h"
#include "shared/base/openssl_ptr.h"
#include "shared/base/pem.h"

namespace vyr::zk {
namespace {

// The session's background task lives until the process exits and may be
// inside OpenSSL while exit handlers run: OpenSSL must not tear its global
// state down at exit. This has to be the process's first OpenSSL call, so
// it runs while the program starts.
[[maybe_unused]] const bool kOpenSslKeptAtExit = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPort = 2181;

std::string ErrnoText(int e) { return std::system_category().message(e); }

// Milliseconds left until `deadline` for poll(): -1 without a deadline.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

enum class WaitResult { kReady, kTimeout, kClosed, kError };

// A connected, non-blocking socket plus an eventfd that Close() signals, so
// that a task blocked in Wait() in another thread wakes up at once. The
// descriptors are released only by the destructor: closing them while
// another thread may still use them would let the numbers be reused.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Socket() {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  WaitResult Wait(short events, const std::optional<Clock::time_point>& deadline) {
    while (true) {
      if (closed()) return WaitResult::kClosed;
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, wake_ >= 0 ? 2 : 1, PollTimeout(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        return WaitResult::kError;
      }
      if (closed()) return WaitResult::kClosed;
      if (n == 0) return WaitResult::kTimeout;
      // Errors and hang-ups are reported by the next recv/send.
      if (fds[0].revents != 0) return WaitResult::kReady;
    }
  }

  void Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  const int wake_;
  std::atomic<bool> closed_{false};
};

error WaitError(WaitResult r, const char* what) {
  switch (r) {
    case WaitResult::kTimeout:
      return NewError(std::string(what) + ": i/o timeout");
    case WaitResult::kClosed:
      return NewError(std::string(what) + ": use of closed connection");
    default:
      return NewError(std::string(what) + ": " + ErrnoText(errno));
  }
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(int fd) : sock_(fd), buf_(new char[kBufSize]) {}

  error WriteAll(const void* data, size_t len, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto p = static_cast<const char*>(data);
    while (len > 0) {
      if (sock_.closed()) return NewError("tcp write: use of closed connection");
      const ssize_t n = ::send(sock_.fd(), p, len, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const WaitResult r = sock_.Wait(POLLOUT, deadline);
        if (r != WaitResult::kReady) return WaitError(r, "tcp write");
        continue;
      }
      return NewError("tcp write: " + ErrnoText(errno));
    }
    return nullptr;
  }

  error ReadFull(void* data, size_t len, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto out = static_cast<char*>(data);
    while (len > 0) {
      // Buffered bytes first: one recv usually brings a whole reply.
      if (pos_ < end_) {
        const size_t take = std::min(len, end_ - pos_);
        std::memcpy(out, buf_.get() + pos_, take);
        pos_ += take;
        out += take;
        len -= take;
        continue;
      }
      if (sock_.closed()) return NewError("tcp read: use of closed connection");
      // Large reads go straight to the destination.
      const bool direct = len >= kBufSize;
      const ssize_t n = ::recv(sock_.fd(), direct ? out : buf_.get(), direct ? len : kBufSize, 0);
      if (n > 0) {
        if (direct) {
          out += n;
          len -= static_cast<size_t>(n);
        } else {
          pos_ = 0;
          end_ = static_cast<size_t>(n);
        }
        continue;
      }
      if (n == 0) return NewError("tcp read: connection closed by peer");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const WaitResult r = sock_.Wait(POLLIN, deadline);
        if (r != WaitResult::kReady) return WaitError(r, "tcp read");
        continue;
      }
      return NewError("tcp read: " + ErrnoText(errno));
    }
    return nullptr;
  }

  void Close() override { sock_.Close(); }

 private:
  static constexpr size_t kBufSize = 64 * 1024;
  Socket sock_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

// A connected non-blocking TCP socket to host:port within the deadline;
// every resolved address is tried in turn.
Result<int> ConnectTcp(const std::string& address, const std::optional<Clock::time_point>& deadline) {
  auto hp = SplitHostPort(address, kDefaultPort);
  if (!hp.ok()) return hp.err;
  const auto& [host, port] = hp.value;
  const std::string what = "dial tcp " + address;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) return NewError(what + ": " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  std::string last = "no address";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      do {
        rc = ::poll(&pfd, 1, PollTimeout(deadline));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        ::close(fd);
        last = "i/o timeout";
        break;  // the time is spent for every other address too
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (rc < 0) {
        so_error = errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
        so_error = errno;
      }
      if (so_error == 0) return fd;
      errno = so_error;
      rc = -1;
    }
    if (rc == 0) return fd;
    last = ErrnoText(errno);
    ::close(fd);
  }
  return NewError(what + ": " + last);
}

// --- TLS ---

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone away
// must give an error, never a SIGPIPE that kills the process.
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO*) { return 1; }  // the descriptor belongs to the Socket

const BIO_METHOD* NoSigpipeBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zk socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

using base::OpenSslReason;
using base::SslCtxPtr;
using base::SslPtr;

// A client context from the files, read now: the CA bundle as the only trust
// anchors, the certificate chain and its key, TLS 1.2 to 1.3, peer checked.
Result<SslCtxPtr> MakeClientContext(const TlsFiles& files) {
  auto ca = base::ReadFile(files.ca_file);
  if (!ca.ok()) return ca.err;
  auto cert = base::ReadFile(files.cert_file);
  if (!cert.ok()) return cert.err;
  auto key = base::ReadFile(files.key_file);
  if (!key.ok()) return key.err;

  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return NewError("tls: " + OpenSslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The fresh store of a new context holds nothing: the default paths of
  // the system are deliberately never loaded. Every certificate of the
  // bundle is an anchor of its own, an intermediate as much as a root.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const base::X509Ptr& anchor : base::PemCertificates(ca.value)) {
    X509_STORE_add_cert(store, anchor.get());  // duplicates are ignored
  }
  ERR_clear_error();
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);

  auto chain = base::PemCertificateChain(cert.value);
  if (!chain.ok()) {
    return NewError("tls: load certificate " + files.cert_file + ": " + chain.err->Error());
  }
  if (SSL_CTX_use_certificate(ctx.get(), chain.value.leaf.get()) != 1) {
    return NewError("tls: use certificate " + files.cert_file + ": " + OpenSslReason());
  }
  for (base::X509Ptr& extra : chain.value.rest) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra.get()) == 1) extra.release();  // owned now
  }
  ERR_clear_error();

  // A key protected by a pass phrase is refused: OpenSSL would otherwise ask
  // for the phrase on the terminal, from the background task, and wait for
  // ever.
  auto pkey = base::PemPrivateKey(key.value);
  if (!pkey.ok()) return NewError("tls: load key " + files.key_file + ": " + pkey.err->Error());
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.value.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return NewError("tls: key " + files.key_file + " does not match certificate " +
                    files.cert_file + ": " + OpenSslReason());
  }
  return ctx;
}

bool IsIpLiteral(const std::string& host) { return base::IsIPv4(host) || base::IsIPv6(host); }

// OpenSSL's objects are not safe for a read and a write at the same moment,
// so every SSL call runs under `ssl_mu_`; the waits for the socket happen
// outside it, which lets the reader wait while a writer sends.
class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<Socket> sock, SslPtr ssl)
      : sock_(std::move(sock)), ssl_(std::move(ssl)) {}

  error WriteAll(const void* data, size_t len, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto p = static_cast<const char*>(data);
    while (len > 0) {
      if (sock_->closed()) return NewError("tls write: use of closed connection");
      if (Clock::now() >= deadline) return WaitError(WaitResult::kTimeout, "tls write");
      int n, code;
      std::string reason;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        n = SSL_write(ssl_.get(), p, static_cast<int>(std::min<size_t>(len, INT_MAX)));
        code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
        if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) reason = ErrorReason(code);
      }
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      WaitResult r;
      if (code == SSL_ERROR_WANT_WRITE) {
        r = sock_->Wait(POLLOUT, deadline);
      } else if (code == SSL_ERROR_WANT_READ) {
        // Only a protocol message could need this; look again shortly
        // rather than compete with the reader for the incoming bytes (the
        // deadline is checked at the top of the loop).
        r = sock_->Wait(POLLIN, Clock::now() + std::chrono::milliseconds(20));
        if (r == WaitResult::kTimeout) r = WaitResult::kReady;
      } else {
        return NewError("tls write: " + (reason.empty() ? ErrorReason(code) : reason));
      }
      if (r != WaitResult::kReady) return WaitError(r, "tls write");
    }
    return nullptr;
  }

  error ReadFull(void* data, size_t len, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    auto out = static_cast<char*>(data);
    while (len > 0) {
      if (sock_->closed()) return NewError("tls read: use of closed connection");
      int n, code;
      std::string reason;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        n = SSL_read(ssl_.get(), out, static_cast<int>(std::min<size_t>(len, INT_MAX)));
        code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
        if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) reason = ErrorReason(code);
      }
      if (n > 0) {
        out += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      WaitResult r;
      if (code == SSL_ERROR_WANT_READ) {
        r = sock_->Wait(POLLIN, deadline);
      } else if (code == SSL_ERROR_WANT_WRITE) {
        r = sock_->Wait(POLLOUT, deadline);
      } else if (code == SSL_ERROR_ZERO_RETURN) {
        return NewError("tls read: connection closed by peer");
      } else {
        return NewError("tls read: " + (reason.empty() ? ErrorReason(code) : reason));
      }
      if (r != WaitResult::kReady) return WaitError(r, "tls read");
    }
    return nullptr;
  }

  void Close() override { sock_->Close(); }

  // The text of a failed SSL call (called under the lock, right after it).
  static std::string ErrorReason(int code) {
    if (code == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      ERR_clear_error();
      return errno != 0 ? ErrnoText(errno) : "connection closed by peer";
    }
    return OpenSslReason();
  }

 private:
  std::unique_ptr<Socket> sock_;
  std::mutex ssl_mu_;
  SslPtr ssl_;
};

}  // namespace

Result<std::pair<std::string, int>> SplitHostPort(const std::string& address, int default_port) {
  Result<base::HostPort> parsed = base::ParseHostPort(address);
  if (!parsed.ok()) return NewError("address " + address + ": " + parsed.err->Error());
  return std::make_pair(std::move(parsed.value.host), parsed.value.port.value_or(default_port));
}

Result<std::unique_ptr<Transport>> DialTcp(const std::string& address,
                                           std::chrono::milliseconds timeout) {
  auto fd = ConnectTcp(address, Clock::now() + timeout);
  if (!fd.ok()) return fd.err;
  return std::unique_ptr<Transport>(std::make_unique<TcpTransport>(fd.value));
}

Result<std::unique_ptr<Transport>> DialTls(const std::string& address,
                                           std::chrono::milliseconds timeout,
                                           const TlsFiles& files) {
  auto hp = SplitHostPort(address, kDefaultPort);
  if (!hp.ok()) return hp.err;
  const std::string& host = hp.value.first;

  // The files first: a missing or broken one fails without any traffic.
  auto ctx = MakeClientContext(files);
  if (!ctx.ok()) return ctx.err;

  auto fd = ConnectTcp(address, Clock::now() + timeout);
  if (!fd.ok()) return fd.err;
  auto sock = std::make_unique<Socket>(fd.value);

  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx.value.get()));
  BIO* bio = ssl ? BIO_new(NoSigpipeBioMethod()) : nullptr;
  if (!bio) return NewError("tls: " + OpenSslReason());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock->fd())));
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_connect_state(ssl.get());

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // Names come from the subject alternative names only, never from the CN.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (IsIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return NewError("tls: bad IP address " + host);
    }
  } else {
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      return NewError("tls: bad host name " + host + ": " + OpenSslReason());
    }
  }

  // The handshake has a time of its own, apart from the TCP connect's.
  const auto deadline = Clock::now() + timeout;
  const std::string what = "tls: handshake with " + address + " failed: ";
  while (true) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int code = SSL_get_error(ssl.get(), rc);
    WaitResult r;
    if (code == SSL_ERROR_WANT_READ) {
      r = sock->Wait(POLLIN, deadline);
    } else if (code == SSL_ERROR_WANT_WRITE) {
      r = sock->Wait(POLLOUT, deadline);
    } else {
      const long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return NewError(what + "certificate verify failed: " +
                        X509_verify_cert_error_string(verify));
      }
      return NewError(what + TlsTransport::ErrorReason(code));
    }
    if (r == WaitResult::kTimeout) return NewError(what + "i/o timeout");
    if (r != WaitResult::kReady) return NewError(what + ErrnoText(errno));
  }
  return std::unique_ptr<Transport>(
      std::make_unique<TlsTransport>(std::move(sock), std::move(ssl)));
}

}  // namespace vyr::zk
