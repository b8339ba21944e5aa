// MySQL connections (libmariadb).
#include <mysql.h>

#include <limits>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/ping.h"

namespace vyr::db {
namespace {

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// The driver's own error text, in the form "Error <n> (<state>): <text>".
error MysqlError(MYSQL* m) {
  return NewError(
      fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

namespace internal {

Result<HostPort> ParseMySQLAddress(const std::string& address) {
  HostPort out;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) {
      return NewError(fmt::format("mysql: missing ']' in address \"{}\"", address));
    }
    out.host = address.substr(1, close - 1);
    const std::string rest = address.substr(close + 1);
    if (rest.empty()) {
      port = "3306";
    } else if (rest.front() == ':') {
      port = rest.substr(1);
    } else {
      return NewError(fmt::format("mysql: unexpected text after ']' in address \"{}\"", address));
    }
  } else if (address.find(':') != address.rfind(':')) {
    out.host = address;  // a bare IPv6 literal
    port = "3306";
  } else {
    const size_t colon = address.find(':');
    out.host = address.substr(0, colon);
    port = colon == std::string::npos ? "3306" : address.substr(colon + 1);
  }
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) == 0 || std::stoi(port) > 65535) {
    return NewError(fmt::format("mysql: invalid port \"{}\" in address \"{}\"", port, address));
  }
  if (out.host.empty()) out.host = "localhost";
  out.port = static_cast<unsigned>(std::stoi(port));
  return out;
}

}  // namespace internal

unsigned TimeoutSeconds(std::chrono::milliseconds timeout) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  if (s < 1) return 1;
  if (s > std::numeric_limits<unsigned>::max()) return std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(s);
}

error PingMySQL(const std::string& address, const std::string& user,
                const std::string& password, const std::string& tls_profile, bool* opened,
                std::chrono::milliseconds timeout) {
  *opened = false;
  Result<internal::HostPort> target = internal::ParseMySQLAddress(address);
  if (!target.ok()) return target.err;
  std::optional<MySQLTLSProfile> profile;
  if (!tls_profile.empty()) {
    profile = LookupMySQLTLSProfile(tls_profile);
    if (!profile) {
      return NewError(fmt::format("mysql: invalid value / unknown config name: {}", tls_profile));
    }
  }
  std::unique_ptr<MYSQL, MysqlClose> conn(mysql_init(nullptr));
  if (!conn) return NewError("mysql: out of memory");
  MYSQL* m = conn.get();
  bool ok = true;
  // "localhost" must not silently become the Unix socket.
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  ok &= mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol) == 0;
  // Without these the driver waits for ever on a server that accepts the
  // connection and never answers.
  const unsigned int seconds = TimeoutSeconds(timeout);
  ok &= mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds) == 0;
  ok &= mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &seconds) == 0;
  ok &= mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &seconds) == 0;
  if (profile) {
    const my_bool on = 1;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_CA, profile->ca_file.c_str()) == 0;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_CERT, profile->cert_file.c_str()) == 0;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_KEY, profile->key_file.c_str()) == 0;
    ok &= mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, profile->tls_versions.c_str()) == 0;
    // Off by default in the driver: without it any certificate would do.
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) == 0;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on) == 0;
  }
  if (!ok) return MysqlError(m);
  *opened = true;
  if (mysql_real_connect(m, target.value.host.c_str(), user.c_str(), password.c_str(), nullptr,
                         target.value.port, nullptr, 0) == nullptr) {
    return MysqlError(m);
  }
  if (mysql_ping(m) != 0) return MysqlError(m);
  return nullptr;
}

}  // namespace vyr::db
