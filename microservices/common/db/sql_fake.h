// A recording fake of the SQL database interface (sql.h) for tests: every
// call is recorded with its statement text and bound values, in order, and
// failures and rows are scripted per statement.
//
// One FakeSql is the shared script and record of any number of fake pools
// (NewDB, or Opener for code that opens pools through a seam).
//
// Thread-safety: everything is guarded; fake pools may be used by any task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "microservices/common/db/sql.h"

namespace vyr::db {

class FakeSql : public std::enable_shared_from_this<FakeSql> {
 public:
  // One recorded call. `op` is one of:
  //   "open"   (text: the config's database, "" for server level)
  //   "ping", "close"
  //   "exec", "query", "queryrow", "prepare"          (text: the statement)
  //   "stmt.exec", "stmt.query", "stmt.queryrow", "stmt.close"
  //                                                   (text: the statement)
  //   "begin", "commit", "rollback", "tx.exec", "tx.query", "tx.queryrow",
  //   "tx.stmt.exec"
  // `pool` numbers the fake pools from 1 in the order they were made.
  struct Call {
    std::string op;
    std::string text;
    Args args;
    int pool = 0;
  };

  static std::shared_ptr<FakeSql> New() { return std::shared_ptr<FakeSql>(new FakeSql()); }

  // A new fake pool (records "open" with the config's database).
  DBPtr NewDB(Dialect dialect, const std::string& database = "");
  // An opener for seams: records "open" and returns a fake pool, or the
  // error scripted for "open" (matched against the config's database).
  std::function<Result<DBPtr>(const ConnConfig&)> Opener();

  // Scripting. A failure rule matches a call whose op equals `op` (any op
  // when empty) and whose text equals `text` (Fail) or contains it
  // (FailContaining; "" matches every text). The call then returns `err`.
  // `times` < 0: every matching call; else only the next `times` ones.
  // Rules are tried in the order they were added. A failed call is still
  // recorded.
  void Fail(const std::string& op, const std::string& text, error err, int times = -1);
  void FailContaining(const std::string& op, const std::string& text, error err,
                      int times = -1);
  void FailWhen(std::function<bool(const Call&)> match, error err, int times = -1);

  // The rows that queries whose text contains `text` give (the latest rule
  // that matches wins); with none, a query gives no rows (QueryRow:
  // ErrNoRows()).
  void Answer(const std::string& text, Rows rows);
  // The result of Exec calls whose text contains `text`.
  void AnswerExec(const std::string& text, ExecResult result);

  // The record.
  std::vector<Call> Calls() const;
  // The calls of these ops only, in order ("exec", "prepare", ...).
  std::vector<Call> Calls(const std::vector<std::string>& ops) const;
  // The statement texts that went to the database, in order: exec, query,
  // queryrow, prepare and the tx forms (not the stmt.* runs).
  std::vector<std::string> Texts() const;
  // The configs given to Opener, in order (tests check the fields).
  std::vector<ConnConfig> Opened() const;
  // Fake pools opened and not yet closed.
  int OpenPools() const;
  void Clear();

  // Internal: used by the fake pools.
  error Record(Call call);
  Rows RowsFor(const std::string& text) const;
  ExecResult ExecFor(const std::string& text) const;
  void PoolClosed();

 private:
  FakeSql() = default;
  struct Rule {
    std::function<bool(const Call&)> match;
    error err;
    int times;
  };
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, Rows>> answers_;
  std::vector<std::pair<std::string, ExecResult>> exec_answers_;
  std::vector<ConnConfig> opened_;
  int pools_made_ = 0;
  int open_pools_ = 0;
  friend class FakeDB;
};

}  // namespace vyr::db
