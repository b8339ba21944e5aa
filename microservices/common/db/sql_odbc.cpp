// The SQL Server back end of the SQL interface: unixODBC with the FreeTDS
// driver (TDS 7.4). Statements with arguments are prepared and their
// values bound.
#include <sql.h>
#include <sqlext.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "microservices/common/db/freetds.h"
#include "microservices/common/db/ping.h"
#include "microservices/common/db/sql_backends.h"
#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/sql_pool.h"
#include "shared/base/address.h"
#include "shared/base/json_writer.h"
#include "shared/base/strings.h"

namespace vyr::db::internal {
namespace {

// Text crosses the ODBC interface as UTF-16 (the wide calls): the driver
// manager and FreeTDS then hand the server the very characters the tool
// holds in UTF-8. (FreeTDS reads narrow text as ISO-8859-1 whatever its
// settings say, so "jürgen" would arrive as "jÃ¼rgen".)
using Wide = std::vector<SQLWCHAR>;

// `text` in UTF-16 with a closing NUL, or nothing when it is not UTF-8.
std::optional<Wide> ToWide(std::string_view text) {
  Wide out;
  out.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = base::Utf8SequenceLength(text.substr(i));
    if (len == 0) return std::nullopt;
    char32_t cp = base::Utf8CodePoint(text.substr(i), len);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
    i += len;
  }
  out.push_back(0);
  return out;
}

// `n` UTF-16 units in UTF-8; a lone surrogate becomes U+FFFD.
std::string FromWide(const SQLWCHAR* w, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    base::AppendUtf8(out, cp);
  }
  return out;
}

// A NUL-ended UTF-16 text in UTF-8.
template <size_t N>
std::string FromWide(const SQLWCHAR (&w)[N]) {
  size_t n = 0;
  while (n < N && w[n] != 0) ++n;
  return FromWide(w, n);
}

// The diagnostics of `handle`, "<state> <native> <text>" joined by "; ",
// and whether one of them says the connection is gone (class 08).
struct Diag {
  std::string text;
  bool lost = false;
};
Diag Diagnose(SQLSMALLINT type, SQLHANDLE handle) {
  Diag d;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {0};
    SQLWCHAR text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc =
        SQLGetDiagRecW(type, handle, i, state, &native, text, std::size(text), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (!d.text.empty()) d.text += "; ";
    d.text += fmt::format("{} {} {}", FromWide(state), native, FromWide(text));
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

// The connection text (it holds the password), wiped when done with.
struct Secret {
  std::string text;
  Wide wide;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    if (!wide.empty()) OPENSSL_cleanse(wide.data(), wide.size() * sizeof(SQLWCHAR));
  }
};

// The extra keys passed on to FreeTDS, by the names it documents for its
// ODBC connection texts. Each changes only how the session behaves: none
// names another server or driver, a DSN, a file, a login or a way to log
// in. Every other key is dropped (DumpFile and DumpFileAppend write files,
// DebugFlags sets what they log, Trusted_Connection, UseNTLMv2, REALM and
// ServerSPN change the login, AttachDbFilename attaches a database file,
// Driver, DSN, FILEDSN and SAVEFILE choose the code or read and write
// files, ApplicationIntent may route the session to another server), and
// so is a key the tool sets itself from its own settings (the server, the
// login, the database, encryption): the tool's own value holds.
const char* const kSessionKeys[] = {
    "APP",            // the application name the login carries: a label the server shows
    "WSID",           // the workstation name the login carries: a label likewise
    "Language",       // the language of the server's messages and date names
    "ClientCharset",  // the character set FreeTDS converts narrow text from and to
    "TextSize",       // the largest text or binary value the server sends back
    "PacketSize",     // the size of the protocol's packets (the server may lower it)
    "Timeout",        // FreeTDS's default statement time-out: the tool sets the login,
                      // connection and statement time-outs itself, which take precedence,
                      // so it never leaves a wait unbounded
    "MARS_Connection",  // several statements under way at once on the one connection
};

// The same keys as other SQL Server drivers spell them, in connection
// texts written for those drivers.
const std::pair<const char*, const char*> kSessionKeyAliases[] = {
    {"app name", "APP"},
    {"workstation id", "WSID"},
    {"packet size", "PacketSize"},
};

// The session key's FreeTDS spelling for `key` (any letter case), or nullptr.
const char* SessionKey(const std::string& key) {
  const std::string k = base::ToLower(key);
  for (const char* s : kSessionKeys) {
    if (k == base::ToLower(s)) return s;
  }
  for (const auto& [alias, s] : kSessionKeyAliases) {
    if (k == alias) return s;
  }
  return nullptr;
}

// The session keys whose values the login carries, cut by FreeTDS past
// kLoginChars.
bool InLogin(const std::string& key) { return key == "APP" || key == "WSID" || key == "Language"; }

// FreeTDS keeps this many characters (UTF-16 units) of each login field and
// silently cuts the rest.
constexpr size_t kLoginChars = 128;

// unixODBC copies a connection text into a buffer of this many bytes when
// connection pooling is on.
constexpr size_t kMaxConnectionText = 1024;

size_t Utf16Units(const std::string& value) {
  std::optional<Wide> w = ToWide(value);
  return w ? w->size() - 1 : value.size();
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
      std::optional<Wide> text = ToWide(stmt.text);
      if (!text) {
        SQLFreeHandle(SQL_HANDLE_STMT, h.value);
        return NotText("statement");
      }
      const SQLRETURN rc = SQLExecDirectW(h.value, text->data(), SQL_NTS);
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
  // Text that is not UTF-8 has no characters to send.
  static error NotText(const std::string& what) {
    return NewError(fmt::format("mssql: the {} is not UTF-8 text", what));
  }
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
    std::optional<Wide> t = ToWide(text);
    if (!t) {
      SQLFreeHandle(SQL_HANDLE_STMT, h.value);
      return NotText("statement");
    }
    if (!SQL_SUCCEEDED(SQLPrepareW(h.value, t->data(), SQL_NTS))) {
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
    std::vector<Wide> texts(args.size());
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
        case Value::Kind::Text: {
          // UTF-16, so that the server gets the characters themselves.
          std::optional<Wide> w = ToWide(v.Text());
          if (!w) return NotText(fmt::format("argument {}", i + 1));
          texts[i] = std::move(*w);
          const size_t units = texts[i].size() - 1;
          ind[i] = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
          const SQLULEN size = std::max<SQLULEN>(units, 1);
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size, 0,
                                texts[i].data(),
                                static_cast<SQLLEN>(texts[i].size() * sizeof(SQLWCHAR)),
                                &ind[i]);
          break;
        }
        case Value::Kind::Blob: {
          const std::string& t = v.Text();
          ind[i] = static_cast<SQLLEN>(t.size());
          const SQLULEN size = std::max<SQLULEN>(t.size(), 1);
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_BINARY,
                                size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY, size, 0,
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
          SQLWCHAR name[256] = {0};
          SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
          SQLULEN size = 0;
          if (!SQL_SUCCEEDED(SQLDescribeColW(h, c, name, std::size(name), &name_len, &type,
                                             &size, &digits, &nullable))) {
            return Fail(SQL_HANDLE_STMT, h);
          }
          out.rows.columns.push_back(FromWide(name));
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

  // A column's value: the bytes of a binary column, else the text, read
  // as UTF-16 and given in UTF-8.
  Result<Value> GetData(SQLHSTMT h, SQLSMALLINT c, bool binary) {
    std::string bytes;
    Wide text;
    char buf[4096];
    constexpr size_t kUnit = sizeof(SQLWCHAR);
    for (;;) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(c),
                                      binary ? SQL_C_BINARY : SQL_C_WCHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Fail(SQL_HANDLE_STMT, h);
      if (ind == SQL_NULL_DATA) return Value();
      // Text ends with a NUL unit.
      const size_t room = binary ? sizeof buf : sizeof buf - kUnit;
      size_t got = room;
      if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) <= room) got = static_cast<size_t>(ind);
      if (binary) {
        bytes.append(buf, got);
      } else {
        const size_t units = got / kUnit;
        const size_t at = text.size();
        text.resize(at + units);
        std::memcpy(text.data() + at, buf, units * kUnit);
      }
      if (rc == SQL_SUCCESS) break;  // the last piece
    }
    if (binary) return Value(std::move(bytes));
    return Value(FromWide(text.data(), text.size()));
  }

  SQLHDBC dbc_;
  SQLULEN query_timeout_;
  std::map<uint64_t, SQLHSTMT> kept_;
  bool connected_ = false;
  bool broken_ = false;
};

}  // namespace

Result<SessionKeys> ReadSessionKeys(const std::string& extra) {
  SessionKeys out;
  size_t pos = 0;
  while (pos < extra.size()) {
    const size_t eq = extra.find('=', pos);
    const size_t semi = extra.find(';', pos);
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      // No "=" before the next ";": only blanks may stand there.
      const std::string part = base::TrimSpace(
          extra.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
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
    const char* session = SessionKey(key);
    if (session != nullptr) {
      out.passed.emplace_back(session, std::move(value));
    } else if (std::find(out.dropped.begin(), out.dropped.end(), key) == out.dropped.end()) {
      out.dropped.push_back(key);
    }
  }
  return out;
}

namespace {

// The connection text for `config`. `check_only`: the settings are only
// checked, and an encrypted connection's FreeTDS section (whose name is the
// tool's own) is neither made nor looked up.
Result<std::string> BuildText(const ConnConfig& config, const std::string& driver,
                              bool check_only) {
  std::string text;
  // For FreeTDS each value is written so that the driver manager and
  // FreeTDS read it alike (OdbcValue); other drivers follow the ODBC rule
  // as the driver manager does, under which "}" in a braced value is
  // doubled. Every value must be UTF-8: the text travels in UTF-16.
  const bool freetds = driver == "FreeTDS";
  auto add = [&text, freetds](const std::string& key, const std::string& value,
                              const std::string& what) -> error {
    if (!ToWide(value)) return NewError(fmt::format("mssql: the {} is not UTF-8 text", what));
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
  // A login field that FreeTDS would cut.
  auto login = [](const std::string& value, const std::string& what) -> error {
    if (Utf16Units(value) <= kLoginChars) return nullptr;
    return NewError(
        fmt::format("mssql: the {} is longer than {} characters", what, kLoginChars));
  };
  if (!IsSqlServerHost(config.host)) {
    return NewError(
        "mssql: the server host is not a host name, an IPv4 address or an IPv6 address");
  }
  if (error err = add("Driver", driver, "driver name")) return err;
  // The session keys first: the driver takes the last of a repeated key.
  Result<SessionKeys> keys = ReadSessionKeys(config.extra);
  if (!keys.ok()) return keys.err;
  for (const auto& [key, value] : keys.value.passed) {
    const std::string what = fmt::format("value of the connection parameter {}", key);
    if (InLogin(key)) {
      if (error err = login(value, what)) return err;
    }
    if (error err = add(key, value, what)) return err;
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
    if (error err = login(config.database, "database name")) return err;
    if (error err = add("Database", config.database, "database name")) return err;
  }
  if (error err = login(config.user, "user")) return err;
  if (error err = add("UID", config.user, "user")) return err;
  if (error err = login(config.password, "password")) return err;
  if (error err = add("PWD", config.password, "password")) return err;
  if (text.size() >= kMaxConnectionText) {
    OPENSSL_cleanse(text.data(), text.size());
    return NewError(fmt::format("mssql: the connection text is {} bytes or more",
                                kMaxConnectionText));
  }
  return text;
}

}  // namespace

Result<std::string> OdbcConnectionText(const ConnConfig& config, const std::string& driver) {
  return BuildText(config, driver, false);
}

error CheckOdbcSettings(const ConnConfig& config, const std::string& driver) {
  Result<std::string> text = BuildText(config, driver, true);
  if (text.ok()) OPENSSL_cleanse(text.value.data(), text.value.size());
  return text.err;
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
  // BuildText took only UTF-8 values.
  if (std::optional<Wide> w = ToWide(text.text)) text.wide = std::move(*w);
  if (text.wide.empty()) return NewError("mssql: the connection text is not UTF-8 text");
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
  const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, text.wide.data(), SQL_NTS, nullptr, 0,
                                         &out_len, SQL_DRIVER_NOPROMPT);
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
