// The recording fake of the SQL database interface.
#include "microservices/common/db/sql_fake.h"

#include "microservices/common/db/sql_internal.h"

namespace vyr::db {

// Imitates a database in memory, recording calls and answering them from a script. Calls on a
// pool, statement or transaction pass through the pool's Run to FakeSql::Record, which appends the
// call and returns the first matching scripted error; only if there is none does RowsFor or
// ExecFor look up the answer. Pools made from one FakeSql share its script and record under its
// mutex, while each pool guards its closed flag and options with its own. Statements and
// transactions hold a shared pointer to their pool, so a pool must itself be owned by a
// shared_ptr.
class FakeDB : public DB, public std::enable_shared_from_this<FakeDB> {
 public:
  FakeDB(std::shared_ptr<FakeSql> sql, Dialect dialect, int pool)
      : sql_(std::move(sql)), dialect_(dialect), pool_(pool) {}

  Dialect dialect() const override { return dialect_; }

  // On a closed pool the call is still recorded, and may use up one of a rule's limited matches,
  // but ErrDBClosed replaces whatever Record returns.
  error Run(const std::string& op, std::string_view text, const Args& args) {
    if (closed()) {
      (void)sql_->Record({op, std::string(text), args, pool_});
      return internal::ErrDBClosed();
    }
    return sql_->Record({op, std::string(text), args, pool_});
  }

  Result<ExecResult> DoExec(const std::string& op, std::string_view q, const Args& args) {
    if (error err = Run(op, q, args)) return err;
    return sql_->ExecFor(std::string(q));
  }
  Result<Rows> DoQuery(const std::string& op, std::string_view q, const Args& args) {
    if (error err = Run(op, q, args)) return err;
    return sql_->RowsFor(std::string(q));
  }
  // Without a scripted answer the row list is empty, so this gives ErrNoRows where DoQuery
  // succeeds with no rows.
  Result<Row> DoQueryRow(const std::string& op, std::string_view q, const Args& args) {
    if (error err = Run(op, q, args)) return err;
    Rows rows = sql_->RowsFor(std::string(q));
    if (rows.rows.empty()) return ErrNoRows();
    return rows.rows.front();
  }

  Result<ExecResult> Exec(std::string_view q, const Args& args) override {
    return DoExec("exec", q, args);
  }
  Result<Rows> Query(std::string_view q, const Args& args) override {
    return DoQuery("query", q, args);
  }
  Result<Row> QueryRow(std::string_view q, const Args& args) override {
    return DoQueryRow("queryrow", q, args);
  }
  Result<StmtPtr> Prepare(std::string_view q) override;
  Result<TxPtr> Begin() override;
  error Ping() override { return Run("ping", "", {}); }
  // The flag flips under the lock, so only the first Close lowers the open-pool count and records
  // "close". It calls Record directly because Run would now answer ErrDBClosed. A scripted "close"
  // error is returned, yet the pool stays closed.
  error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return nullptr;
      closed_ = true;
    }
    sql_->PoolClosed();
    return sql_->Record({"close", "", {}, pool_});
  }
  // The setters only store their value for Options() to return; no connection is aged or limited
  // by it.
  void SetConnMaxLifetime(std::chrono::seconds d) override {
    std::lock_guard<std::mutex> l(mu_);
    options_.max_lifetime = d;
  }
  void SetMaxIdleConns(int n) override {
    std::lock_guard<std::mutex> l(mu_);
    options_.max_idle = n;
  }
  void SetMaxOpenConns(int n) override {
    std::lock_guard<std::mutex> l(mu_);
    options_.max_open = n;
  }
  PoolStats Stats() const override { return {}; }
  PoolOptions Options() const {
    std::lock_guard<std::mutex> l(mu_);
    return options_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  int pool() const { return pool_; }

 private:
  std::shared_ptr<FakeSql> sql_;
  Dialect dialect_;
  int pool_;
  mutable std::mutex mu_;
  bool closed_ = false;
  PoolOptions options_;
};

namespace {

// Its closed flag has its own mutex because a statement may be shared between tasks. A call on a
// closed statement stops at Check and is not recorded, unlike one on a closed pool.
class FakeStmt : public Stmt {
 public:
  FakeStmt(std::shared_ptr<FakeDB> db, std::string text) : db_(std::move(db)), text_(std::move(text)) {}
  const std::string& Text() const override { return text_; }
  error Check() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ ? internal::ErrStmtClosed() : nullptr;
  }
  Result<ExecResult> Exec(const Args& args) override {
    if (error err = Check()) return err;
    return db_->DoExec("stmt.exec", text_, args);
  }
  Result<Rows> Query(const Args& args) override {
    if (error err = Check()) return err;
    return db_->DoQuery("stmt.query", text_, args);
  }
  Result<Row> QueryRow(const Args& args) override {
    if (error err = Check()) return err;
    return db_->DoQueryRow("stmt.queryrow", text_, args);
  }
  error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return nullptr;
      closed_ = true;
    }
    // Recorded even on a closed pool: the clean-up order is what tests read.
    error err = db_->Run("stmt.close", text_, {});
    // A pool closed first is no failure here, but an error scripted for "stmt.close" on an open
    // pool comes through.
    return err == internal::ErrDBClosed() ? nullptr : err;
  }

 private:
  std::shared_ptr<FakeDB> db_;
  std::string text_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// done_ needs no lock, since a transaction belongs to a single task. Once it is set, calls return
// ErrTxDone without reaching the record.
class FakeTx : public Tx {
 public:
  explicit FakeTx(std::shared_ptr<FakeDB> db) : db_(std::move(db)) {}
  // An abandoned transaction thus leaves a "rollback" in the record; one already committed or
  // rolled back adds nothing.
  ~FakeTx() override {
    if (!done_) (void)Rollback();
  }
  Result<ExecResult> Exec(std::string_view q, const Args& args) override {
    if (done_) return internal::ErrTxDone();
    return db_->DoExec("tx.exec", q, args);
  }
  Result<Rows> Query(std::string_view q, const Args& args) override {
    if (done_) return internal::ErrTxDone();
    return db_->DoQuery("tx.query", q, args);
  }
  Result<Row> QueryRow(std::string_view q, const Args& args) override {
    if (done_) return internal::ErrTxDone();
    return db_->DoQueryRow("tx.queryrow", q, args);
  }
  Result<ExecResult> ExecStmt(const Stmt& stmt, const Args& args) override {
    if (done_) return internal::ErrTxDone();
    return db_->DoExec("tx.stmt.exec", stmt.Text(), args);
  }
  error Commit() override {
    if (done_) return internal::ErrTxDone();
    // Set before Run, so a scripted commit failure also ends the transaction and the destructor
    // records no rollback after it.
    done_ = true;
    return db_->Run("commit", "", {});
  }
  error Rollback() override {
    if (done_) return internal::ErrTxDone();
    done_ = true;
    return db_->Run("rollback", "", {});
  }

 private:
  std::shared_ptr<FakeDB> db_;
  bool done_ = false;
};

}  // namespace

Result<StmtPtr> FakeDB::Prepare(std::string_view q) {
  if (error err = Run("prepare", q, {})) return err;
  return StmtPtr(std::make_shared<FakeStmt>(shared_from_this(), std::string(q)));
}

Result<TxPtr> FakeDB::Begin() {
  if (error err = Run("begin", "", {})) return err;
  return TxPtr(std::make_unique<FakeTx>(shared_from_this()));
}

// Pushes "open" straight into the record instead of going through Record, so failure rules for
// "open" are not consulted here; Opener checks them beforehand. Numbers come from a pre-increment,
// so the first pool is 1.
DBPtr FakeSql::NewDB(Dialect dialect, const std::string& database) {
  int pool = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    pool = ++pools_made_;
    ++open_pools_;
    calls_.push_back({"open", database, {}, pool});
  }
  return std::make_shared<FakeDB>(shared_from_this(), dialect, pool);
}

std::function<Result<DBPtr>(const ConnConfig&)> FakeSql::Opener() {
  // A weak pointer lets the opener be stored without keeping the FakeSql alive; once that is gone,
  // the opener returns an error.
  std::weak_ptr<FakeSql> weak = weak_from_this();
  return [weak](const ConnConfig& config) -> Result<DBPtr> {
    std::shared_ptr<FakeSql> self = weak.lock();
    if (!self) return NewError("fake sql: gone");
    {
      std::lock_guard<std::mutex> l(self->mu_);
      // The config is kept before any rule is tried, so Opened() also lists attempts that fail.
      self->opened_.push_back(config);
    }
    // A scripted "open" failure makes no pool.
    Call probe{"open", config.database, {}, 0};
    {
      std::lock_guard<std::mutex> l(self->mu_);
      for (Rule& r : self->rules_) {
        if (r.times == 0 || !r.match(probe)) continue;
        if (r.times > 0) --r.times;
        // A failed open is recorded with pool 0 and takes no number, so the next successful one
        // continues the sequence unbroken.
        probe.pool = 0;
        self->calls_.push_back(probe);
        return r.err;
      }
    }
    // Both locks above are released by now, as they must be: NewDB locks the same non-recursive
    // mutex.
    return self->NewDB(config.dialect, config.database);
  };
}

// Calls such as "ping", "begin" and "commit" carry an empty text, so they are matched here by
// passing "" as the text.
void FakeSql::Fail(const std::string& op, const std::string& text, error err, int times) {
  FailWhen([op, text](const Call& c) { return (op.empty() || c.op == op) && c.text == text; },
           std::move(err), times);
}

void FakeSql::FailContaining(const std::string& op, const std::string& text, error err,
                             int times) {
  FailWhen(
      [op, text](const Call& c) {
        return (op.empty() || c.op == op) && c.text.find(text) != std::string::npos;
      },
      std::move(err), times);
}

// The matcher later runs while mu_ is held, so it must not call back into this FakeSql.
void FakeSql::FailWhen(std::function<bool(const Call&)> match, error err, int times) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({std::move(match), std::move(err), times});
}

void FakeSql::Answer(const std::string& text, Rows rows) {
  std::lock_guard<std::mutex> l(mu_);
  answers_.emplace_back(text, std::move(rows));
}

void FakeSql::AnswerExec(const std::string& text, ExecResult result) {
  std::lock_guard<std::mutex> l(mu_);
  exec_answers_.emplace_back(text, result);
}

std::vector<FakeSql::Call> FakeSql::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

std::vector<FakeSql::Call> FakeSql::Calls(const std::vector<std::string>& ops) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    for (const std::string& op : ops) {
      if (c.op == op) {
        out.push_back(c);
        // Stops after one match, so an op listed twice does not return the call twice.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> FakeSql::Texts() const {
  std::vector<std::string> out;
  // Calls takes the lock itself; holding mu_ here as well would lock it twice.
  for (const Call& c : Calls({"exec", "query", "queryrow", "prepare", "tx.exec", "tx.query",
                              "tx.queryrow"})) {
    out.push_back(c.text);
  }
  return out;
}

std::vector<ConnConfig> FakeSql::Opened() const {
  std::lock_guard<std::mutex> l(mu_);
  return opened_;
}

int FakeSql::OpenPools() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_pools_;
}

// Rules, answers and pool counters survive, so a test can drop its set-up calls and keep the
// script; pool numbers go on from where they were.
void FakeSql::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  calls_.clear();
  opened_.clear();
}

error FakeSql::Record(Call call) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back(call);
  for (Rule& r : rules_) {
    // A rule with times 2 goes to 1, then 0, and is skipped from the third matching call on,
    // letting later rules apply. A negative count is never lowered, so it does not run out.
    if (r.times == 0 || !r.match(call)) continue;
    if (r.times > 0) --r.times;
    return r.err;
  }
  return nullptr;
}

Rows FakeSql::RowsFor(const std::string& text) const {
  std::lock_guard<std::mutex> l(mu_);
  // Searched from the newest, the opposite of the failure rules: with answers for "FROM t" and
  // then "WHERE id", the query "SELECT a FROM t WHERE id = ?" gets the second.
  for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
    if (text.find(it->first) != std::string::npos) return it->second;
  }
  return {};
}

ExecResult FakeSql::ExecFor(const std::string& text) const {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = exec_answers_.rbegin(); it != exec_answers_.rend(); ++it) {
    if (text.find(it->first) != std::string::npos) return it->second;
  }
  // An unscripted Exec succeeds with zero rows affected and a zero insert id.
  return {};
}

void FakeSql::PoolClosed() {
  std::lock_guard<std::mutex> l(mu_);
  --open_pools_;
}

}  // namespace vyr::db
