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

// The ODBC connection text for `config` (holds the password).
Result<std::string> OdbcConnectionText(const ConnConfig& config, const std::string& driver);

// Opens a pool of one connection on `config`, pings and closes it (the
// database check). `opened`: whether the failure came from the connection
// attempt (false: the pool could not be opened).
error PingOnce(const ConnConfig& config, bool* opened);

// A pool over ConnectOdbc with driver `driver` (tests).
DBPtr OpenOdbc(const ConnConfig& config, const std::string& driver, const PoolOptions& options);

}  // namespace vyr::db::internal
