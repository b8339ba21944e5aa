// A local cpp-httplib server for tests of the product's requests (HTTPS
// that asks for a client certificate, or plain HTTP) answering every
// request through a settable handler and remembering what it got. A closed
// loopback port is testnet::ClosedPort() (test_net.h).
#pragma once

#include <httplib.h>  // built with OpenSSL support (CPPHTTPLIB_OPENSSL_SUPPORT)

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/net/test_net.h"

namespace vyr::testnet {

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

  // "127.0.0.1:<port>", the form the checks take addresses in.
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(serving_.port()); }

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
    serving_.Start(s);
  }

  std::unique_ptr<httplib::Server> server_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  ServerThread serving_;  // stops first, before what the handler uses goes
};

}  // namespace vyr::testnet
