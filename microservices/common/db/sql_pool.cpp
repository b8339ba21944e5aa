// The connection pool of the real back ends.
#include "microservices/common/db/sql_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "microservices/common/db/sql_internal.h"

namespace vyr::db::internal {
namespace {

using Clock = std::chrono::steady_clock;

// A connection with the time it was made. It can be moved but not copied, so one holder has it at
// a time: the idle list of Core, a Lease for one call, a PoolTx for a whole transaction, or a
// `retire` list that closes it. A null `conn` means the holder has nothing to give back.
struct Pooled {
  std::unique_ptr<Conn> conn;
  Clock::time_point born;
};

// Shared by the database handle, its statements and its transactions, so a transaction can still
// give its connection back after the handle is gone. Whenever `mu_` is free, open_ equals in_use_
// plus the size of idle_; a connection still being made counts as open and in use.
class Core {
 public:
  Core(Connector connect, const PoolOptions& options)
      : connect_(std::move(connect)), opt_(options) {}

  // Takes the most recently returned idle connection, else makes one if the open limit allows,
  // else waits and starts over. Each success must be matched by one Release.
  Result<Pooled> Acquire() {
    std::vector<Pooled> retire;  // closed once the lock is let go
    std::unique_lock<std::mutex> l(mu_);
    // Set once, so that wakeups that lead to nothing do not extend the wait.
    const auto deadline = Clock::now() + opt_.wait_timeout;
    bool waited = false;
    for (;;) {
      if (closed_) return ErrDBClosed();
      while (!idle_.empty()) {
        Pooled p = std::move(idle_.back());
        idle_.pop_back();
        // Checked here as well as in Release, since a connection may pass its lifetime while idle.
        // Dropping it lowers open_, which makes room for a new one below.
        if (Expired(p)) {
          Drop(std::move(p), retire);
          continue;
        }
        ++in_use_;
        return p;
      }
      if (opt_.max_open <= 0 || open_ < opt_.max_open) {
        // The place is taken before the lock is let go; otherwise two callers could both see one
        // place left and go past the limit. `connect_` may therefore run in several tasks at once.
        ++open_;
        ++in_use_;
        l.unlock();
        Result<std::unique_ptr<Conn>> c = connect_();
        l.lock();
        if (!c.ok()) {
          --open_;
          --in_use_;
          // The place given up may be what a waiting caller needs to try a connection of its own.
          cv_.notify_one();
          return c.err;
        }
        ++opened_total_;
        return Pooled{std::move(c.value), Now()};
      }
      // Counts a caller once, however often it wakes.
      if (!waited) {
        waited = true;
        ++wait_count_;
      }
      // Any other wakeup goes round the loop, because a caller that never waited may have taken
      // the connection first.
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        return NewError(fmt::format(
            "sql: no connection came free within {} ms ({} open, the most allowed)",
            opt_.wait_timeout.count(), open_));
      }
    }
  }

  void Release(Pooled p) {
    std::vector<Pooled> retire;
    std::unique_lock<std::mutex> l(mu_);
    --in_use_;
    if (!Keep(p)) {
      Drop(std::move(p), retire);
      // Nothing went idle, but the lower open_ may let a waiting caller make a connection.
      cv_.notify_one();
      return;
    }
    if (!freed_.empty()) {
      // Statements closed while this connection was out: free them here.
      const std::set<uint64_t> freed = freed_;
      // Counted as in use again while the lock is free, so that Stats still adds up.
      ++in_use_;
      l.unlock();
      // Core does not know which statements this connection keeps, so it passes every closed id;
      // Free does nothing for the others.
      for (uint64_t id : freed) p.conn->Free(id);
      l.lock();
      --in_use_;
      // While the lock was free the pool may have been closed, its idle list filled or its limits
      // lowered, so the first answer may no longer hold.
      if (!Keep(p)) {
        Drop(std::move(p), retire);
        cv_.notify_one();
        return;
      }
    }
    idle_.push_back(std::move(p));
    cv_.notify_one();
  }

  // Frees statement `id` on the idle connections now and on the others
  // when they come back.
  void FreeStatement(uint64_t id) {
    // Held through the loop so that no task can take an idle connection while a statement is being
    // freed on it.
    std::lock_guard<std::mutex> l(mu_);
    freed_.insert(id);
    for (Pooled& p : idle_) p.conn->Free(id);
  }

  // The first id is 1, since id 0 marks text that is run once.
  uint64_t NextId() { return next_id_.fetch_add(1) + 1; }

  // Connections in use are left to their holders, and Release closes them when it sees closed_.
  // Waiting callers are woken and get ErrDBClosed.
  error Close() {
    std::vector<Pooled> retire;
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    while (!idle_.empty()) {
      Pooled p = std::move(idle_.back());
      idle_.pop_back();
      Drop(std::move(p), retire);
    }
    cv_.notify_all();
    return nullptr;
  }

  void SetLifetime(std::chrono::seconds d) {
    std::lock_guard<std::mutex> l(mu_);
    opt_.max_lifetime = d;
  }
  void SetMaxIdle(int n) {
    std::vector<Pooled> retire;
    std::lock_guard<std::mutex> l(mu_);
    opt_.max_idle = n;
    // A negative limit counts as 0; without that the loop would go on with an empty list. The
    // front has been idle longest, as Release adds at the back and Acquire takes from there.
    while (static_cast<int>(idle_.size()) > std::max(n, 0)) {
      Pooled p = std::move(idle_.front());
      idle_.erase(idle_.begin());
      Drop(std::move(p), retire);
    }
  }
  void SetMaxOpen(int n) {
    std::lock_guard<std::mutex> l(mu_);
    opt_.max_open = n;
    // A higher limit may let several waiting callers connect. A lower one closes nothing here:
    // with 5 open and a new limit of 3, the next two to come back fail Keep and are closed.
    cv_.notify_all();
  }

  PoolStats Stats() {
    std::lock_guard<std::mutex> l(mu_);
    PoolStats s;
    s.open = open_;
    s.in_use = in_use_;
    s.idle = static_cast<int>(idle_.size());
    s.wait_count = wait_count_;
    s.opened_total = opened_total_;
    s.closed_total = closed_total_;
    return s;
  }

 private:
  // Gives connection ages only; the wait in Acquire reads the real clock, so a replaced `now` does
  // not alter it.
  Clock::time_point Now() const { return opt_.now ? opt_.now() : Clock::now(); }
  bool Expired(const Pooled& p) const {
    return opt_.max_lifetime.count() > 0 && Now() - p.born >= opt_.max_lifetime;
  }
  // Asked before `p` joins the idle list, so with max_idle 10 a tenth idle connection is kept and
  // an eleventh closed. open_ still counts `p`, hence <= here against < in Acquire.
  bool Keep(const Pooled& p) const {
    return !closed_ && !p.conn->Broken() && !Expired(p) &&
           static_cast<int>(idle_.size()) < opt_.max_idle &&
           (opt_.max_open <= 0 || open_ <= opt_.max_open);
  }
  // Counts `p` as closed and hands it to `retire`, whose owner closes it
  // after letting go of the lock (the driver may talk to the server).
  void Drop(Pooled p, std::vector<Pooled>& retire) {
    --open_;
    ++closed_total_;
    retire.push_back(std::move(p));
  }

  const Connector connect_;
  // Guards the options, lists and counts below. A connection outside idle_ belongs to its holder,
  // who uses it without this lock.
  std::mutex mu_;
  std::condition_variable cv_;
  PoolOptions opt_;
  std::vector<Pooled> idle_;
  std::set<uint64_t> freed_;
  int open_ = 0;
  int in_use_ = 0;
  bool closed_ = false;
  int64_t wait_count_ = 0;
  int64_t opened_total_ = 0;
  int64_t closed_total_ = 0;
  std::atomic<uint64_t> next_id_{0};
};

// A connection taken from the pool for one call; back to it at the end.
class Lease {
 public:
  // If Acquire fails, `p_` stays empty and the destructor gives nothing back. Callers must check
  // err() before conn(), which would dereference null.
  explicit Lease(std::shared_ptr<Core> core) : core_(std::move(core)) {
    Result<Pooled> p = core_->Acquire();
    err_ = p.err;
    if (p.ok()) p_ = std::move(p.value);
  }
  ~Lease() {
    if (p_.conn) core_->Release(std::move(p_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  const error& err() const { return err_; }
  Conn& conn() { return *p_.conn; }

 private:
  std::shared_ptr<Core> core_;
  Pooled p_;
  error err_;
};

// Keeps a failed run apart from one that found nothing, which becomes ErrNoRows.
Result<Row> FirstRow(Result<Outcome> out) {
  if (!out.ok()) return out.err;
  if (out.value.rows.rows.empty()) return ErrNoRows();
  return std::move(out.value.rows.rows.front());
}

// Holds no connection: each run leases one and passes the text along with the id, so a connection
// that has not met the statement can prepare it.
class PoolStmt : public Stmt {
 public:
  PoolStmt(std::shared_ptr<Core> core, uint64_t id, std::string text)
      : core_(std::move(core)), id_(id), text_(std::move(text)) {}
  ~PoolStmt() override { (void)Close(); }

  const std::string& Text() const override { return text_; }
  uint64_t id() const { return id_; }

  Result<Outcome> Run(const Args& args, Mode mode) {
    if (closed_.load()) return ErrStmtClosed();
    Lease lease(core_);
    if (lease.err()) return lease.err();
    return lease.conn().Run({id_, text_}, args, mode);
  }
  Result<ExecResult> Exec(const Args& args) override {
    Result<Outcome> out = Run(args, Mode::kExec);
    if (!out.ok()) return out.err;
    return out.value.exec;
  }
  Result<Rows> Query(const Args& args) override {
    Result<Outcome> out = Run(args, Mode::kQuery);
    if (!out.ok()) return out.err;
    return std::move(out.value.rows);
  }
  Result<Row> QueryRow(const Args& args) override { return FirstRow(Run(args, Mode::kQueryRow)); }
  error Close() override {
    // The exchange lets one caller through, so an explicit Close followed by the destructor frees
    // the statement once.
    if (closed_.exchange(true)) return nullptr;
    core_->FreeStatement(id_);
    return nullptr;
  }

 private:
  std::shared_ptr<Core> core_;
  const uint64_t id_;
  const std::string text_;
  std::atomic<bool> closed_{false};
};

// Owns one connection from Begin to the first Commit or Rollback, so that all its statements run
// in the same transaction.
class PoolTx : public Tx {
 public:
  PoolTx(std::shared_ptr<Core> core, Pooled p) : core_(std::move(core)), p_(std::move(p)) {}
  ~PoolTx() override {
    if (p_.conn) (void)Rollback();
  }

  Result<Outcome> Run(const Statement& s, const Args& args, Mode mode) {
    if (!p_.conn) return ErrTxDone();
    return p_.conn->Run(s, args, mode);
  }
  Result<ExecResult> Exec(std::string_view q, const Args& args) override {
    Result<Outcome> out = Run({0, q}, args, Mode::kExec);
    if (!out.ok()) return out.err;
    return out.value.exec;
  }
  Result<Rows> Query(std::string_view q, const Args& args) override {
    Result<Outcome> out = Run({0, q}, args, Mode::kQuery);
    if (!out.ok()) return out.err;
    return std::move(out.value.rows);
  }
  Result<Row> QueryRow(std::string_view q, const Args& args) override {
    return FirstRow(Run({0, q}, args, Mode::kQueryRow));
  }
  Result<ExecResult> ExecStmt(const Stmt& stmt, const Args& args) override {
    const auto* ps = dynamic_cast<const PoolStmt*>(&stmt);
    // A statement of another class has no id to use, so its text is run once under id 0.
    Result<Outcome> out = Run({ps ? ps->id() : 0, stmt.Text()}, args, Mode::kExec);
    if (!out.ok()) return out.err;
    return out.value.exec;
  }
  error Commit() override { return End(true); }
  error Rollback() override { return End(false); }

 private:
  error End(bool commit) {
    if (!p_.conn) return ErrTxDone();
    error err = commit ? p_.conn->Commit() : p_.conn->Rollback();
    // The connection goes back even when the driver reported an error; Keep then closes it if it
    // is broken.
    core_->Release(std::move(p_));
    // The null `conn` marks the transaction as finished: later calls get ErrTxDone and the
    // destructor does not roll back.
    p_ = Pooled{};
    return err;
  }
  std::shared_ptr<Core> core_;
  Pooled p_;
};

class PoolDB : public DB {
 public:
  PoolDB(Dialect dialect, std::shared_ptr<Core> core) : dialect_(dialect), core_(std::move(core)) {}
  ~PoolDB() override { (void)core_->Close(); }

  Dialect dialect() const override { return dialect_; }

  Result<Outcome> Run(std::string_view q, const Args& args, Mode mode) {
    // The result is built before the Lease ends, so the connection goes back only after the driver
    // has finished with it.
    Lease lease(core_);
    if (lease.err()) return lease.err();
    return lease.conn().Run({0, q}, args, mode);
  }
  Result<ExecResult> Exec(std::string_view q, const Args& args) override {
    Result<Outcome> out = Run(q, args, Mode::kExec);
    if (!out.ok()) return out.err;
    return out.value.exec;
  }
  Result<Rows> Query(std::string_view q, const Args& args) override {
    Result<Outcome> out = Run(q, args, Mode::kQuery);
    if (!out.ok()) return out.err;
    return std::move(out.value.rows);
  }
  Result<Row> QueryRow(std::string_view q, const Args& args) override {
    return FirstRow(Run(q, args, Mode::kQueryRow));
  }
  Result<StmtPtr> Prepare(std::string_view q) override {
    const uint64_t id = core_->NextId();
    {
      Lease lease(core_);
      if (lease.err()) return lease.err();
      // Preparing on one connection now reports bad text to the caller at once instead of at the
      // first run.
      if (error err = lease.conn().Prepare(id, q)) return err;
    }
    return StmtPtr(std::make_shared<PoolStmt>(core_, id, std::string(q)));
  }
  Result<TxPtr> Begin() override {
    // Not a Lease, because the connection must stay out after this call returns. It is given back
    // here only if the driver cannot begin.
    Result<Pooled> p = core_->Acquire();
    if (!p.ok()) return p.err;
    if (error err = p.value.conn->Begin()) {
      core_->Release(std::move(p.value));
      return err;
    }
    return TxPtr(std::make_unique<PoolTx>(core_, std::move(p.value)));
  }
  error Ping() override {
    Lease lease(core_);
    if (lease.err()) return lease.err();
    return lease.conn().Ping();
  }
  error Close() override { return core_->Close(); }
  void SetConnMaxLifetime(std::chrono::seconds d) override { core_->SetLifetime(d); }
  void SetMaxIdleConns(int n) override { core_->SetMaxIdle(n); }
  void SetMaxOpenConns(int n) override { core_->SetMaxOpen(n); }
  PoolStats Stats() const override { return core_->Stats(); }

 private:
  const Dialect dialect_;
  std::shared_ptr<Core> core_;
};

}  // namespace

DBPtr NewPool(Dialect dialect, Connector connect, const PoolOptions& options) {
  return std::make_shared<PoolDB>(dialect, std::make_shared<Core>(std::move(connect), options));
}

}  // namespace vyr::db::internal
