// A fake SQL Server for tests: it speaks just enough TDS 7.x to take a
// client's login and tell what came with it, and by default never answers
// the login (so every client ends with an error after it). It records:
//   - with a certificate: the pre-login answer requires encryption, the TLS
//     handshake runs inside TDS pre-login packets as the protocol has it,
//     and a login that arrives proves the client accepted the certificate;
//   - without one: the answer says encryption is not supported, and a
//     client that still sends its login sends it in clear.
// The login's user name and password (de-obfuscated), client host name,
// application name, language and database are recorded, in UTF-8.
//
// With `answer_login` (no certificate only), the fake accepts the login
// and then answers every request (SQL batch, remote procedure call) with a
// bare "done": the payloads of the requests are recorded as they came, so
// a test can look for the UCS-2 of a text in them (Ucs2).
//
//   vyr::testmssql::FakeTds fake({.cert_file = ..., .key_file = ...});
//   ... connect to fake.Address() ("server=127.0.0.1;port=N") ...
//   fake.Logins()
//
// Header-only. Connections are served one at a time on the fake's thread;
// Logins may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr::testmssql {

class FakeTds {
 public:
  struct Options {
    std::string cert_file;  // empty: no encryption offered
    std::string key_file;
    bool answer_login = false;
  };
  struct Login {
    bool tls = false;
    std::string user;
    std::string password;
    std::string host;  // the client's workstation name
    std::string app;
    std::string language;
    std::string database;
  };

  explicit FakeTds(Options options) : options_(std::move(options)) {
    if (!options_.cert_file.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("fake TDS: cannot load the certificate");
      }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake TDS: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeTds() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string Address() const { return "server=127.0.0.1;port=" + std::to_string(port_); }

  std::vector<Login> Logins() const {
    std::lock_guard lock(mu_);
    return logins_;
  }

  // The payloads of the requests after a login (answer_login), in order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // `text` (UTF-8, characters of the basic plane only) as UCS-2, low byte
  // first: how TDS carries text.
  static std::string Ucs2(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      unsigned cp = b;
      size_t len = 1;
      if (b >= 0xE0) {
        cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        len = 3;
      } else if (b >= 0xC0) {
        cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        len = 2;
      }
      out += static_cast<char>(cp & 0xff);
      out += static_cast<char>(cp >> 8);
      i += len;
    }
    return out;
  }

 private:
  static constexpr uint8_t kPrelogin = 0x12, kReply = 0x04, kLogin7 = 0x10;
  static constexpr uint8_t kLoginAck = 0xAD, kDone = 0xFD;

  void Serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      try {
        Handle(fd);
      } catch (const std::exception&) {
        // The client gave up (refused certificate, closed): nothing recorded.
      }
      ::close(fd);
    }
  }

  static void ReadFull(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, out, n);
      if (got <= 0) throw std::runtime_error("eof");
      out += got;
      n -= static_cast<size_t>(got);
    }
  }

  static void WriteFull(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
      const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
      if (put <= 0) throw std::runtime_error("write");
      data += put;
      n -= static_cast<size_t>(put);
    }
  }

  // One TDS packet from the socket: its type and payload.
  static std::pair<uint8_t, std::vector<uint8_t>> ReadPacket(int fd, bool* last = nullptr) {
    uint8_t header[8];
    ReadFull(fd, header, 8);
    const size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
    if (length < 8) throw std::runtime_error("bad packet");
    std::vector<uint8_t> body(length - 8);
    if (!body.empty()) ReadFull(fd, body.data(), body.size());
    if (last != nullptr) *last = (header[1] & 0x01) != 0;
    return {header[0], body};
  }

  // One message: its packets up to the one marked last, joined.
  static std::pair<uint8_t, std::vector<uint8_t>> ReadMessage(int fd) {
    bool last = false;
    auto [type, body] = ReadPacket(fd, &last);
    while (!last) {
      auto more = ReadPacket(fd, &last).second;
      body.insert(body.end(), more.begin(), more.end());
    }
    return {type, body};
  }

  // A "done" token: no more results, nothing counted.
  static std::vector<uint8_t> Done() { return {kDone, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

  // The login accepted (TDS 7.4), then every request answered with "done"
  // and recorded, until the client closes.
  void Answer(int fd) {
    const std::vector<uint8_t> name = {'f', 0, 'a', 0, 'k', 0, 'e', 0};
    // SQL interface, TDS 7.4, the server's name (in characters), its version.
    std::vector<uint8_t> ack = {0x01, 0x74, 0x00, 0x00, 0x04,
                                static_cast<uint8_t>(name.size() / 2)};
    ack.insert(ack.end(), name.begin(), name.end());
    ack.insert(ack.end(), {1, 0, 0, 0});
    std::vector<uint8_t> reply = {kLoginAck, static_cast<uint8_t>(ack.size() & 0xff),
                                  static_cast<uint8_t>(ack.size() >> 8)};
    reply.insert(reply.end(), ack.begin(), ack.end());
    const std::vector<uint8_t> done = Done();
    reply.insert(reply.end(), done.begin(), done.end());
    WritePacket(fd, kReply, reply);
    for (;;) {
      auto [type, body] = ReadMessage(fd);
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(body.begin(), body.end());
      }
      WritePacket(fd, kReply, Done());
    }
  }

  static void WritePacket(int fd, uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> p = {type, 1, static_cast<uint8_t>((body.size() + 8) >> 8),
                              static_cast<uint8_t>((body.size() + 8) & 0xff), 0, 0, 1, 0};
    p.insert(p.end(), body.begin(), body.end());
    WriteFull(fd, p.data(), p.size());
  }

  void Handle(int fd) {
    auto [type, prelogin] = ReadPacket(fd);
    if (type != kPrelogin) return;
    const bool tls = ctx_ != nullptr;
    // VERSION (offset 11, 6 bytes) and ENCRYPTION (offset 17, 1 byte).
    WritePacket(fd, kReply,
                {0x00, 0x00, 11, 0x00, 6, 0x01, 0x00, 17, 0x00, 1, 0xff, 15, 0, 0x10, 0, 0, 0,
                 static_cast<uint8_t>(tls ? 0x01 : 0x02)});
    std::vector<uint8_t> login;
    if (tls) {
      login = TlsLogin(fd);
    } else {
      auto [t, body] = ReadPacket(fd);
      if (t != kLogin7) return;
      login = body;
    }
    Record(tls, login);
    if (options_.answer_login && !tls) Answer(fd);
  }

  // The TLS handshake wrapped in pre-login packets, then the login packet
  // read from raw TLS records.
  std::vector<uint8_t> TlsLogin(int fd) {
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    struct Free {
      SSL* s;
      ~Free() { SSL_free(s); }
    } free_ssl{ssl};
    auto flush_wrapped = [&] {
      std::vector<uint8_t> buf(static_cast<size_t>(BIO_ctrl_pending(out)));
      if (buf.empty()) return;
      BIO_read(out, buf.data(), static_cast<int>(buf.size()));
      WritePacket(fd, kPrelogin, buf);
    };
    for (;;) {
      const int rc = SSL_do_handshake(ssl);
      flush_wrapped();
      if (rc == 1) break;
      if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) throw std::runtime_error("handshake");
      auto [t, body] = ReadPacket(fd);
      BIO_write(in, body.data(), static_cast<int>(body.size()));
    }
    std::vector<uint8_t> plain;
    size_t want = 8;
    while (plain.size() < want) {
      uint8_t buf[4096];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        plain.insert(plain.end(), buf, buf + n);
        if (plain.size() >= 8) want = (static_cast<size_t>(plain[2]) << 8) | plain[3];
        continue;
      }
      if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) throw std::runtime_error("tls read");
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) throw std::runtime_error("eof");
      BIO_write(in, buf, static_cast<int>(got));
    }
    if (plain[0] != kLogin7) throw std::runtime_error("not a login");
    return std::vector<uint8_t>(plain.begin() + 8, plain.end());
  }

  // A UTF-16LE field of the login at the offset/length pair at `at`, in
  // UTF-8 (characters of the basic plane; any other unit reads as "?").
  static std::string Field(const std::vector<uint8_t>& login, size_t at, bool password) {
    if (login.size() < at + 4) return "";
    const size_t offset = login[at] | (login[at + 1] << 8);
    const size_t chars = login[at + 2] | (login[at + 3] << 8);
    std::string out;
    for (size_t i = 0; i < chars && offset + 2 * i + 1 < login.size(); ++i) {
      uint8_t lo = login[offset + 2 * i], hi = login[offset + 2 * i + 1];
      if (password) {  // each byte: XOR 0xA5, then the nibbles swapped back
        lo ^= 0xA5;
        hi ^= 0xA5;
        lo = static_cast<uint8_t>((lo >> 4) | (lo << 4));
        hi = static_cast<uint8_t>((hi >> 4) | (hi << 4));
      }
      const unsigned cp = (static_cast<unsigned>(hi) << 8) | lo;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0xD800 || cp > 0xDFFF) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += '?';
      }
    }
    return out;
  }

  void Record(bool tls, const std::vector<uint8_t>& login) {
    std::lock_guard lock(mu_);
    // The login's offset/length pairs: host name 36, user 40, password 44,
    // application 48, language 64, database 68.
    logins_.push_back({tls, Field(login, 40, false), Field(login, 44, true), Field(login, 36, false),
                       Field(login, 48, false), Field(login, 64, false), Field(login, 68, false)});
  }

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Login> logins_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vyr::testmssql
