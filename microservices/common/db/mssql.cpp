// SQL Server connections: unixODBC with the FreeTDS driver.
#include <sql.h>
#include <sqlext.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "microservices/common/db/freetds.h"
#include "microservices/common/db/ping.h"

namespace vyr::db {
namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The diagnostics of `handle`, "<state> <native> <text>" joined by "; ".
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {0};
    SQLCHAR text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {} {}", reinterpret_cast<char*>(state), native,
                       reinterpret_cast<char*>(text));
  }
  return out.empty() ? "no diagnostics" : out;
}

// ODBC handles, freed in reverse order.
struct Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;
  ~Handles() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (connected) SQLDisconnect(dbc);
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

// The connection string holds the password: wiped when done.
struct SecretString {
  std::string text;
  ~SecretString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

namespace internal {

Result<SqlServerAddress> ParseSqlServerAddress(const std::string& address) {
  SqlServerAddress out;
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    const std::string part = address.substr(start, end - start);
    start = end + 1;
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Lower(Trim(part.substr(0, eq)));
    const std::string value = Trim(part.substr(eq + 1));
    if (key == "server") out.host = value;
    if (key == "port") out.port = value;
    if (key == "database") out.database = value;
  }
  if (out.host.empty()) {
    return NewError(fmt::format("mssql: no \"server=\" in address \"{}\"", address));
  }
  if (!out.port.empty() &&
      (out.port.size() > 5 || out.port.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(out.port) == 0 || std::stoi(out.port) > 65535)) {
    return NewError(fmt::format("mssql: invalid port \"{}\" in address \"{}\"", out.port, address));
  }
  return out;
}

Result<std::string> OdbcBraced(const std::string& value) {
  if (value.find("};") != std::string::npos || value.find('\0') != std::string::npos) {
    return NewError("mssql: a connection value holds \"};\" or NUL, which the driver cannot take");
  }
  return "{" + value + "}";
}

}  // namespace internal

error PingSqlServer(const std::string& address, const std::string& user,
                    const std::string& password, bool secure, bool* opened,
                    std::chrono::milliseconds timeout) {
  *opened = false;
  Result<internal::SqlServerAddress> target = internal::ParseSqlServerAddress(address);
  if (!target.ok()) return target.err;

  // Built key by key; the driver comes first, and every value is braced so
  // that none can end its field early.
  SecretString conn;
  auto add = [&conn](const char* key, const std::string& value) -> error {
    Result<std::string> braced = internal::OdbcBraced(value);
    if (!braced.ok()) return NewError(fmt::format("{} ({})", ErrorText(braced.err), key));
    conn.text += key;
    conn.text += '=';
    conn.text += braced.value;
    conn.text += ';';
    return nullptr;
  };
  error err = add("Driver", "FreeTDS");
  if (!err && secure) {
    // Only a configuration section can make FreeTDS check the certificate.
    Result<std::string> section = internal::FreeTdsSection(target.value.host, target.value.port);
    if (!section.ok()) return section.err;
    err = add("Servername", section.value);
  } else if (!err) {
    err = add("Server", target.value.host);
    if (!err && !target.value.port.empty()) err = add("Port", target.value.port);
    if (!err) err = add("TDS_Version", "7.4");
  }
  if (!err && !target.value.database.empty()) err = add("Database", target.value.database);
  if (!err) err = add("UID", user);
  if (!err) err = add("PWD", password);
  if (err) return err;

  Handles h;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env))) {
    return NewError("mssql: cannot allocate an ODBC environment");
  }
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION,
                                   reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return NewError("mssql: " + Diagnostics(SQL_HANDLE_ENV, h.env));
  }
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc))) {
    return NewError("mssql: " + Diagnostics(SQL_HANDLE_ENV, h.env));
  }
  // Without a login time-out FreeTDS waits for ever on a server that
  // accepts the connection and never answers.
  const auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(TimeoutSeconds(timeout)));
  if (!SQL_SUCCEEDED(SQLSetConnectAttr(h.dbc, SQL_ATTR_LOGIN_TIMEOUT, seconds, 0)) ||
      !SQL_SUCCEEDED(SQLSetConnectAttr(h.dbc, SQL_ATTR_CONNECTION_TIMEOUT, seconds, 0))) {
    return NewError("mssql: " + Diagnostics(SQL_HANDLE_DBC, h.dbc));
  }
  *opened = true;
  SQLSMALLINT out_len = 0;
  const SQLRETURN rc =
      SQLDriverConnect(h.dbc, nullptr,
                       reinterpret_cast<SQLCHAR*>(conn.text.data()), SQL_NTS, nullptr, 0, &out_len,
                       SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) return NewError("mssql: " + Diagnostics(SQL_HANDLE_DBC, h.dbc));
  h.connected = true;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &h.stmt))) {
    return NewError("mssql: " + Diagnostics(SQL_HANDLE_DBC, h.dbc));
  }
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(h.stmt, SQL_ATTR_QUERY_TIMEOUT, seconds, 0))) {
    return NewError("mssql: " + Diagnostics(SQL_HANDLE_STMT, h.stmt));
  }
  SQLCHAR ping[] = "SELECT 1";
  if (!SQL_SUCCEEDED(SQLExecDirect(h.stmt, ping, SQL_NTS))) {
    return NewError("mssql: " + Diagnostics(SQL_HANDLE_STMT, h.stmt));
  }
  return nullptr;
}

}  // namespace vyr::db
