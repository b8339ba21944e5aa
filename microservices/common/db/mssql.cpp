// SQL Server connections: unixODBC with the FreeTDS driver.
#include <sql.h>
#include <sqlext.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "microservices/common/db/freetds.h"
#include "microservices/common/db/ping.h"
#include "microservices/common/db/sql_backends.h"
#include "shared/base/address.h"
#include "shared/base/strings.h"

namespace vyr::db {
namespace internal {

// Splits at each ";" without regard to braces, so "APP={a;server=db" still yields the server db
// and leaves "APP={a;" in extra. When a key is repeated, the last value wins. Host and port are
// checked only after the whole text has been read.
Result<SqlServerAddress> ParseSqlServerAddress(const std::string& address) {
  SqlServerAddress out;
  size_t start = 0;
  // With <= an empty address still gets one pass; start then becomes size + 1, which ends the
  // loop.
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    const std::string part = address.substr(start, end - start);
    start = end + 1;
    const size_t eq = part.find('=');
    const std::string key = base::ToLower(base::TrimSpace(part.substr(0, eq)));
    if (key != "server" && key != "port" && key != "database") {
      if (!base::TrimSpace(part).empty()) out.extra += part + ";";
      continue;
    }
    // A bare "server" without "=" ends here: it sets nothing and is not kept in extra either.
    if (eq == std::string::npos) continue;
    const std::string value = base::TrimSpace(part.substr(eq + 1));
    if (key == "server") out.host = value;
    if (key == "port") out.port = value;
    if (key == "database") out.database = value;
  }
  if (out.host.empty()) {
    return NewError(fmt::format("mssql: no \"server=\" in address \"{}\"", address));
  }
  std::optional<std::string> host = SqlServerHostOf(out.host);
  if (!host) {
    return NewError(fmt::format(
        "mssql: the server of address \"{}\" is not a host name, an IPv4 address or an IPv6 "
        "address in brackets",
        address));
  }
  out.host = *host;
  // An empty port is let through and stays empty, which leaves the choice of the default to later
  // code.
  if (!out.port.empty() && !base::ParsePort(out.port)) {
    return NewError(fmt::format("mssql: invalid port \"{}\" in address \"{}\"", out.port, address));
  }
  return out;
}

std::optional<std::string> SqlServerHostOf(const std::string& server) {
  Result<base::HostPort> address = base::ParseHostPort(server);
  // A port inside the server value is refused rather than used: the port is taken from its own key
  // alone.
  if (!address.ok() || address.value.port) return std::nullopt;
  return address.value.host;
}

bool IsSqlServerHost(const std::string& host) {
  return base::IsHostName(host) || base::IsIPv4(host) || base::IsIPv6(host);
}

Result<std::string> OdbcValue(const std::string& value) {
  if (value.find('\0') != std::string::npos) return NewError("holds a NUL");
  if (value.find('}') == std::string::npos) return "{" + value + "}";
  // front() is valid because a value that gets this far holds a "}" and so is not empty. "ends}"
  // goes out bare, while "a;b}" and "{abc}" fall through to the error.
  if (value.find(';') == std::string::npos && value.front() != '{') return value;
  return NewError(
      "holds \"}\" with \";\" or a leading \"{\", which the ODBC driver manager and FreeTDS "
      "would read differently");
}

}  // namespace internal

std::vector<std::string> DroppedSqlServerKeys(const std::string& extra) {
  return internal::ReadSessionKeys(extra).value.dropped;
}

// The address is parsed and the connection text built, here just for its error, while *opened is
// still false. Only after both succeed is the pointer handed to PingOnce, so a false value tells
// the caller that these early checks may have failed.
error PingSqlServer(const std::string& address, const std::string& user,
                    const std::string& password, bool secure, bool* opened,
                    std::chrono::milliseconds timeout) {
  *opened = false;
  Result<internal::SqlServerAddress> target = internal::ParseSqlServerAddress(address);
  if (!target.ok()) return target.err;
  ConnConfig config;
  config.dialect = Dialect::SQLServer;
  config.host = target.value.host;
  config.port = target.value.port;
  config.database = target.value.database;
  config.user = user;
  config.password = password;
  config.encrypt = secure;
  config.extra = target.value.extra;
  // The login time-out (the connect and the whole login), the connection
  // time-out and the query time-out of the SELECT.
  config.connect_timeout = config.io_timeout = std::chrono::seconds(TimeoutSeconds(timeout));
  // A value the driver cannot take fails before any connection attempt.
  if (error err = internal::OdbcConnectionText(config, "FreeTDS").err) return err;
  return internal::PingOnce(config, opened);
}

}  // namespace vyr::db
