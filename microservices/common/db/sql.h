// The SQL database interface: one handle (`DB`) over a pool of connections
// to MySQL/MariaDB (libmariadb) or SQL Server (unixODBC + FreeTDS), and the
// recording fake of sql_fake.h behind the same interface.
//
// Statements carry "?" markers only; every value is bound, never spliced
// into the text, so no value can change what a statement does.
//
// Opening a pool connects nothing: the first statement or Ping does. The
// pool holds at most `max_open` connections (a caller past that waits for
// one to come back, at most `wait_timeout`), keeps at most `max_idle` idle
// ones and retires a connection once it has lived `max_lifetime`.
//
// Thread-safety: a DB and a prepared Stmt may be used by any number of
// tasks at once. A Tx belongs to the task that began it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/base/error.h"

namespace vyr::db {

enum class Dialect { MySQL = 0, SQLServer = 1 };

// A bound argument or a column value: null, an integer, a floating-point
// number, a text (which may hold any bytes; binary columns come as text) or
// bytes bound as binary (Blob: for binary columns, which SQL Server does not
// fill from a text).
class Value {
 public:
  enum class Kind { Null, Int, Double, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}  // NOLINT
  Value(double v) : v_(v) {}                              // NOLINT
  Value(std::string v) : v_(std::move(v)) {}              // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}       // NOLINT
  Value(const char* v) : v_(std::string(v)) {}            // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT: null when empty
    if (v) *this = Value(*v);
  }

  static Value Blob(std::string bytes) {
    Value v;
    v.v_ = BlobBytes{std::move(bytes)};
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  // The value itself; 0, 0.0 or "" when it is of another kind.
  int64_t Int() const;
  double Double() const;
  // Text and Blob: the bytes.
  const std::string& Text() const;
  // A readable form for records and test messages: NULL, 42, 1.5 or the
  // text in single quotes.
  std::string String() const;

  bool operator==(const Value&) const = default;

 private:
  struct BlobBytes {
    std::string bytes;
    bool operator==(const BlobBytes&) const = default;
  };
  std::variant<std::monostate, int64_t, double, std::string, BlobBytes> v_;
};

using Args = std::vector<Value>;

// One result row. Drivers deliver non-null columns as text (the server's
// text form: integers in decimal, times as "YYYY-MM-DD hh:mm:ss").
struct Row {
  std::vector<std::string> columns;
  std::vector<Value> values;

  size_t size() const { return values.size(); }
  bool IsNull(size_t i) const { return i >= values.size() || values[i].IsNull(); }
  // The column's text ("" for null). An index past the row is an error.
  Result<std::string> Text(size_t i) const;
  // The column as an integer (decimal text or an integer value); null or
  // anything else is an error.
  Result<int64_t> Int64(size_t i) const;
  Result<double> Double(size_t i) const;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;  // MySQL only; 0 elsewhere
};

// The error of QueryRow when the query gives no row: test with IsNoRows.
// Its text is "sql: no rows in result set".
const error& ErrNoRows();
bool IsNoRows(const error& err);

// The error of any call on a closed DB or Stmt: "sql: database is closed"
// / "sql: statement is closed".
bool IsClosed(const error& err);

// What runs statements: a DB, a Tx.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<ExecResult> Exec(std::string_view query, const Args& args = {}) = 0;
  // Every row of the result.
  virtual Result<Rows> Query(std::string_view query, const Args& args = {}) = 0;
  // The first row; ErrNoRows() when there is none. Further rows are dropped.
  virtual Result<Row> QueryRow(std::string_view query, const Args& args = {}) = 0;
};

// A prepared statement of a DB, usable from any task: it is prepared on
// the server (where the driver does so) on each pooled connection that
// runs it, the first time it does.
class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual const std::string& Text() const = 0;
  virtual Result<ExecResult> Exec(const Args& args = {}) = 0;
  virtual Result<Rows> Query(const Args& args = {}) = 0;
  virtual Result<Row> QueryRow(const Args& args = {}) = 0;
  // Frees the statement on every connection; later calls fail. A second
  // Close does nothing.
  virtual error Close() = 0;
};
using StmtPtr = std::shared_ptr<Stmt>;

// A transaction on one pooled connection. Destroyed without Commit or
// Rollback, it rolls back. After either, further calls fail.
class Tx : public Querier {
 public:
  virtual error Commit() = 0;
  virtual error Rollback() = 0;
  // Runs a statement prepared on the DB inside this transaction.
  virtual Result<ExecResult> ExecStmt(const Stmt& stmt, const Args& args = {}) = 0;
};
using TxPtr = std::unique_ptr<Tx>;

struct PoolOptions {
  int max_open = 150;  // <= 0: no limit
  int max_idle = 10;   // < 0: none kept
  std::chrono::seconds max_lifetime{300};  // <= 0: no limit
  // How long a caller waits for a connection when max_open are in use.
  std::chrono::milliseconds wait_timeout{std::chrono::seconds(120)};
  // The clock that ages connections (tests); empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct PoolStats {
  int open = 0;     // connections open now (in use + idle)
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;     // callers that had to wait
  int64_t opened_total = 0;   // connections made so far
  int64_t closed_total = 0;   // connections closed so far
};

class DB : public Querier {
 public:
  virtual Dialect dialect() const = 0;
  // MySQL prepares on the server at once, so a faulty statement fails
  // here; SQL Server (FreeTDS) puts the preparation off to the first run.
  virtual Result<StmtPtr> Prepare(std::string_view query) = 0;
  virtual Result<TxPtr> Begin() = 0;
  // Takes (or makes) a connection and checks that the server answers.
  virtual error Ping() = 0;
  // Closes idle connections now and the others when they come back; every
  // later call fails. A second Close does nothing.
  virtual error Close() = 0;

  virtual void SetConnMaxLifetime(std::chrono::seconds d) = 0;
  virtual void SetMaxIdleConns(int n) = 0;
  virtual void SetMaxOpenConns(int n) = 0;
  virtual PoolStats Stats() const = 0;
};
using DBPtr = std::shared_ptr<DB>;

// Runs `body` in a transaction: commits when it returns null, else rolls
// back and returns its error (a failed commit's error otherwise).
error InTx(DB& db, const std::function<error(Tx&)>& body);

// What the drivers take to connect. The fields travel to the driver one by
// one; nothing is parsed back out of a connection text.
struct ConnConfig {
  Dialect dialect = Dialect::MySQL;
  std::string host;
  std::string port;      // empty: the dialect's default (3306 / 1433)
  std::string user;
  std::string password;
  std::string database;  // empty: none (a server-level connection)
  // MySQL: the TLS profile (mysql_tls.h) to use, or empty for none.
  std::string tls_profile;
  // SQL Server: encryption required and the server's certificate verified
  // (through the trust of freetds.h).
  bool encrypt = false;
  // SQL Server: further "key=value;..." connection keys as stored. Only
  // keys that change how the session behaves go to the driver (the
  // application name, the language, ...; ping.h, ReadSessionKeys); the
  // tool's own keys (host, port, user, password, database, encryption,
  // the TDS version) and any other key are left out, and the caller warns
  // of them (DroppedSqlServerKeys). A value the ODBC driver manager and
  // FreeTDS would read apart is refused.
  std::string extra;
  // Time-outs. connect: TCP connect and login (0: the driver's own, still
  // bounded by io). io: each read and write (MySQL), each statement (SQL
  // Server).
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds io_timeout{600};
};

// Opens a pool for `config` through the dialect's real driver. Connects
// nothing. Fails only on a config that cannot be used (an unknown TLS
// profile, say, or an SQL Server setting the connection text cannot carry).
Result<DBPtr> Open(const ConnConfig& config, const PoolOptions& options = {});

}  // namespace vyr::db
