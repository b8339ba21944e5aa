// MySQL connections (libmariadb).
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/ping.h"
#include "microservices/common/db/sql_backends.h"
#include "shared/base/address.h"

namespace vyr::db {
namespace {

// An IPv6 address, optionally with a zone ("fe80::1%eth0").
bool IsZonedIPv6(const std::string& text) {
  // Without a "%", percent is npos and the final substr passes on the whole text. Otherwise the
  // zone must be non-empty and plain, and only the part before it is checked as an address.
  const size_t percent = text.find('%');
  if (percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        })) {
      return false;
    }
  }
  return base::IsIPv6(std::string_view(text).substr(0, percent));
}

// The {:?} format prints the address quoted and escaped, so a tab or another control character in
// it stays visible in the message.
error InvalidHost(const std::string& address) {
  return NewError(fmt::format(
      "mysql: the host of address {:?} is not a host name, an IPv4 address or an IPv6 address "
      "in brackets",
      address));
}

}  // namespace

namespace internal {

bool IsMySQLHost(const std::string& host) {
  return base::IsHostName(host) || base::IsIPv4(host) || IsZonedIPv6(host);
}

// The form is chosen by a leading "[" and then by the number of colons: brackets, two or more
// colons (a bare IPv6 address), or at most one (host with an optional port). Each branch checks
// its own host and leaves the port as text, which is converted once at the end.
Result<HostPort> ParseMySQLAddress(const std::string& address) {
  HostPort out;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) {
      return NewError(fmt::format("mysql: missing ']' in address \"{}\"", address));
    }
    // For "[::1]:3307" close is 4, so the host is the 3 characters "::1" and rest is ":3307".
    out.host = address.substr(1, close - 1);
    if (!IsZonedIPv6(out.host)) return InvalidHost(address);
    const std::string rest = address.substr(close + 1);
    if (rest.empty()) {
      port = "3306";
    } else if (rest.front() == ':') {
      port = rest.substr(1);
    } else {
      return NewError(fmt::format("mysql: unexpected text after ']' in address \"{}\"", address));
    }
  } else if (address.find(':') != address.rfind(':')) {
    // No port is looked for in this form: "h;x=y::3306" is checked whole as an IPv6 address and
    // refused.
    out.host = address;  // a bare IPv6 literal
    if (!IsZonedIPv6(out.host)) return InvalidHost(address);
    port = "3306";
  } else {
    const size_t colon = address.find(':');
    out.host = address.substr(0, colon);
    // The driver reads a host holding "=" as its own option list: only a
    // host name or an address may reach it.
    if (!out.host.empty() && !base::IsHostName(out.host) && !base::IsIPv4(out.host)) {
      return InvalidHost(address);
    }
    // No colon means the default port, but "db:" gives an empty text, which ParsePort refuses.
    port = colon == std::string::npos ? "3306" : address.substr(colon + 1);
  }
  const std::optional<int> number = base::ParsePort(port);
  if (!number) {
    return NewError(fmt::format("mysql: invalid port \"{}\" in address \"{}\"", port, address));
  }
  // ":3306" gets here with an empty host, which the check above let through on purpose of this
  // default.
  if (out.host.empty()) out.host = "localhost";
  out.port = static_cast<unsigned>(*number);
  return out;
}

}  // namespace internal

unsigned TimeoutSeconds(std::chrono::milliseconds timeout) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  if (s < 1) return 1;
  // The limit is applied before the cast, which would otherwise wrap a huge time-out to a small
  // one or to 0.
  if (s > std::numeric_limits<unsigned>::max()) return std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(s);
}

error PingMySQL(const std::string& address, const std::string& user,
                const std::string& password, const std::string& tls_profile, bool* opened,
                std::chrono::milliseconds timeout) {
  *opened = false;
  Result<internal::HostPort> target = internal::ParseMySQLAddress(address);
  if (!target.ok()) return target.err;
  // The name is looked up before anything is dialled, so an unknown profile is reported with
  // *opened still false. The configuration carries only the name, not the profile found here.
  if (!tls_profile.empty() && !LookupMySQLTLSProfile(tls_profile)) {
    return NewError(fmt::format("mysql: invalid value / unknown config name: {}", tls_profile));
  }
  ConnConfig config;
  config.dialect = Dialect::MySQL;
  config.host = target.value.host;
  config.port = std::to_string(target.value.port);
  config.user = user;
  config.password = password;
  config.tls_profile = tls_profile;
  // The driver's connect, read and write time-outs: the TCP connect and the
  // server's greeting, and each read and write after them.
  config.connect_timeout = config.io_timeout = std::chrono::seconds(TimeoutSeconds(timeout));
  return internal::PingOnce(config, opened);
}

}  // namespace vyr::db
