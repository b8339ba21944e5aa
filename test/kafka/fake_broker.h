// A one-node Kafka broker for tests, speaking just enough of the wire
// protocol for an administration client: ApiVersions v0, Metadata v0-4 and
// CreateTopics v0-4, in plain TCP or TLS on a free port of 127.0.0.1.
//
//   testkafka::FakeBroker broker;                  // plain
//   testkafka::FakeBroker broker({cert, key, ca}); // TLS, client certificate
//                                                  // signed by `ca` required
//   broker.AddTopic("Known");
//   ... client against broker.Address() ...
//   broker.Requests()   // every request, in order, with its fields
//   broker.Topics()     // the topics it knows now
//
// It knows the topics it was given and those it created; a Metadata request
// never creates one (a named unknown topic gets error code 3). A creation
// answers FailCreates' code when set, else creates the topic (error 36 when
// it exists). An ApiVersions request above v0 is answered with
// "unsupported version" and the versions above, as a broker does, so the
// client asks again with v0. It is also the cluster's controller (node 1).
//
// Header-only (POSIX sockets, OpenSSL). Thread-safe: the accessors may run
// while clients are connected. The destructor closes every connection and
// joins the broker's threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr::testkafka {

// One topic of a CreateTopics request.
struct CreatedTopic {
  std::string name;
  int32_t partitions = 0;
  int16_t replication_factor = 0;
  int32_t assignments = 0;  // replica assignment entries
  int32_t configs = 0;      // configuration entries
};

// One request as the broker read it.
struct Request {
  int16_t api_key = 0;  // 18 ApiVersions, 3 Metadata, 19 CreateTopics
  int16_t version = 0;
  // Metadata: the named topics (none: all topics); v4's creation flag.
  std::optional<std::vector<std::string>> metadata_topics;
  std::optional<bool> allow_auto_create;
  // CreateTopics.
  std::vector<CreatedTopic> create_topics;
  int32_t timeout_ms = 0;
  std::optional<bool> validate_only;
};

struct TlsFiles {
  std::string cert_file;  // the broker's certificate
  std::string key_file;
  std::string client_ca_file;  // the root the client's certificate must chain to
  bool up_to_tls11 = false;    // offer TLS 1.0 and 1.1 only
};

inline constexpr int16_t kApiVersions = 18;
inline constexpr int16_t kMetadata = 3;
inline constexpr int16_t kCreateTopics = 19;

class FakeBroker {
 public:
  // `port` 0: a free one.
  explicit FakeBroker(std::optional<TlsFiles> tls = std::nullopt, int port = 0) {
    if (tls) SetUpTls(*tls);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    const int on = 1;
    if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Close();
      throw std::runtime_error("fake broker: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeBroker() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : conn_threads_) t.join();
    for (int fd : conn_fds_) ::close(fd);
    Close();
  }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void AddTopic(const std::string& name) {
    std::lock_guard lock(mu_);
    topics_.insert(name);
  }
  // Every later creation fails with `code` and `message`.
  void FailCreates(int16_t code, std::string message) {
    std::lock_guard lock(mu_);
    fail_code_ = code;
    fail_message_ = std::move(message);
  }
  // Metadata requests that name topics are logged and never answered.
  void IgnoreNamedMetadata() {
    std::lock_guard lock(mu_);
    ignore_named_metadata_ = true;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> Requests(int16_t api_key) const {
    std::vector<Request> out;
    for (const Request& r : Requests()) {
      if (r.api_key == api_key) out.push_back(r);
    }
    return out;
  }
  std::set<std::string> Topics() const {
    std::lock_guard lock(mu_);
    return topics_;
  }
  // Connections accepted so far.
  int Connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(conn_fds_.size());
  }

 private:
  // Reads big-endian fields of a request body; a short body throws.
  struct Reader {
    const std::string& b;
    size_t at = 0;
    uint64_t Int(int bytes) {
      if (at + bytes > b.size()) throw std::runtime_error("short request");
      uint64_t v = 0;
      for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at++]);
      return v;
    }
    int16_t I16() { return static_cast<int16_t>(Int(2)); }
    int32_t I32() { return static_cast<int32_t>(Int(4)); }
    std::string Str() {
      const int16_t n = I16();
      if (n < 0) return "";
      if (at + n > b.size()) throw std::runtime_error("short request");
      std::string s = b.substr(at, n);
      at += n;
      return s;
    }
  };
  struct Writer {
    std::string b;
    void Int(uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void I8(int v) { Int(static_cast<uint8_t>(v), 1); }
    void I16(int v) { Int(static_cast<uint16_t>(v), 2); }
    void I32(int32_t v) { Int(static_cast<uint32_t>(v), 4); }
    void Str(const std::string& s) {
      I16(static_cast<int>(s.size()));
      b += s;
    }
    void NullStr() { I16(-1); }
  };

  void SetUpTls(const TlsFiles& tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx_, tls.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, tls.client_ca_file.c_str(), nullptr) != 1) {
      Close();
      throw std::runtime_error("fake broker: TLS set-up failed");
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (tls.up_to_tls11) {
      SSL_CTX_set_security_level(ctx_, 0);  // OpenSSL 3 offers them at level 0 only
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
    }
  }

  void Close() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // One connection: requests answered in order until the peer or the
  // destructor ends it. The descriptor is closed by the destructor.
  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    auto read_full = [&](std::string& out, size_t n) {
      out.resize(n);
      size_t got = 0;
      while (got < n) {
        const int r = ssl != nullptr ? SSL_read(ssl, out.data() + got, static_cast<int>(n - got))
                                     : static_cast<int>(::recv(fd, out.data() + got, n - got, 0));
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      return true;
    };
    auto write_all = [&](const std::string& data) {
      size_t sent = 0;
      while (sent < data.size()) {
        const int r =
            ssl != nullptr
                ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                : static_cast<int>(::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL));
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
      }
      return true;
    };
    for (;;) {
      std::string head;
      std::string body;
      if (!read_full(head, 4)) break;
      Reader size{head};
      const int32_t n = size.I32();
      if (n < 0 || n > (1 << 20) || !read_full(body, static_cast<size_t>(n))) break;
      std::optional<std::string> reply;
      try {
        reply = Answer(body);
      } catch (const std::exception&) {
        break;
      }
      if (!reply) continue;
      Writer framed;
      framed.I32(static_cast<int32_t>(reply->size()));
      if (!write_all(framed.b + *reply)) break;
    }
    if (ssl != nullptr) {
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  // The reply to one request; none for a request left unanswered.
  std::optional<std::string> Answer(const std::string& body) {
    Reader in{body};
    Request req;
    req.api_key = in.I16();
    req.version = in.I16();
    const int32_t correlation = in.I32();
    in.Str();  // client id
    Writer out;
    out.I32(correlation);
    if (req.api_key == kApiVersions) {
      // A newer request's header and body are not read: the answer is
      // "unsupported version" in the v0 form.
      out.I16(req.version == 0 ? 0 : 35);
      const int16_t apis[][3] = {{kApiVersions, 0, 0}, {kMetadata, 0, 4}, {kCreateTopics, 0, 4}};
      out.I32(3);
      for (const auto& api : apis) {
        out.I16(api[0]);
        out.I16(api[1]);
        out.I16(api[2]);
      }
    } else if (req.api_key == kMetadata && req.version <= 4) {
      Metadata(in, out, req);
    } else if (req.api_key == kCreateTopics && req.version <= 4) {
      CreateTopics(in, out, req);
    } else {
      throw std::runtime_error("unsupported request");
    }
    std::lock_guard lock(mu_);
    const bool unanswered = ignore_named_metadata_ && req.api_key == kMetadata &&
                            req.metadata_topics && !req.metadata_topics->empty();
    requests_.push_back(std::move(req));
    if (unanswered) return std::nullopt;
    return out.b;
  }

  void Metadata(Reader& in, Writer& out, Request& req) {
    const int32_t count = in.I32();
    if (count >= 0 || req.version == 0) {
      std::vector<std::string> names;
      for (int32_t i = 0; i < count; ++i) names.push_back(in.Str());
      req.metadata_topics = names;
    }
    if (req.version >= 4) req.allow_auto_create = in.Int(1) != 0;

    std::vector<std::pair<std::string, bool>> answer;  // name, known
    {
      std::lock_guard lock(mu_);
      if (req.metadata_topics && !req.metadata_topics->empty()) {
        for (const std::string& name : *req.metadata_topics) {
          answer.emplace_back(name, topics_.count(name) != 0);
        }
      } else if (!req.metadata_topics || req.version == 0) {
        for (const std::string& name : topics_) answer.emplace_back(name, true);
      }
    }
    if (req.version >= 3) out.I32(0);  // throttle time
    out.I32(1);                        // brokers
    out.I32(1);
    out.Str("127.0.0.1");
    out.I32(port_);
    if (req.version >= 1) out.NullStr();  // rack
    if (req.version >= 2) out.Str("fake-cluster");
    if (req.version >= 1) out.I32(1);  // controller
    out.I32(static_cast<int32_t>(answer.size()));
    for (const auto& [name, known] : answer) {
      out.I16(known ? 0 : 3);
      out.Str(name);
      if (req.version >= 1) out.I8(0);  // not internal
      out.I32(known ? 1 : 0);
      if (known) {
        out.I16(0);
        out.I32(0);  // partition
        out.I32(1);  // leader
        out.I32(1);  // replicas
        out.I32(1);
        out.I32(1);  // in-sync replicas
        out.I32(1);
      }
    }
  }

  void CreateTopics(Reader& in, Writer& out, Request& req) {
    const int32_t count = in.I32();
    for (int32_t i = 0; i < count; ++i) {
      CreatedTopic t;
      t.name = in.Str();
      t.partitions = in.I32();
      t.replication_factor = in.I16();
      t.assignments = in.I32();
      for (int32_t a = 0; a < t.assignments; ++a) {
        in.I32();
        const int32_t ids = in.I32();
        for (int32_t j = 0; j < ids; ++j) in.I32();
      }
      t.configs = in.I32();
      for (int32_t c = 0; c < t.configs; ++c) {
        in.Str();
        in.Str();
      }
      req.create_topics.push_back(t);
    }
    req.timeout_ms = in.I32();
    if (req.version >= 1) req.validate_only = in.Int(1) != 0;

    if (req.version >= 2) out.I32(0);  // throttle time
    out.I32(static_cast<int32_t>(req.create_topics.size()));
    std::lock_guard lock(mu_);
    for (const CreatedTopic& t : req.create_topics) {
      int16_t code = fail_code_;
      std::string message = fail_message_;
      if (code == 0 && topics_.count(t.name) != 0) {
        code = 36;
        message = "Topic '" + t.name + "' already exists.";
      }
      if (code == 0) topics_.insert(t.name);
      out.Str(t.name);
      out.I16(code);
      if (req.version >= 1) {
        if (code == 0) {
          out.NullStr();
        } else {
          out.Str(message);
        }
      }
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::set<std::string> topics_;
  std::vector<Request> requests_;
  bool ignore_named_metadata_ = false;
  int16_t fail_code_ = 0;
  std::string fail_message_;
};

}  // namespace vyr::testkafka
