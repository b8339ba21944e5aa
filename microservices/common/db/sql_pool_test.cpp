// The pool over connections of a fake driver: limits, waits, idle
// connections, statements on many connections, many tasks at once.
#include "microservices/common/db/sql_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace vyr::db::internal {
namespace {

using ::testing::HasSubstr;

// What the fake driver's connections did.
struct Driver {
  // Also numbers the connections: the first one made is 1, and the log shows that number.
  std::atomic<int> made{0};
  std::atomic<int> alive{0};
  // The highest value `alive` has reached, to check the open limit after the fact.
  std::atomic<int> most_alive{0};
  std::atomic<int> prepares{0};
  std::atomic<int> frees{0};
  std::atomic<int> kept{0};  // statements kept by live connections
  std::atomic<bool> fail_connect{false};
  std::mutex mu;
  std::vector<std::string> log;

  void Note(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(s);
  }
};

class FakeConn : public Conn {
 public:
  // Keeps a plain pointer to the Driver and updates it until destroyed, so a test must declare its
  // Driver before the pool.
  explicit FakeConn(Driver* d) : d_(d), n_(++d->made) {
    const int now = ++d_->alive;
    int most = d_->most_alive.load();
    // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends once
    // this or another task has stored a value at least as high as `now`.
    while (now > most && !d_->most_alive.compare_exchange_weak(most, now)) {
    }
  }
  ~FakeConn() override {
    --d_->alive;
    // Statements go with their connection, so `kept` drops even though Free was not called for
    // them.
    d_->kept -= static_cast<int>(kept_.size());
  }

  Result<Outcome> Run(const Statement& s, const Args& args, Mode mode) override {
    // Lets a statement prepared on one connection run on another, which prepares it on first use.
    if (s.id != 0) {
      if (error err = Prepare(s.id, s.text)) return err;
    }
    // Special text that makes Broken() true from here on, so the pool closes the connection when
    // it is returned.
    if (s.text == "lose the connection") {
      broken_ = true;
      return NewError("connection lost");
    }
    Outcome out;
    // Query gives two equal rows and QueryRow one; the text "no rows" gives none. Column 1 holds
    // the number of arguments, which lets a test see that they arrived.
    if (mode != Mode::kExec && s.text != "no rows") {
      Row r;
      r.columns = {"conn", "args"};
      r.values = {Value(n_), Value(static_cast<int64_t>(args.size()))};
      out.rows.rows.push_back(r);
      if (mode == Mode::kQuery) out.rows.rows.push_back(r);
    }
    out.exec.rows_affected = static_cast<int64_t>(args.size());
    return out;
  }
  error Prepare(uint64_t id, std::string_view text) override {
    if (text == "bad syntax") return NewError("syntax error");
    // Counts a statement once per connection, since inserting an id already kept changes nothing.
    if (kept_.insert(id).second) {
      ++d_->prepares;
      ++d_->kept;
    }
    return nullptr;
  }
  void Free(uint64_t id) override {
    // The pool passes ids this connection may never have kept; only a real removal is counted.
    if (kept_.erase(id)) {
      ++d_->frees;
      --d_->kept;
    }
  }
  error Ping() override { return nullptr; }
  error Begin() override {
    d_->Note("begin " + std::to_string(n_));
    return nullptr;
  }
  error Commit() override {
    d_->Note("commit " + std::to_string(n_));
    return nullptr;
  }
  error Rollback() override {
    d_->Note("rollback " + std::to_string(n_));
    return nullptr;
  }
  bool Broken() const override { return broken_; }

 private:
  Driver* d_;
  int n_;
  std::set<uint64_t> kept_;
  bool broken_ = false;
};

// The connector reads `fail_connect` at each attempt, so a test can turn failure on and off while
// the pool is in use.
DBPtr Pool(Driver& d, PoolOptions o = {}) {
  return NewPool(
      Dialect::MySQL,
      [&d]() -> Result<std::unique_ptr<Conn>> {
        if (d.fail_connect) return NewError("refused");
        return std::unique_ptr<Conn>(std::make_unique<FakeConn>(&d));
      },
      o);
}

TEST(SqlPool, OpeningConnectsNothingAndOneRowTellsNoRowFromError) {
  Driver d;
  DBPtr db = Pool(d);
  EXPECT_EQ(d.made, 0);
  Result<Row> row = db->QueryRow("no rows");
  EXPECT_TRUE(IsNoRows(row.err));
  EXPECT_EQ(ErrorText(row.err), "sql: no rows in result set");
  // With no idle connection left, the next call has to connect, and the driver's own error must
  // come through rather than ErrNoRows.
  d.fail_connect = true;
  db->SetMaxIdleConns(0);  // the idle connection goes
  row = db->QueryRow("SELECT 1");
  EXPECT_FALSE(row.ok());
  EXPECT_FALSE(IsNoRows(row.err));
  EXPECT_EQ(ErrorText(row.err), "refused");
  d.fail_connect = false;
  row = db->QueryRow("SELECT ?", {Value(1)});
  ASSERT_TRUE(row.ok());
  // Column 1 is the argument count, here one.
  EXPECT_EQ(row.value.Int64(1).value, 1);
  Result<Rows> rows = db->Query("SELECT ?", {Value(1), Value("x")});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value.rows.size(), 2u);
}

TEST(SqlPool, TheCallerPastTheOpenLimitWaitsForAConnection) {
  Driver d;
  PoolOptions o;
  o.max_open = 2;
  DBPtr db = Pool(d, o);
  // These two transactions hold both places, so the Exec in the other thread has to wait.
  Result<TxPtr> a = db->Begin();
  Result<TxPtr> b = db->Begin();
  ASSERT_TRUE(a.ok() && b.ok());
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(db->Exec("UPDATE t SET x = ?", {Value(1)}).ok());
    done = true;
  });
  // Bounded: the waiter is counted once it waits.
  for (int i = 0; i < 100000 && db->Stats().wait_count == 0; ++i) std::this_thread::yield();
  // The caller is counted once, even if it woke and waited again.
  EXPECT_EQ(db->Stats().wait_count, 1);
  EXPECT_FALSE(done);
  // Returning this connection is what lets the waiter go on; `b` still holds the other place.
  EXPECT_EQ(a.value->Commit(), nullptr);
  waiter.join();
  EXPECT_TRUE(done);
  // Two were alive at most, so the waiter did not push the pool past its limit.
  EXPECT_EQ(d.most_alive, 2);
  EXPECT_EQ(b.value->Rollback(), nullptr);
  EXPECT_NE(b.value->Commit(), nullptr) << "a finished transaction takes no more calls";
}

TEST(SqlPool, TheWaitForAConnectionIsBounded) {
  Driver d;
  PoolOptions o;
  o.max_open = 1;
  o.wait_timeout = std::chrono::milliseconds(20);
  DBPtr db = Pool(d, o);
  // Holds the only place until the test ends, so the Exec below can do nothing but time out.
  Result<TxPtr> held = db->Begin();
  ASSERT_TRUE(held.ok());
  Result<ExecResult> r = db->Exec("SELECT 1");
  EXPECT_THAT(ErrorText(r.err), HasSubstr("no connection came free within 20 ms"));
}

TEST(SqlPool, ManyTasksLeaveAtMostTheIdleLimit) {
  Driver d;
  PoolOptions o;
  // Far above the 20 used here, so no task waits and only the idle limit decides what stays open.
  o.max_open = 150;
  o.max_idle = 10;
  DBPtr db = Pool(d, o);
  // Uses the first connection and returns it; the first Begin below takes it again, so 20
  // transactions make 20 connections in all.
  Result<StmtPtr> stmt = db->Prepare("SELECT ?");
  ASSERT_TRUE(stmt.ok());
  std::vector<std::thread> tasks;
  std::vector<TxPtr> held(20);
  // 20 connections in use together, then all given back.
  for (auto& tx : held) {
    Result<TxPtr> t = db->Begin();
    ASSERT_TRUE(t.ok());
    tx = std::move(t.value);
  }
  EXPECT_EQ(db->Stats().open, 20);
  // Of the 20 returned, in whatever order, the first ten fill the idle list and the other ten are
  // closed.
  for (auto& tx : held) tasks.emplace_back([&tx] { EXPECT_EQ(tx->Commit(), nullptr); });
  for (auto& t : tasks) t.join();
  tasks.clear();
  EXPECT_EQ(db->Stats().open, 10);
  EXPECT_EQ(db->Stats().idle, 10);
  EXPECT_EQ(d.alive, 10);
  // The statement runs on any of them, from any task.
  for (int i = 0; i < 20; ++i) {
    tasks.emplace_back([&stmt] {
      for (int j = 0; j < 50; ++j) {
        Result<Row> r = stmt.value->QueryRow({Value(j)});
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& t : tasks) t.join();
  // Up to 20 tasks may have had connections out together, but once all are back no more than ten
  // stay.
  EXPECT_LE(db->Stats().open, 10);
  // The statement ran 20 x 50 = 1000 times, yet each connection prepared it at most once.
  EXPECT_LE(d.prepares, d.made);
  EXPECT_EQ(stmt.value->Close(), nullptr);
  EXPECT_GT(d.frees, 0);
  // Idle connections freed it on Close; those closed earlier took their copy off the count in
  // their destructor.
  EXPECT_EQ(d.kept, 0) << "freed on every connection that kept it";
  EXPECT_TRUE(IsClosed(stmt.value->Exec().err));
  EXPECT_EQ(stmt.value->Close(), nullptr);
}

TEST(SqlPool, PrepareFailsAtOnceAndLostConnectionsAreNotReused) {
  Driver d;
  DBPtr db = Pool(d);
  Result<StmtPtr> bad = db->Prepare("bad syntax");
  EXPECT_EQ(ErrorText(bad.err), "syntax error");
  // The failed Prepare still gave its connection back, and the next call uses that one and loses
  // it.
  EXPECT_EQ(d.made, 1);
  EXPECT_FALSE(db->Exec("lose the connection").ok());
  EXPECT_EQ(d.alive, 0) << "the lost connection is closed, not kept idle";
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_TRUE(db->Exec("SELECT 1").ok());
  // The first connection was closed, so this call had to make a second.
  EXPECT_EQ(d.made, 2);
}

TEST(SqlPool, TransactionsEndOnceAndRollBackWhenDropped) {
  Driver d;
  DBPtr db = Pool(d);
  {
    // Goes out of scope without Commit or Rollback, so its destructor must roll back.
    Result<TxPtr> tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx.value->Exec("INSERT").ok());
  }
  // InTx commits when the function returns no error; below, it rolls back and passes on the
  // function's error.
  EXPECT_EQ(InTx(*db, [](Tx& tx) { return tx.Exec("INSERT").err; }), nullptr);
  const error boom = NewError("boom");
  EXPECT_EQ(InTx(*db, [&boom](Tx&) { return boom; }), boom);
  std::lock_guard<std::mutex> l(d.mu);
  // Each transaction shows number 1 because the same connection came back and was reused each
  // time.
  EXPECT_THAT(d.log, ::testing::ElementsAre("begin 1", "rollback 1", "begin 1", "commit 1",
                                            "begin 1", "rollback 1"));
}

TEST(SqlPool, ConnectionsRetireAtTheirLifetime) {
  Driver d;
  std::atomic<int64_t> seconds{0};
  PoolOptions o;
  // The pool takes ages from this counter, so the test moves time on without sleeping.
  o.now = [&seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds)); };
  DBPtr db = Pool(d, o);
  db->SetConnMaxLifetime(std::chrono::seconds(300));
  EXPECT_TRUE(db->Exec("SELECT 1").ok());
  // An age of 299 is below the lifetime of 300, so the connection is reused.
  seconds = 299;
  EXPECT_TRUE(db->Exec("SELECT 1").ok());
  EXPECT_EQ(d.made, 1);
  // At exactly 300 the idle connection counts as expired. Acquire drops it and makes another,
  // whose age starts from 300.
  seconds = 300;
  EXPECT_TRUE(db->Exec("SELECT 1").ok());
  EXPECT_EQ(d.made, 2) << "the old one is closed, a new one made";
  EXPECT_EQ(d.alive, 1);
  // One that reaches its lifetime while in use is closed when it comes back.
  Result<TxPtr> tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  // The second connection is now 700 - 300 = 400 seconds old, past its lifetime, but it is closed
  // only when Commit returns it.
  seconds = 700;
  EXPECT_EQ(tx.value->Commit(), nullptr);
  EXPECT_EQ(d.alive, 0);
  // One was dropped by Acquire while idle, the other by Release.
  EXPECT_EQ(db->Stats().closed_total, 2);
}

TEST(SqlPool, CloseEndsEveryCall) {
  Driver d;
  DBPtr db = Pool(d);
  Result<TxPtr> tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  // The transaction holds the first connection, so this call makes a second, which then goes idle.
  EXPECT_TRUE(db->Exec("SELECT 1").ok());
  EXPECT_EQ(d.alive, 2);
  EXPECT_EQ(db->Close(), nullptr);
  EXPECT_EQ(d.alive, 1) << "the idle one at once";
  EXPECT_TRUE(IsClosed(db->Exec("SELECT 1").err));
  EXPECT_TRUE(IsClosed(db->Ping()));
  // An open transaction keeps its connection after Close and can still finish.
  EXPECT_EQ(tx.value->Commit(), nullptr);
  EXPECT_EQ(d.alive, 0) << "the one in use when it came back";
  // Closing again is no error.
  EXPECT_EQ(db->Close(), nullptr);
}

}  // namespace
}  // namespace vyr::db::internal
