// Test helpers of the health check: a local cpp-httplib server (HTTPS that
// asks for a client certificate, or plain HTTP) answering every request
// through a settable handler and remembering what it got, and a closed
// loopback port.
#pragma once

#include <httplib.h>  // built with OpenSSL support (CPPHTTPLIB_OPENSSL_SUPPORT)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr::vyrhealth::testing {

struct SeenRequest {
  std::string method, path, body, content_type;
  bool has_content_type = false;
};

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  LocalServer() : server_(std::make_unique<httplib::Server>()) { Start(); }
  // HTTPS with `cert`/`key`, requiring a client certificate signed by
  // `client_ca`.
  LocalServer(const std::string& cert, const std::string& key, const std::string& client_ca)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(),
                                                     client_ca.c_str())) {
    Start();
  }
  ~LocalServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // "127.0.0.1:<port>", the form the checks take addresses in.
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Every request answered with `status` and `body`.
  void Reply(int status, std::string body = "") {
    SetHandler([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Start() {
    auto& s = *server_;
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                         req.has_header("Content-Type")});
        handler = handler_;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 200;
      }
    };
    s.Get(".*", serve);
    s.Post(".*", serve);
    s.Put(".*", serve);
    port_ = s.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
    thread_ = std::thread([&s] { s.listen_after_bind(); });
    for (int i = 0; i < 500 && !s.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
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

}  // namespace vyr::vyrhealth::testing
