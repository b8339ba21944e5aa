// The real back ends' connection makers (sql_mysql.cpp, sql_odbc.cpp).
#pragma once

#include <memory>
#include <string>

#include "microservices/common/db/sql.h"
#include "microservices/common/db/sql_pool.h"

namespace vyr::db::internal {

// One MySQL connection for `config` (host, port, user, password,
// database, TLS profile, time-outs).
Result<std::unique_ptr<Conn>> ConnectMySQL(const ConnConfig& config);

// One ODBC connection through the driver `driver` ("FreeTDS" for SQL
// Server; tests may name another). The extra keys go first, without any of
// the tool's own keys, which follow them.
Result<std::unique_ptr<Conn>> ConnectOdbc(const ConnConfig& config, const std::string& driver);

// The ODBC connection text for `config` (holds the password), in UTF-8;
// the connection gets it in UTF-16. For FreeTDS every value is written so
// that the driver manager and FreeTDS read it alike, or refused (OdbcValue,
// ping.h); of the extra parameters only the session keys pass, under
// FreeTDS's names (ReadSessionKeys, ping.h). Refused besides: a server
// that is not a host or an address, a value that is not UTF-8, a login
// value (user, password, database, APP, WSID, Language) longer than the
// 128 characters FreeTDS keeps of it, and a text of 1024 bytes or more,
// which unixODBC's connection pooling cannot hold. Errors name the field,
// never its value. An encrypted connection's FreeTDS section is made here
// (freetds.h).
Result<std::string> OdbcConnectionText(const ConnConfig& config, const std::string& driver);

// The same checks without making the FreeTDS section: nil when the
// connection text for `config` can be built.
error CheckOdbcSettings(const ConnConfig& config, const std::string& driver);

// Opens a pool of one connection on `config`, pings and closes it (the
// database check). `opened`: whether the failure came from the connection
// attempt (false: the pool could not be opened).
error PingOnce(const ConnConfig& config, bool* opened);

// A pool over ConnectOdbc with driver `driver` (tests).
DBPtr OpenOdbc(const ConnConfig& config, const std::string& driver, const PoolOptions& options);

}  // namespace vyr::db::internal
