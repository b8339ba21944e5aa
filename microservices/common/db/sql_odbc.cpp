// The SQL Server back end of the SQL interface: unixODBC with the FreeTDS
// driver (TDS 7.4). Statements with arguments are prepared and their
// values bound.
#include <sql.h>
#include <sqlext.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "microservices/common/db/freetds.h"
#include "microservices/common/db/ping.h"
#include "microservices/common/db/sql_backends.h"
#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/sql_pool.h"
#include "shared/base/address.h"
#include "shared/base/strings.h"

namespace vyr::db::internal {
namespace {

// The diagnostics of `handle`, "<state> <native> <text>" joined by "; ",
// and whether one of them says the connection is gone (class 08).
struct Diag {
  std::string text;
  bool lost = false;
};
Diag Diagnose(SQLSMALLINT type, SQLHANDLE handle) {
  Diag d;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {0};
    SQLCHAR text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (!d.text.empty()) d.text += "; ";
    d.text += fmt::format("{} {} {}", reinterpret_cast<char*>(state), native,
                          reinterpret_cast<char*>(text));
    if (state[0] == '0' && state[1] == '8') d.lost = true;
  }
  if (d.text.empty()) d.text = "no diagnostics";
  return d;
}

SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) {
      SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    return e;
  }();
  return env;
}

struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// The keys the tool sets itself from its own settings (the server, the
// login, the database, encryption and its trust, the TDS version), under
// the names FreeTDS and other drivers know them by. An extra parameter
// naming one is left out: the tool's own value holds.
bool OwnKey(const std::string& key) {
  static const char* const kOwn[] = {
      "server",     "servername", "address",  "addr",        "host",
      "port",       "uid",        "user",     "user id",     "username",
      "pwd",        "password",   "database", "initial catalog", "encrypt",
      "encryption", "tds_version", "tds version", "trustservercertificate",
      "trust server certificate", "ca file", "cafile", "crl file", "check certificate hostname",
      "sslmode", "ssl mode", "sslca", "sslverify", "ssl_ca", "ssl_verify"};
  const std::string k = base::ToLower(base::TrimSpace(key));
  return std::any_of(std::begin(kOwn), std::end(kOwn), [&k](const char* o) { return k == o; });
}

// The extra keys passed on to FreeTDS, by the names it documents for its
// ODBC connection texts. Each changes only how the session behaves: none
// names another server or driver, a DSN, a file, a login or a way to log
// in. Every other key is refused by name (DumpFile and DumpFileAppend
// write files, DebugFlags sets what they log, Trusted_Connection,
// UseNTLMv2, REALM and ServerSPN change the login, AttachDbFilename
// attaches a database file, Driver, DSN, FILEDSN and SAVEFILE choose the
// code or read and write files, ApplicationIntent may route the session
// to another server).
const char* const kSessionKeys[] = {
    "APP",            // the application name the login carries: a label the server shows
    "WSID",           // the workstation name the login carries: a label likewise
    "Language",       // the language of the server's messages and date names
    "ClientCharset",  // the character set FreeTDS converts the tool's text from and to
    "TextSize",       // the largest text or binary value the server sends back
    "PacketSize",     // the size of the protocol's packets (the server may lower it)
    "Timeout",        // FreeTDS's default statement time-out: the tool sets the login,
                      // connection and statement time-outs itself, which take precedence,
                      // so it never leaves a wait unbounded
    "MARS_Connection",  // several statements under way at once on the one connection
};

// The allowed key's own spelling for `key` (any letter case), or nullptr.
const char* SessionKey(const std::string& key) {
  for (const char* k : kSessionKeys) {
    if (base::ToLower(key) == base::ToLower(k)) return k;
  }
  return nullptr;
}

class OdbcConn : public Conn {
 public:
  OdbcConn(SQLHDBC dbc, SQLULEN query_timeout) : dbc_(dbc), query_timeout_(query_timeout) {}
  ~OdbcConn() override {
    for (auto& [id, h] : kept_) SQLFreeHandle(SQL_HANDLE_STMT, h);
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  void set_connected() { connected_ = true; }
  bool Broken() const override { return broken_; }

  error Ping() override {
    Result<Outcome> out = Run({0, "SELECT 1"}, {}, Mode::kQueryRow);
    return out.err;
  }
  error Begin() override {
    return ConnAttr(SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF));
  }
  error Commit() override { return End(SQL_COMMIT); }
  error Rollback() override { return End(SQL_ROLLBACK); }

  error Prepare(uint64_t id, std::string_view text) override {
    if (kept_.count(id)) return nullptr;
    Result<SQLHSTMT> h = MakePrepared(text);
    if (!h.ok()) return h.err;
    kept_.emplace(id, h.value);
    return nullptr;
  }
  void Free(uint64_t id) override {
    auto it = kept_.find(id);
    if (it == kept_.end()) return;
    SQLFreeHandle(SQL_HANDLE_STMT, it->second);
    kept_.erase(it);
  }

  Result<Outcome> Run(const Statement& stmt, const Args& args, Mode mode) override {
    if (stmt.id != 0) {
      if (error err = Prepare(stmt.id, stmt.text)) return err;
      SQLHSTMT h = kept_.at(stmt.id);
      SQLFreeStmt(h, SQL_CLOSE);
      SQLFreeStmt(h, SQL_RESET_PARAMS);
      return Execute(h, args, mode);
    }
    if (args.empty()) {
      Result<SQLHSTMT> h = NewStmt();
      if (!h.ok()) return h.err;
      std::string text(stmt.text);
      const SQLRETURN rc =
          SQLExecDirect(h.value, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
      Result<Outcome> out = rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)
                                ? Collect(h.value, mode)
                                : Result<Outcome>(Fail(SQL_HANDLE_STMT, h.value));
      SQLFreeHandle(SQL_HANDLE_STMT, h.value);
      return out;
    }
    Result<SQLHSTMT> h = MakePrepared(stmt.text);
    if (!h.ok()) return h.err;
    Result<Outcome> out = Execute(h.value, args, mode);
    SQLFreeHandle(SQL_HANDLE_STMT, h.value);
    return out;
  }

 private:
  error Fail(SQLSMALLINT type, SQLHANDLE h) {
    Diag d = Diagnose(type, h);
    if (d.lost) broken_ = true;
    return NewError("mssql: " + d.text);
  }
  error ConnAttr(SQLINTEGER attr, SQLPOINTER value) {
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(dbc_, attr, value, 0))) return Fail(SQL_HANDLE_DBC, dbc_);
    return nullptr;
  }
  error End(SQLSMALLINT how) {
    error err;
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, how))) err = Fail(SQL_HANDLE_DBC, dbc_);
    error back = ConnAttr(SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON));
    if (back) broken_ = true;  // never hand out a connection left in a transaction
    return err ? err : back;
  }

  Result<SQLHSTMT> NewStmt() {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) return Fail(SQL_HANDLE_DBC, dbc_);
    if (!SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT,
                                      reinterpret_cast<SQLPOINTER>(query_timeout_), 0))) {
      error err = Fail(SQL_HANDLE_STMT, h);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return err;
    }
    return h;
  }

  Result<SQLHSTMT> MakePrepared(std::string_view text) {
    Result<SQLHSTMT> h = NewStmt();
    if (!h.ok()) return h.err;
    std::string t(text);
    if (!SQL_SUCCEEDED(SQLPrepare(h.value, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS))) {
      error err = Fail(SQL_HANDLE_STMT, h.value);
      SQLFreeHandle(SQL_HANDLE_STMT, h.value);
      return err;
    }
    return h.value;
  }

  Result<Outcome> Execute(SQLHSTMT h, const Args& args, Mode mode) {
    SQLSMALLINT want = 0;
    if (SQL_SUCCEEDED(SQLNumParams(h, &want)) && static_cast<size_t>(want) != args.size()) {
      return NewError(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    }
    std::vector<int64_t> ints(args.size());
    std::vector<double> doubles(args.size());
    std::vector<SQLLEN> ind(args.size());
    static char empty[1] = {0};
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc = SQL_SUCCESS;
      switch (v.kind()) {
        case Value::Kind::Null:
          ind[i] = SQL_NULL_DATA;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, empty, 0,
                                &ind[i]);
          break;
        case Value::Kind::Int:
          ints[i] = v.Int();
          ind[i] = 0;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i],
                                0, &ind[i]);
          break;
        case Value::Kind::Double:
          doubles[i] = v.Double();
          ind[i] = 0;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                &doubles[i], 0, &ind[i]);
          break;
        case Value::Kind::Text:
        case Value::Kind::Blob: {
          const bool blob = v.kind() == Value::Kind::Blob;
          const std::string& t = v.Text();
          ind[i] = static_cast<SQLLEN>(t.size());
          const SQLULEN size = std::max<SQLULEN>(t.size(), 1);
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, blob ? SQL_C_BINARY : SQL_C_CHAR,
                                blob ? (size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY)
                                     : (size > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR),
                                size, 0,
                                const_cast<char*>(t.empty() ? empty : t.data()),
                                static_cast<SQLLEN>(t.size()), &ind[i]);
          break;
        }
      }
      if (!SQL_SUCCEEDED(rc)) return Fail(SQL_HANDLE_STMT, h);
    }
    const SQLRETURN rc = SQLExecute(h);
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) return Fail(SQL_HANDLE_STMT, h);
    return Collect(h, mode);
  }

  // Reads every result of the statement: the rows of the first one that
  // has columns, the row count of the others; a later result's error is
  // the statement's error.
  Result<Outcome> Collect(SQLHSTMT h, Mode mode) {
    Outcome out;
    bool have_rows = false;
    for (;;) {
      SQLSMALLINT ncols = 0;
      if (!SQL_SUCCEEDED(SQLNumResultCols(h, &ncols))) return Fail(SQL_HANDLE_STMT, h);
      if (ncols > 0 && !have_rows) {
        have_rows = true;
        std::vector<bool> binary(ncols);
        for (SQLSMALLINT c = 1; c <= ncols; ++c) {
          SQLCHAR name[256] = {0};
          SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
          SQLULEN size = 0;
          if (!SQL_SUCCEEDED(SQLDescribeCol(h, c, name, sizeof name, &name_len, &type, &size,
                                            &digits, &nullable))) {
            return Fail(SQL_HANDLE_STMT, h);
          }
          out.rows.columns.emplace_back(reinterpret_cast<char*>(name));
          binary[c - 1] =
              type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
        }
        for (;;) {
          const SQLRETURN f = SQLFetch(h);
          if (f == SQL_NO_DATA) break;
          if (!SQL_SUCCEEDED(f)) return Fail(SQL_HANDLE_STMT, h);
          if (mode == Mode::kQueryRow && !out.rows.rows.empty()) continue;
          Row r;
          r.columns = out.rows.columns;
          for (SQLSMALLINT c = 1; c <= ncols; ++c) {
            Result<Value> v = GetData(h, c, binary[c - 1]);
            if (!v.ok()) return v.err;
            r.values.push_back(std::move(v.value));
          }
          out.rows.rows.push_back(std::move(r));
        }
      } else if (ncols == 0) {
        SQLLEN count = 0;
        if (SQL_SUCCEEDED(SQLRowCount(h, &count)) && count >= 0) out.exec.rows_affected = count;
      }
      const SQLRETURN more = SQLMoreResults(h);
      if (more == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(more)) return Fail(SQL_HANDLE_STMT, h);
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return out;
  }

  Result<Value> GetData(SQLHSTMT h, SQLSMALLINT c, bool binary) {
    std::string value;
    char buf[4096];
    const SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_CHAR;
    for (;;) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(c), ctype, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Fail(SQL_HANDLE_STMT, h);
      if (ind == SQL_NULL_DATA) return Value();
      const size_t room = binary ? sizeof buf : sizeof buf - 1;  // text ends with a NUL
      size_t got = room;
      if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) <= room) got = static_cast<size_t>(ind);
      value.append(buf, got);
      if (rc == SQL_SUCCESS) break;  // the last piece
    }
    return Value(std::move(value));
  }

  SQLHDBC dbc_;
  SQLULEN query_timeout_;
  std::map<uint64_t, SQLHSTMT> kept_;
  bool connected_ = false;
  bool broken_ = false;
};

// The connection text for `config`. `check_only`: the settings are only
// checked, and an encrypted connection's FreeTDS section (whose name is the
// tool's own) is neither made nor looked up.
Result<std::string> BuildText(const ConnConfig& config, const std::string& driver,
                              bool check_only) {
  std::string text;
  // For FreeTDS each value is written so that the driver manager and
  // FreeTDS read it alike (OdbcValue); other drivers follow the ODBC rule
  // as the driver manager does, under which "}" in a braced value is
  // doubled.
  const bool freetds = driver == "FreeTDS";
  auto add = [&text, freetds](const std::string& key, const std::string& value,
                              const std::string& what) -> error {
    if (!freetds) {
      if (value.find('\0') != std::string::npos) return NewError("odbc: a value holds NUL");
      std::string doubled;
      for (char ch : value) {
        doubled += ch;
        if (ch == '}') doubled += '}';
      }
      text += key + "={" + doubled + "};";
      return nullptr;
    }
    Result<std::string> written = OdbcValue(value);
    if (!written.ok()) {
      return NewError(fmt::format("mssql: the driver cannot take the {}: it {}", what,
                                  ErrorText(written.err)));
    }
    text += key + "=" + written.value + ";";
    return nullptr;
  };
  if (error err = add("Driver", driver, "driver name")) return err;
  // The extra keys first: the driver takes the last of a repeated key, and
  // the tool's own keys are left out of them besides.
  const std::string& extra = config.extra;
  size_t pos = 0;
  while (pos < extra.size()) {
    const size_t eq = extra.find('=', pos);
    const size_t semi = extra.find(';', pos);
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      // No "=" before the next ";": only blanks may stand there.
      const std::string part =
          base::TrimSpace(extra.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
      if (!part.empty()) {
        return NewError("mssql: a connection parameter is not of the form key=value");
      }
      if (semi == std::string::npos) break;
      pos = semi + 1;
      continue;
    }
    const std::string key = base::TrimSpace(extra.substr(pos, eq - pos));
    if (key.empty() || key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789_ ") != std::string::npos) {
      return NewError("mssql: a connection parameter has a key that is not a plain name");
    }
    size_t v = eq + 1;
    while (v < extra.size() && (extra[v] == ' ' || extra[v] == '\t')) ++v;
    std::string value;
    if (v < extra.size() && extra[v] == '{') {
      // A braced value runs to the first "};" or to a "}" that ends the text.
      size_t close = extra.find("};", v);
      if (close == std::string::npos) {
        if (extra.back() != '}') {
          return NewError("mssql: a connection parameter has an unterminated braced value");
        }
        close = extra.size() - 1;
      }
      value = extra.substr(v + 1, close - v - 1);
      pos = close + 2;
    } else {
      const size_t end = extra.find(';', v);
      value = base::TrimSpace(extra.substr(v, end == std::string::npos ? std::string::npos : end - v));
      pos = end == std::string::npos ? extra.size() : end + 1;
    }
    if (OwnKey(key)) continue;
    const char* allowed = SessionKey(key);
    if (allowed == nullptr) {
      std::string list;
      for (const char* k : kSessionKeys) list += std::string(list.empty() ? "" : ", ") + k;
      return NewError(fmt::format(
          "mssql: the connection parameter \"{}\" is not allowed (allowed: {})", key, list));
    }
    const std::string what = fmt::format("value of the connection parameter {}", allowed);
    if (error err = add(allowed, value, what)) return err;
  }
  if (config.encrypt) {
    // Only a configuration section can make FreeTDS check the certificate.
    std::string name = "-";
    if (!check_only) {
      Result<std::string> section = FreeTdsSection(config.host, config.port);
      if (!section.ok()) return section.err;
      name = section.value;
    }
    if (error err = add("Servername", name, "FreeTDS section")) return err;
  } else {
    if (error err = add("Server", config.host, "server host")) return err;
    if (!config.port.empty()) {
      if (error err = add("Port", config.port, "port")) return err;
    }
    if (error err = add("TDS_Version", "7.4", "TDS version")) return err;
  }
  if (!config.database.empty()) {
    if (error err = add("Database", config.database, "database name")) return err;
  }
  if (error err = add("UID", config.user, "user")) return err;
  if (error err = add("PWD", config.password, "password")) return err;
  return text;
}

}  // namespace

Result<std::string> OdbcConnectionText(const ConnConfig& config, const std::string& driver) {
  return BuildText(config, driver, false);
}

error CheckOdbcSettings(const ConnConfig& config, const std::string& driver) {
  return BuildText(config, driver, true).err;
}

Result<std::unique_ptr<Conn>> ConnectOdbc(const ConnConfig& config, const std::string& driver) {
  if (config.host.empty()) return NewError("mssql: no server host");
  if (!config.port.empty() && !base::ParsePort(config.port)) {
    return NewError(fmt::format("mssql: invalid port \"{}\"", config.port));
  }
  Secret text;
  {
    Result<std::string> t = OdbcConnectionText(config, driver);
    if (!t.ok()) return t.err;
    text.text = std::move(t.value);
  }
  SQLHENV env = Env();
  if (env == SQL_NULL_HENV) return NewError("mssql: cannot allocate an ODBC environment");
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    return NewError("mssql: " + Diagnose(SQL_HANDLE_ENV, env).text);
  }
  const SQLULEN query_timeout =
      TimeoutSeconds(std::chrono::duration_cast<std::chrono::milliseconds>(config.io_timeout));
  auto conn = std::make_unique<OdbcConn>(dbc, query_timeout);
  const auto login = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(
      TimeoutSeconds(std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout))));
  if (!SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, login, 0)) ||
      !SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                                       reinterpret_cast<SQLPOINTER>(query_timeout), 0))) {
    return NewError("mssql: " + Diagnose(SQL_HANDLE_DBC, dbc).text);
  }
  SQLSMALLINT out_len = 0;
  const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.text.data()),
                                        SQL_NTS, nullptr, 0, &out_len, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) return NewError("mssql: " + Diagnose(SQL_HANDLE_DBC, dbc).text);
  conn->set_connected();
  return std::unique_ptr<Conn>(std::move(conn));
}

DBPtr OpenOdbc(const ConnConfig& config, const std::string& driver, const PoolOptions& options) {
  return NewPool(
      config.dialect, [config, driver]() { return ConnectOdbc(config, driver); }, options);
}

}  // namespace vyr::db::internal

namespace vyr::db {

Result<DBPtr> Open(const ConnConfig& config, const PoolOptions& options) {
  if (config.dialect == Dialect::SQLServer) {
    if (config.host.empty()) return NewError("mssql: no server host");
    // A setting the connection text cannot carry fails here, before any
    // connection is tried.
    if (error err = internal::CheckOdbcSettings(config, "FreeTDS")) return err;
    return internal::OpenOdbc(config, "FreeTDS", options);
  }
  if (!config.tls_profile.empty() && !LookupMySQLTLSProfile(config.tls_profile)) {
    return NewError(
        fmt::format("mysql: invalid value / unknown config name: {}", config.tls_profile));
  }
  return internal::NewPool(
      config.dialect, [config]() { return internal::ConnectMySQL(config); }, options);
}

namespace internal {

error PingOnce(const ConnConfig& config, bool* opened) {
  *opened = false;
  PoolOptions options;
  options.max_open = 1;
  options.max_idle = 0;
  Result<DBPtr> pool = Open(config, options);
  if (!pool.ok()) return pool.err;
  *opened = true;
  error err = pool.value->Ping();
  (void)pool.value->Close();
  return err;
}

}  // namespace internal
}  // namespace vyr::db
