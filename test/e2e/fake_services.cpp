// fake_services: the product's network services as a sandboxed server sees
// them (configuration service, gateway, core services, the search engine),
// in one process, answering from rules that a scenario rewrites between
// runs.
//
//   fake_services DIR
//
// DIR/listen.conf (read once at start), one listener a line:
//   https NAME PORT ADDRESS CERT KEY CLIENT_CA
//   http  NAME PORT ADDRESS
// NAME is how the rules and the request log call the listener (a host
// name, e.g. vyr-server.test); ADDRESS is the address it binds. An https
// listener presents CERT/KEY, accepts TLS 1.2 and 1.3 only, and refuses a
// client without a certificate signed by CLIENT_CA; with CLIENT_CA "-" it
// asks for no client certificate (a service outside the product's trust).
//
// DIR/rules.d/*.rules (read again for every request, files in name order;
// the last matching rule wins, so a later file overrides an earlier one):
//   delay MS                                   the delay of every answer
//   METHOD NAME:PORT PATH STATUS [delay=MS] [body TEXT...]
// METHOD and NAME:PORT may be "*". TEXT is the rest of the line, sent as
// is (Content-Type application/json when it starts with "{" or "[", else
// text/plain). A request no rule matches is answered 404 "no rule".
//
// DIR/requests.log: one line per request, in the order the answers went
// out, tab-separated:
//   NAME:PORT METHOD PATH STATUS RULE CONTENT-TYPE BODY MS END
// RULE is "file:line" of the rule that answered, "-" when none did;
// CONTENT-TYPE is "-" when the request had none; backslash, tab, CR and LF
// in CONTENT-TYPE and BODY are written \\ \t \r \n. MS is when the request
// arrived and END when its answer was handed over (after the delay), both
// in milliseconds since the program started: which requests ran at the
// same time, and which began only after another had been answered.
//
// DIR/ready is created once every listener is bound. Exit 1 when a
// listener cannot be set up (the reason on standard error; two listeners
// on one ADDRESS:PORT count as such), 2 on a bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "shared/base/log_file.h"

namespace {

namespace fs = std::filesystem;

struct Listener {
  std::string scheme, name, address, cert, key, client_ca;
  int port = 0;
  std::string Target() const { return name + ":" + std::to_string(port); }
};

struct Answer {
  int status = 404;
  int delay_ms = 0;
  std::string body = "no rule\n";
  std::string rule = "-";
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The rule text after the four leading fields and the options: the body.
std::string RestAfterBody(const std::string& line) {
  const size_t at = line.find(" body ");
  return at == std::string::npos ? "" : line.substr(at + 6);
}

class Rules {
 public:
  explicit Rules(fs::path dir) : dir_(std::move(dir)) {}

  // Reads the rule files afresh: a scenario changes them between runs and a
  // fake restart may add one while a run is going on.
  Answer Decide(const std::string& method, const std::string& target,
                const std::string& path) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      if (entry.path().extension() == ".rules") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    int default_delay = 0;
    std::optional<Answer> found;
    for (const fs::path& file : files) {
      std::ifstream in(file);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w[0] == "delay" && w.size() == 2) {
          default_delay = std::atoi(w[1].c_str());
          continue;
        }
        if (w.size() < 4) continue;
        if ((w[0] != "*" && w[0] != method) || (w[1] != "*" && w[1] != target) ||
            w[2] != path) {
          continue;
        }
        Answer a;
        a.status = std::atoi(w[3].c_str());
        a.delay_ms = -1;
        a.body.clear();
        a.rule = file.filename().string() + ":" + std::to_string(number);
        for (size_t i = 4; i < w.size() && w[i] != "body"; ++i) {
          if (w[i].rfind("delay=", 0) == 0) a.delay_ms = std::atoi(w[i].c_str() + 6);
        }
        a.body = RestAfterBody(line);
        found = a;
      }
    }
    Answer answer = found.value_or(Answer{});
    if (answer.delay_ms < 0 || !found) answer.delay_ms = default_delay;
    return answer;
  }

 private:
  fs::path dir_;
};

class RequestLog {
 public:
  explicit RequestLog(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
        start_(std::chrono::steady_clock::now()) {}
  ~RequestLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  long long SinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }

  // ARRIVED is SinceStart() when the request came in; the answer goes out
  // now.
  void Add(const std::string& target, const httplib::Request& req, const Answer& a,
           long long arrived) {
    const std::string ct = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-";
    std::string line = target + "\t" + req.method + "\t" + req.target + "\t" +
                       std::to_string(a.status) + "\t" + a.rule + "\t" + Escape(ct) + "\t" +
                       Escape(req.body) + "\t" + std::to_string(arrived) + "\t" +
                       std::to_string(SinceStart()) + "\n";
    std::lock_guard lock(mu_);
    // One whole line at a time, as every log of the project is written: the
    // tests read the file while requests go on.
    if (const vyr::error err = vyr::base::AppendLogLine(fd_, line)) {
      std::fprintf(stderr, "fake_services: request log: %s\n", err->Error().c_str());
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  std::chrono::steady_clock::time_point start_;
};

std::optional<std::vector<Listener>> ReadListeners(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<Listener> out;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    Listener l;
    if (w[0] == "https" && w.size() == 7) {
      l = {w[0], w[1], w[3], w[4], w[5], w[6]};
    } else if (w[0] == "http" && w.size() == 4) {
      l = {w[0], w[1], w[3], "", "", ""};
    } else {
      std::fprintf(stderr, "fake_services: bad listener line: %s\n", line.c_str());
      return std::nullopt;
    }
    l.port = std::atoi(w[2].c_str());
    // SO_REUSEPORT would let a second listener share the port, each taking
    // some of the connections.
    for (const Listener& earlier : out) {
      if (earlier.address == l.address && earlier.port == l.port) {
        std::fprintf(stderr, "fake_services: %s and %s both on %s:%d\n", earlier.Target().c_str(),
                     l.Target().c_str(), l.address.c_str(), l.port);
        return std::nullopt;
      }
    }
    out.push_back(l);
  }
  return out;
}

// TLS as the product's servers have it: the host's pair, TLS 1.2-1.3, a
// client certificate from the product's authority required (none asked for
// with the client CA "-").
std::unique_ptr<httplib::Server> MakeHttps(const Listener& l) {
  auto server = std::make_unique<httplib::SSLServer>([&l](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, l.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, l.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
      return false;
    }
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(&ctx, TLS1_3_VERSION);
    if (l.client_ca == "-") {
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
      return true;
    }
    if (SSL_CTX_load_verify_locations(&ctx, l.client_ca.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(l.client_ca.c_str()));
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return true;
  });
  if (!server->is_valid()) return nullptr;
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fake_services DIR\n", stderr);
    return 2;
  }
  const fs::path dir = argv[1];
  auto listeners = ReadListeners(dir / "listen.conf");
  if (!listeners || listeners->empty()) {
    std::fprintf(stderr, "fake_services: no listeners in %s\n", (dir / "listen.conf").c_str());
    return 1;
  }
  fs::create_directories(dir / "rules.d");
  Rules rules(dir / "rules.d");
  RequestLog log(dir / "requests.log");
  if (!log.ok()) {
    std::perror("fake_services: request log");
    return 1;
  }

  std::vector<std::unique_ptr<httplib::Server>> servers;
  for (const Listener& l : *listeners) {
    std::unique_ptr<httplib::Server> server =
        l.scheme == "https" ? MakeHttps(l) : std::make_unique<httplib::Server>();
    if (!server) {
      std::fprintf(stderr, "fake_services: TLS set-up of %s failed (%s, %s, %s)\n",
                   l.Target().c_str(), l.cert.c_str(), l.key.c_str(), l.client_ca.c_str());
      return 1;
    }
    // A whole group of probes arrives at once, each possibly delayed.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The answer goes out in two writes (head, body): without this, Nagle
    // and the client's delayed ACK hold the body back some 40 ms.
    server->set_tcp_nodelay(true);
    // A port another listener served for a while (ps_raw_reply)
    // keeps its closed connections in TIME_WAIT: bind it again all the same.
    server->set_socket_options([](socket_t sock) {
      httplib::default_socket_options(sock);
      const int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const std::string target = l.Target();
    auto handler = [&rules, &log, target](const httplib::Request& req, httplib::Response& res) {
      const long long arrived = log.SinceStart();
      const Answer a = rules.Decide(req.method, target, req.path);
      if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
      log.Add(target, req, a, arrived);
      res.status = a.status;
      const bool json = !a.body.empty() && (a.body[0] == '{' || a.body[0] == '[');
      res.set_content(a.body, json ? "application/json" : "text/plain");
    };
    // A request without Content-Length and without a chunked body has an
    // empty body (RFC 9112); httplib would refuse a bodiless POST of that
    // kind with 400, the product's servers do not.
    server->set_pre_routing_handler([handler](const httplib::Request& req,
                                              httplib::Response& res) {
      if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      handler(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    server->Patch(".*", handler);
    server->Options(".*", handler);
    if (!server->bind_to_port(l.address.c_str(), l.port)) {
      std::fprintf(stderr, "fake_services: cannot bind %s:%d (%s)\n", l.address.c_str(), l.port,
                   target.c_str());
      return 1;
    }
    servers.push_back(std::move(server));
  }

  std::vector<std::thread> threads;
  for (auto& server : servers) {
    threads.emplace_back([s = server.get()] { s->listen_after_bind(); });
  }
  std::ofstream(dir / "ready") << "ready\n";
  for (std::thread& t : threads) t.join();
  return 0;
}
