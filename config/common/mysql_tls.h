// The MySQL driver's registry of named TLS profiles, and the MySQL and SQL
// Server connections of the database check.
//
// A profile is selected by "tls=<name>" in a connection text; the database
// check registers "custom" (replacing an earlier one) before it connects.
// Other packages that open MySQL connections may register and use profiles
// the same way.
//
// Thread-safety: the registry is guarded; registration and look-up may run
// on any task. The connect functions keep no state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shared/base/error.h"

namespace vyr::configcommon {

struct MySQLTLSProfile {
  std::string ca_file;    // the only trusted roots
  std::string cert_file;  // client certificate (PEM)
  std::string key_file;   // its key (PEM)
  // Protocol bounds, in the driver's form.
  std::string tls_versions = "TLSv1.2,TLSv1.3";
};

// Registers `profile` under `name`, replacing an earlier one of that name.
void RegisterMySQLTLSProfile(const std::string& name, MySQLTLSProfile profile);
// The profile registered under `name`, if any.
std::optional<MySQLTLSProfile> LookupMySQLTLSProfile(const std::string& name);

namespace internal {

// "host:port", "[v6]:port", or a bare IPv6 literal (port 3306).
struct HostPort {
  std::string host;
  unsigned port = 0;
};
Result<HostPort> ParseMySQLAddress(const std::string& address);

// Connects over TCP with user, password and address as separate fields,
// with the TLS profile `tls_profile` when it is not empty (TLS is then
// required, the server's chain and host name verified), and pings.
// `opened` tells the caller whether the failure came before the connection
// attempt (a malformed address or an unknown profile) or from it.
// `timeout` is the driver's connect, read and write time-out: the TCP
// connect and the server's greeting, and each read and write after them.
error ConnectMySQL(const std::string& address, const std::string& user,
                   const std::string& password, const std::string& tls_profile, bool* opened,
                   std::chrono::milliseconds timeout);

// "server=host;port=N[;database=D]" (keys in any case, blanks trimmed;
// other keys are not carried over).
struct SqlServerAddress {
  std::string host;
  std::string port;  // empty: the driver's default (1433)
  std::string database;
};
Result<SqlServerAddress> ParseSqlServerAddress(const std::string& address);

// `value` as a braced ODBC value for FreeTDS, which takes a braced value
// verbatim up to the first "};" (it does not undouble "}}"): so the value
// is wrapped as it is, and one holding "};" or a NUL, which cannot be
// carried without changing the connection's meaning, is refused.
Result<std::string> OdbcBraced(const std::string& value);

// Connects through unixODBC's "FreeTDS" driver (TDS 7.4) and runs SELECT 1.
// With `secure`: encryption required and the server's chain and host name
// verified, through the trust of SetUpFreeTdsTrust (fails when it has not
// run). `opened` as for ConnectMySQL. `timeout` is the login time-out (the
// connect and the whole login), the connection time-out and the query
// time-out of the SELECT.
error ConnectSqlServer(const std::string& address, const std::string& user,
                       const std::string& password, bool secure, bool* opened,
                       std::chrono::milliseconds timeout);

// `timeout` in the whole seconds the drivers take: rounded up, at least 1
// (0 means "no time-out" to both drivers).
unsigned TimeoutSeconds(std::chrono::milliseconds timeout);

}  // namespace internal
}  // namespace vyr::configcommon
