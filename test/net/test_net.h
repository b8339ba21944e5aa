// Loopback helpers for tests that talk to servers of their own.
//
//   ServerThread: runs a cpp-httplib server (plain or TLS), whose routes are
//   set, on a free port of 127.0.0.1 on a thread of its own:
//
//     class FakeService {
//      public:
//       FakeService() {
//         server_.Get("/", ...);
//         serving_.Start(server_);   // throws when it cannot bind
//       }
//       std::string Address() const { return "127.0.0.1:" + std::to_string(serving_.port()); }
//      private:
//       httplib::Server server_;
//       ... state the handlers use ...
//       testnet::ServerThread serving_;   // last: stops before the rest goes
//     };
//
//   ClosedPort(): a loopback port that nothing listens on.
//
//   CutReplyServer: answers one plain HTTP request with fixed raw bytes and
//   closes the connection (a reply whose body breaks off), or with kStall
//   keeps it open and silent until the client goes; Received() is the head
//   of the request it got (empty until one came), so it can also stand for
//   a proxy.
//
//   SilentListener: a loopback port whose connections are made (by the
//   kernel, from the listening queue) and then never read nor answered: a
//   server that hangs. Connections() tells how many were made.
//
//   ProxyEnvironment: every proxy variable libcurl reads cleared, then the
//   given ones set, for the life of the value (cleared again at its end),
//   so that a machine with a proxy set runs the tests the same. Set it on
//   the test's own thread, before the request.
//
// Header-only; needs cpp-httplib (with its OpenSSL support for TLS servers).
// A ServerThread is started and destroyed by one thread; ClosedPort may be
// called from any thread.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr::testnet {

class ServerThread {
 public:
  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() { Stop(); }

  // Binds `server` to a free port of 127.0.0.1 and serves it on a thread of
  // its own until Stop; waits (a second at most) until it runs. `server`
  // must outlive the serving, and so must whatever its handlers use.
  void Start(httplib::Server& server) {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
    server_ = &server;
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Stops the server and waits for its thread; nothing when not started.
  void Stop() {
    if (server_ != nullptr) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_ = nullptr;
  }

  // The port bound by Start.
  int port() const { return port_; }

 private:
  httplib::Server* server_ = nullptr;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on: bound once, then closed again.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a probe socket");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class CutReplyServer {
 public:
  enum Ending { kClose, kStall };
  explicit CutReplyServer(std::string raw, Ending ending = kClose) : raw_(std::move(raw)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind a test server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, ending] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        received_ = request;
      }
      (void)::send(conn, raw_.data(), raw_.size(), MSG_NOSIGNAL);
      if (ending == kStall) {
        {
          std::lock_guard lock(mu_);
          stalled_ = conn;
        }
        // Until the client closes, or the destructor shuts the connection.
        while (::recv(conn, buf, sizeof buf, 0) > 0) {
        }
        std::lock_guard lock(mu_);
        stalled_ = -1;
      }
      ::close(conn);
    });
  }
  ~CutReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (stalled_ >= 0) ::shutdown(stalled_, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
  }
  CutReplyServer(const CutReplyServer&) = delete;
  CutReplyServer& operator=(const CutReplyServer&) = delete;

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::string raw_;
  mutable std::mutex mu_;
  std::string received_;
  int stalled_ = -1;  // the connection held open, under mu_
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind a test listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int conn : taken_) ::close(conn);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // The connections made so far (they stay open, unanswered).
  int Connections() {
    for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      taken_.push_back(conn);
    }
    return static_cast<int>(taken_.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<const char*, std::string>>& vars = {}) {
    Clear();
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  }
  ~ProxyEnvironment() { Clear(); }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static void Clear() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }
};

}  // namespace vyr::testnet
