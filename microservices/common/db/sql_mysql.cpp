// The MySQL back end of the SQL interface: libmariadb, statements with
// arguments prepared on the server.
#include <mysql.h>
#include <errmsg.h>

#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/ping.h"
#include "microservices/common/db/sql_backends.h"
#include "microservices/common/db/sql_pool.h"
#include "shared/base/address.h"

namespace vyr::db::internal {
namespace {

// Runs SQL over one libmariadb connection and turns the results into the pool's Outcome.
// ConnectMySQL checks the settings, sets the options, connects and hands over a MysqlConn that
// owns the handle. Run then picks a path: plain text goes straight to the server, while anything
// with arguments or a statement id is prepared and executed with bound values. Both paths give
// column values as strings or NULL, so callers see the same shape. Server and client errors pass
// through Fail, which marks the connection broken when the code says it is lost.
error MysqlError(MYSQL* m) {
  return NewError(
      fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}
// A statement handle keeps its own error state, so a failed prepare, bind, execute or fetch is
// read from it and not from the connection.
error StmtError(MYSQL_STMT* s) {
  return NewError(fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s),
                              mysql_stmt_error(s)));
}
// Client-side errors (2000 and up) mean the connection is gone or unusable.
bool LostCode(unsigned code) { return code >= 2000 && code < 3000; }

struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtClose>;

// One connection and the statements prepared on it, keyed by the caller's id. Server-side
// statements belong to the connection that prepared them, so each MysqlConn keeps its own map.
class MysqlConn : public Conn {
 public:
  // Takes ownership of the handle, connected or not; the destructor closes it.
  explicit MysqlConn(MYSQL* m) : m_(m) {}
  ~MysqlConn() override {
    // Members are destroyed only after this body has run, so without the clear the statements
    // would be closed after their connection.
    kept_.clear();
    mysql_close(m_);
  }

  bool Broken() const override { return broken_; }

  error Ping() override {
    if (mysql_ping(m_) != 0) return Fail(MysqlError(m_), mysql_errno(m_));
    return nullptr;
  }
  error Begin() override { return Simple("START TRANSACTION"); }
  error Commit() override { return Simple("COMMIT"); }
  error Rollback() override { return Simple("ROLLBACK"); }

  // Does nothing when the id is already kept, so Run can call it before each use. The text is read
  // only the first time: an id must keep standing for the same text.
  error Prepare(uint64_t id, std::string_view text) override {
    if (kept_.count(id)) return nullptr;
    Result<StmtHandle> s = Make(text);
    if (!s.ok()) return s.err;
    kept_.emplace(id, std::move(s.value));
    return nullptr;
  }
  // Erasing the handle closes the statement through its deleter; an unknown id is ignored.
  void Free(uint64_t id) override { kept_.erase(id); }

  // Three cases: id 0 without arguments runs as plain text; a nonzero id uses the kept statement,
  // prepared here on first use; id 0 with arguments gets a statement that lives for this call
  // only.
  Result<Outcome> Run(const Statement& stmt, const Args& args, Mode mode) override {
    if (stmt.id == 0 && args.empty()) return RunText(stmt.text, mode);
    MYSQL_STMT* s = nullptr;
    // Declared outside the branch so that the one-off statement stays open until RunStmt returns.
    StmtHandle once;
    if (stmt.id != 0) {
      if (error err = Prepare(stmt.id, stmt.text)) return err;
      s = kept_.at(stmt.id).get();
    } else {
      Result<StmtHandle> made = Make(stmt.text);
      if (!made.ok()) return made.err;
      once = std::move(made.value);
      s = once.get();
    }
    return RunStmt(s, args, mode);
  }

 private:
  // Returns the error unchanged and notes a lost connection on the way. Code 2006 (server has gone
  // away) sets broken_; code 1062 (duplicate entry) leaves the connection usable.
  error Fail(error err, unsigned code) {
    if (LostCode(code)) broken_ = true;
    return err;
  }
  // For commands that return no result set, so there is nothing to fetch afterwards.
  error Simple(const char* q) {
    if (mysql_real_query(m_, q, std::strlen(q)) != 0) return Fail(MysqlError(m_), mysql_errno(m_));
    return nullptr;
  }

  Result<StmtHandle> Make(std::string_view text) {
    StmtHandle s(mysql_stmt_init(m_));
    if (!s) return Fail(MysqlError(m_), mysql_errno(m_));
    if (mysql_stmt_prepare(s.get(), text.data(), text.size()) != 0) {
      // The error text is copied out before the handle goes out of scope and closes the statement.
      return Fail(StmtError(s.get()), mysql_stmt_errno(s.get()));
    }
    return s;
  }

  Result<Outcome> RunText(std::string_view text, Mode mode) {
    if (mysql_real_query(m_, text.data(), text.size()) != 0) {
      return Fail(MysqlError(m_), mysql_errno(m_));
    }
    Outcome out;
    // Copies the whole result to the client. A null return has two meanings, told apart by the
    // field count: zero means the statement yields no columns, as an UPDATE does; otherwise
    // reading the rows failed.
    MYSQL_RES* res = mysql_store_result(m_);
    if (res == nullptr) {
      if (mysql_field_count(m_) != 0) return Fail(MysqlError(m_), mysql_errno(m_));
      out.exec.rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
      out.exec.last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
    } else {
      const unsigned n = mysql_num_fields(res);
      MYSQL_FIELD* fields = mysql_fetch_fields(res);
      for (unsigned i = 0; i < n; ++i) out.rows.columns.emplace_back(fields[i].name);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // A single-row query keeps the first row and passes over the rest.
        if (mode == Mode::kQueryRow && !out.rows.rows.empty()) continue;
        unsigned long* len = mysql_fetch_lengths(res);
        Row r;
        r.columns = out.rows.columns;
        for (unsigned i = 0; i < n; ++i) {
          // A null pointer is SQL NULL, while an empty string is a valid pointer with length 0.
          // The explicit length also keeps NUL bytes inside a value.
          r.values.push_back(row[i] ? Value(std::string(row[i], len[i])) : Value());
        }
        out.rows.rows.push_back(std::move(r));
      }
      mysql_free_result(res);
    }
    // Further results of a multi-result statement are drained.
    while (mysql_more_results(m_) && mysql_next_result(m_) == 0) {
      if (MYSQL_RES* more = mysql_store_result(m_)) mysql_free_result(more);
    }
    return out;
  }

  Result<Outcome> RunStmt(MYSQL_STMT* s, const Args& args, Mode mode) {
    const unsigned long want = mysql_stmt_param_count(s);
    // mysql_stmt_bind_param takes an array without its size, so a short list would be read past
    // its end. Two placeholders and one argument give "sql: expected 2 arguments, got 1", and the
    // connection is not marked broken.
    if (want != args.size()) {
      return NewError(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    }
    // The binds hold pointers into these vectors, which are therefore sized once and must neither
    // grow nor go away before the execute.
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<int64_t> ints(args.size());
    std::vector<double> doubles(args.size());
    std::vector<unsigned long> lengths(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      switch (args[i].kind()) {
        case Value::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::Int:
          ints[i] = args[i].Int();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Kind::Double:
          doubles[i] = args[i].Double();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Value::Kind::Text:
        case Value::Kind::Blob:
          lengths[i] = args[i].Text().size();
          b.buffer_type =
              args[i].kind() == Value::Kind::Blob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          // Text and blobs are bound in place without a copy, so args must stay unchanged until
          // the execute is done. The cast only fits the field's type: an input buffer is just
          // read.
          b.buffer = const_cast<char*>(args[i].Text().data());
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) {
      return Fail(StmtError(s), mysql_stmt_errno(s));
    }
    if (mysql_stmt_execute(s) != 0) return Fail(StmtError(s), mysql_stmt_errno(s));

    Outcome out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (meta == nullptr) {
      out.exec.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
      out.exec.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(s));
      return out;
    }
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) out.rows.columns.emplace_back(fields[i].name);
    // The field names live in the metadata, so it is freed only after they have been copied.
    mysql_free_result(meta);

    std::vector<MYSQL_BIND> cols(n);
    // Each column starts with a 64-byte buffer; longer values are fetched a second time below.
    std::vector<std::string> bufs(n, std::string(64, '\0'));
    std::vector<unsigned long> lens(n);
    // my_bool is a char type, so the elements have addresses to bind, which std::vector<bool>
    // would not give.
    std::vector<my_bool> nulls(n), errs(n);
    auto bind_col = [&](unsigned i) {
      MYSQL_BIND& b = cols[i];
      std::memset(&b, 0, sizeof b);
      // Asking for strings makes the client convert numbers too: an integer 42 arrives as "42", as
      // it does on the plain text path.
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = bufs[i].data();
      b.buffer_length = bufs[i].size();
      b.length = &lens[i];
      b.is_null = &nulls[i];
      b.error = &errs[i];
    };
    for (unsigned i = 0; i < n; ++i) bind_col(i);
    // Errors from here on are kept in err instead of returned at once, so that the result is still
    // released below.
    error err;
    if (mysql_stmt_bind_result(s, cols.data()) != 0) {
      err = Fail(StmtError(s), mysql_stmt_errno(s));
    }
    while (!err) {
      // Besides success, 1 and MYSQL_NO_DATA, this can return MYSQL_DATA_TRUNCATED, which falls
      // through on purpose: the length check below deals with it.
      const int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        err = Fail(StmtError(s), mysql_stmt_errno(s));
        break;
      }
      // Later rows are fetched but not kept, so an error while reading them still fails the query.
      if (mode == Mode::kQueryRow && !out.rows.rows.empty()) continue;
      Row r;
      r.columns = out.rows.columns;
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          r.values.emplace_back();
          continue;
        }
        // The length is that of the full value, not of the part that fitted. A 100-byte value has
        // 100 > 64 and is fetched again; one of exactly 64 bytes fits, as no closing NUL is
        // needed.
        if (lens[i] > bufs[i].size()) {
          // Too long for the buffer: fetched again in full.
          std::string whole(lens[i], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          unsigned long got = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = whole.data();
          b.buffer_length = whole.size();
          b.length = &got;
          if (mysql_stmt_fetch_column(s, &b, i, 0) != 0) {
            err = Fail(StmtError(s), mysql_stmt_errno(s));
            break;
          }
          r.values.emplace_back(std::move(whole));
        } else {
          r.values.emplace_back(std::string(bufs[i].data(), lens[i]));
        }
      }
      // The break above leaves only the column loop; this one ends the fetching and keeps a
      // half-filled row out of the result.
      if (err) break;
      out.rows.rows.push_back(std::move(r));
    }
    // Runs after success and failure alike, since a kept statement will be executed again.
    mysql_stmt_free_result(s);
    while (mysql_stmt_more_results(s) && mysql_stmt_next_result(s) == 0) {
    }
    if (err) return err;
    return out;
  }

  MYSQL* m_;
  std::map<uint64_t, StmtHandle> kept_;
  // Once set it stays set: a lost connection is not revived here.
  bool broken_ = false;
};

// The connection's copy of the password, wiped with it.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

Result<std::unique_ptr<Conn>> ConnectMySQL(const ConnConfig& config) {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, and several connections may be opened at once.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });

  std::optional<MySQLTLSProfile> profile;
  if (!config.tls_profile.empty()) {
    // Looked up for every connection: each one is made with the profile
    // registered now.
    profile = LookupMySQLTLSProfile(config.tls_profile);
    if (!profile) {
      return NewError(
          fmt::format("mysql: invalid value / unknown config name: {}", config.tls_profile));
    }
  }
  // The driver reads a host holding "=" as its own option list: whatever
  // built the fields, only a host name or an address goes to it.
  if (!config.host.empty() && !IsMySQLHost(config.host)) {
    return NewError(fmt::format("mysql: invalid host {:?}", config.host));
  }
  // The default MySQL port, used when none is configured.
  unsigned port = 3306;
  if (!config.port.empty()) {
    const std::optional<int> number = base::ParsePort(config.port);
    if (!number) return NewError(fmt::format("mysql: invalid port \"{}\"", config.port));
    port = static_cast<unsigned>(*number);
  }
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return NewError("mysql: out of memory");
  // From here on conn owns the handle, so each early return below closes it.
  auto conn = std::make_unique<MysqlConn>(m);
  bool ok = true;
  // Without this the client library takes "localhost" to mean the Unix socket; with it the port is
  // used for that name too.
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  ok &= mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol) == 0;
  const unsigned connect_s =
      TimeoutSeconds(std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout));
  // One limit serves both reads and writes; connecting has its own.
  const unsigned io_s =
      TimeoutSeconds(std::chrono::duration_cast<std::chrono::milliseconds>(config.io_timeout));
  ok &= mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s) == 0;
  ok &= mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_s) == 0;
  ok &= mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_s) == 0;
  ok &= mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0;
  // With a profile, TLS is required and the server's certificate is checked; without one none of
  // these options is set.
  if (profile) {
    const my_bool on = 1;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_CA, profile->ca_file.c_str()) == 0;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_CERT, profile->cert_file.c_str()) == 0;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_KEY, profile->key_file.c_str()) == 0;
    ok &= mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, profile->tls_versions.c_str()) == 0;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) == 0;
    ok &= mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on) == 0;
  }
  // The option results are gathered in ok, so one check before connecting covers them all.
  if (!ok) return MysqlError(m);
  const std::string host = config.host.empty() ? "localhost" : config.host;
  if (mysql_real_connect(m, host.c_str(), config.user.c_str(), config.password.c_str(),
                         config.database.empty() ? nullptr : config.database.c_str(), port,
                         nullptr, 0) == nullptr) {
    return MysqlError(m);
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace vyr::db::internal
