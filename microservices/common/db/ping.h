// Connect-and-ping of the SQL drivers: MySQL through libmariadb, SQL Server
// through unixODBC's FreeTDS driver. Each call opens a pool of one
// connection of the SQL interface (sql.h), checks that the server answers
// on it and closes it again.
//
// User, password and address always travel as separate fields: none of
// them can change what another one means. (For SQL Server the fields are
// written into one ODBC connection text: see OdbcValue for how each value
// stays one value there.)
//
// Thread-safety: the functions keep no state and may run on any task. A
// MySQL TLS profile is looked up in the registry of mysql_tls.h; a secure
// SQL Server connection reads the trust that SetUpFreeTdsTrust (freetds.h)
// set up on the main task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace vyr::db {

// Connects over TCP with user, password and address as separate fields,
// with the TLS profile `tls_profile` when it is not empty (TLS is then
// required, the server's chain and host name verified), and pings.
// `opened` tells the caller whether the failure came before the connection
// attempt (a malformed address or an unknown profile) or from it.
// `timeout` is the driver's connect, read and write time-out: the TCP
// connect and the server's greeting, and each read and write after them.
error PingMySQL(const std::string& address, const std::string& user,
                const std::string& password, const std::string& tls_profile, bool* opened,
                std::chrono::milliseconds timeout);

// Connects through unixODBC's "FreeTDS" driver (TDS 7.4) and runs SELECT 1.
// The address is "server=host;port=N[;database=D]"; any further key=value
// parts are taken as the extra connection parameters are: session keys
// pass, other keys are dropped (sql.h, ConnConfig::extra;
// DroppedSqlServerKeys names them). With `secure`:
// encryption required and the server's chain and host name verified,
// through the trust of SetUpFreeTdsTrust (fails when it has not run).
// `opened` as for PingMySQL. `timeout` is the login time-out (the connect
// and the whole login), the connection time-out and the query time-out of
// the SELECT.
error PingSqlServer(const std::string& address, const std::string& user,
                    const std::string& password, bool secure, bool* opened,
                    std::chrono::milliseconds timeout);

// The keys of the SQL Server connection parameters `extra` ("key=value;...")
// that never reach the driver: every key but the session keys (sql.h,
// ConnConfig::extra), each once, as written (blanks trimmed). None when
// `extra` cannot be read at all (opening a pool on it then fails). For the
// caller's warning: a key names a setting, never a value.
std::vector<std::string> DroppedSqlServerKeys(const std::string& extra);

// `timeout` in the whole seconds the drivers take: rounded up, at least 1
// (0 means "no time-out" to both drivers).
unsigned TimeoutSeconds(std::chrono::milliseconds timeout);

namespace internal {

// "host:port", "[v6]:port", or a bare IPv6 literal (port 3306). The host
// is a host name, an IPv4 address or an IPv6 address (empty: "localhost");
// any other text is refused, since the driver reads a host holding "=" as
// its own "key=value;..." options (SQL to run at login, a plug-in to load,
// another trust root).
struct HostPort {
  std::string host;
  unsigned port = 0;
};
Result<HostPort> ParseMySQLAddress(const std::string& address);

// Whether `host` may be given to the driver as a host: a host name or an
// IPv4 address (base/address.h), or an IPv6 address without brackets
// (optionally with a zone).
bool IsMySQLHost(const std::string& host);

// "server=host;port=N[;database=D]" (keys in any case, blanks trimmed).
// The server is a host name, an IPv4 address or an IPv6 address in
// brackets (held without them), and the port a number from 1 to 65535:
// FreeTDS itself reads "host,port" and "host\instance" in a server value,
// which would dial another port or send instance look-ups, so nothing but
// a host may stand there. Every other non-blank part is kept, as it stands
// and followed by ";", in `extra`: the caller passes it on with the extra
// connection parameters, where the same rules apply to it.
struct SqlServerAddress {
  std::string host;
  std::string port;  // empty: the driver's default (1433)
  std::string database;
  std::string extra;
};
Result<SqlServerAddress> ParseSqlServerAddress(const std::string& address);

// The host of a server value "name", "1.2.3.4" or "[v6]" as FreeTDS takes
// it (an IPv6 address without its brackets), or nothing for any other text.
std::optional<std::string> SqlServerHostOf(const std::string& server);

// Whether `host` may be given to FreeTDS as the server: a host name or an
// IPv4 address (base/address.h), or an IPv6 address without brackets.
bool IsSqlServerHost(const std::string& host);

// The extra connection parameters "key=value;..." as they reach FreeTDS:
// the session keys (written in its spelling or, for "app name",
// "workstation id" and "packet size", in that of other SQL Server
// drivers; any letter case, blanks around the key ignored) under
// FreeTDS's names with their values, and the keys of every other part,
// which never reach it. A part that is not key=value, a key that is not a
// plain name (letters, digits, "_", blanks) or a braced value without its
// end is an error.
struct SessionKeys {
  std::vector<std::pair<std::string, std::string>> passed;
  std::vector<std::string> dropped;  // each once, as written
};
Result<SessionKeys> ReadSessionKeys(const std::string& extra);

// `value` as written after "key=" in the connection text for FreeTDS.
// unixODBC's driver manager reads that text first (it takes the driver, or
// a DSN, from it) and FreeTDS reads it again, each by its own rule for a
// braced value: the driver manager ends it at the first "}" that is not
// doubled and reads "}}" as "}"; FreeTDS ends it at the first "};" and
// keeps every "}". The value is written so that both read it as this one
// value, verbatim:
//   - braced, "{value}", when it holds no "}": both end it at that brace;
//   - bare when it holds a "}" but no ";" and does not start with "{":
//     both read a bare value as it stands up to the next ";".
// Any other value (one with a NUL, or with a "}" and a ";" or a leading
// "{") is refused: the two would end it at different places, and what
// follows could be read as keys of its own (a "Driver=" that loads a
// library). The error never quotes the value.
Result<std::string> OdbcValue(const std::string& value);

}  // namespace internal
}  // namespace vyr::db
