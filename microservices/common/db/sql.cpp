// The parts of the SQL database interface that every back end shares.
#include "microservices/common/db/sql.h"

#include <charconv>
#include <cstdlib>

#include <fmt/core.h>

namespace vyr::db {
namespace {

// Reads column values out of the variant behind Value and defines the shared errors and
// transaction helper that the back ends use. Row's accessors check the index first, then convert
// by the value's kind, reporting a bad index or unconvertible value as an error. The sentinel
// errors are function-local statics, built once on first use, and IsNoRows and IsClosed recognise
// an error by comparing with them.
class SqlError : public ErrorValue {
 public:
  explicit SqlError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

const error& NoRowsError() {
  static const error e = std::make_shared<SqlError>("sql: no rows in result set");
  return e;
}

}  // namespace

int64_t Value::Int() const {
  if (const auto* p = std::get_if<int64_t>(&v_)) return *p;
  return 0;
}

double Value::Double() const {
  if (const auto* p = std::get_if<double>(&v_)) return *p;
  return 0;
}

// Returns a reference into this Value, so it must not outlive it; for other kinds the reference is
// to a static empty string.
const std::string& Value::Text() const {
  static const std::string empty;
  if (const auto* p = std::get_if<std::string>(&v_)) return *p;
  if (const auto* p = std::get_if<BlobBytes>(&v_)) return p->bytes;
  return empty;
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::Null:
      return "NULL";
    case Kind::Int:
      return std::to_string(Int());
    case Kind::Double:
      return fmt::format("{}", Double());
    case Kind::Text:
      return "'" + Text() + "'";
    case Kind::Blob: {
      std::string hex = "X'";
      // Iterating as unsigned char keeps bytes above 7F from turning negative where char is
      // signed; the bytes 0A FF give X'0AFF'.
      for (unsigned char c : Text()) hex += fmt::format("{:02X}", c);
      return hex + "'";
    }
  }
  return "";
}

Result<std::string> Row::Text(size_t i) const {
  if (i >= values.size()) {
    return NewError(fmt::format("sql: column {} out of range ({} columns)", i, values.size()));
  }
  const Value& v = values[i];
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::string();
    case Value::Kind::Int:
      return std::to_string(v.Int());
    case Value::Kind::Double:
      return fmt::format("{}", v.Double());
    case Value::Kind::Text:
    case Value::Kind::Blob:
      return v.Text();
  }
  return std::string();
}

Result<int64_t> Row::Int64(size_t i) const {
  if (i >= values.size()) {
    return NewError(fmt::format("sql: column {} out of range ({} columns)", i, values.size()));
  }
  const Value& v = values[i];
  if (v.kind() == Value::Kind::Int) return v.Int();
  if (v.kind() == Value::Kind::Text) {
    const std::string& s = v.Text();
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed: "42" passes, while "42x", "+42", " 42" and a number too
    // large for int64_t all reach the error below.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return NewError(fmt::format("sql: column {} ({}) is not an integer", i, v.String()));
}

Result<double> Row::Double(size_t i) const {
  if (i >= values.size()) {
    return NewError(fmt::format("sql: column {} out of range ({} columns)", i, values.size()));
  }
  const Value& v = values[i];
  if (v.kind() == Value::Kind::Double) return v.Double();
  if (v.kind() == Value::Kind::Int) return static_cast<double>(v.Int());
  if (v.kind() == Value::Kind::Text && !v.Text().empty()) {
    char* end = nullptr;
    const double d = std::strtod(v.Text().c_str(), &end);
    // strtod stops at the first character it cannot use, including an embedded zero byte, so "1.5"
    // ends at the text's end and "1.5x" is refused.
    if (end == v.Text().c_str() + v.Text().size()) return d;
  }
  return NewError(fmt::format("sql: column {} ({}) is not a number", i, v.String()));
}

const error& ErrNoRows() { return NoRowsError(); }

bool IsNoRows(const error& err) { return err != nullptr && err == NoRowsError(); }

namespace internal {
const error& ErrDBClosed() {
  static const error e = std::make_shared<SqlError>("sql: database is closed");
  return e;
}
const error& ErrStmtClosed() {
  static const error e = std::make_shared<SqlError>("sql: statement is closed");
  return e;
}
const error& ErrTxDone() {
  static const error e =
      std::make_shared<SqlError>("sql: transaction has already been committed or rolled back");
  return e;
}
}  // namespace internal

// A finished transaction's ErrTxDone does not count as closed.
bool IsClosed(const error& err) {
  return err != nullptr && (err == internal::ErrDBClosed() || err == internal::ErrStmtClosed());
}

error InTx(DB& db, const std::function<error(Tx&)>& body) {
  Result<TxPtr> tx = db.Begin();
  if (!tx.ok()) return tx.err;
  // The body must leave Commit and Rollback to this function: if it commits and returns null, the
  // Commit below fails because the transaction is already done. The rollback's own result is
  // dropped so that the caller sees the body's error.
  if (error err = body(*tx.value)) {
    (void)tx.value->Rollback();
    return err;
  }
  return tx.value->Commit();
}

}  // namespace vyr::db
