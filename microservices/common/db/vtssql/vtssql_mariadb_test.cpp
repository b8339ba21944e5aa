// The journal store's start-up and the SQL interface against the test
// MariaDB: plain and TLS logins, a password of connection-text characters,
// a user without rights, statements through libmariadb and through ODBC,
// and the idle limit after many tasks at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "config/common/test_log.h"
#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/sql.h"
#include "microservices/common/db/sql_backends.h"
#include "microservices/common/db/vtssql/vtssql.h"
#include "test/mariadb/mariadb_test_env.h"

namespace vyr::vtssql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testmariadb::MariaDbTestEnv;
namespace testlog = configcommon::testlog;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(testlog::CaptureLog(), nullptr); }
};
// GoogleTest takes ownership of the environment and deletes it. Nothing reads the constant;
// initialising it is what registers the environment before the tests start.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

class MariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = MariaDbTestEnv::Load();
    // TearDown still runs after a skip or a failed assertion here, so it has to cope with an
    // instance that was never started.
    if (!env_) GTEST_SKIP() << "no test MariaDB";
    // The name is fixed: start from no database.
    db::ConnConfig c = Plain(MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword);
    Result<db::DBPtr> admin = db::Open(c);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(admin.value->Exec("DROP DATABASE IF EXISTS VYRCore").ok());
    Use(env_->Address(), MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword, "no");
    // The instance is shared by the whole process; without the reset a test would meet the pool
    // and state left by the one before it.
    ResetInstanceForTesting();
    // A value inherited from the shell would make the builders replace the host by a looked-up
    // address, and the host name case of SecureLogins would then test something else.
    unsetenv("CONNECT_DB_USING_IP");
    (void)testlog::NewLogLines();
  }
  void TearDown() override {
    // An early failure of Init leaves db null, and then there is nothing to close. After a test's
    // own Fini db is still set, so Fini runs a second time here and must bear that.
    if (Instance().db) Instance().Fini();
    SetSeamsForTesting(DefaultSeams());
  }

  db::ConnConfig Plain(const std::string& user, const std::string& password) const {
    db::ConnConfig c;
    c.host = env_->host;
    c.port = std::to_string(env_->port);
    c.user = user;
    c.password = password;
    return c;
  }

  // The settings Init reads.
  void Use(const std::string& address, const std::string& user, const std::string& password,
           const std::string& secure, const std::string& ca = "", const std::string& cert = "",
           const std::string& key = "") {
    Seams s = DefaultSeams();
    // The capture copies the strings behind the reference parameters. Init calls these functions
    // after Use has returned, when references to the temporaries made for default arguments would
    // dangle.
    s.GetDBCreds = [=]() -> Result<crypt::DBCreds> { return crypt::DBCreds{address, user, password}; };
    s.GetDBSecureInfo = [=]() -> Result<crypt::DBSecureInfo> {
      return crypt::DBSecureInfo{secure, ca, cert, key};
    };
    s.GetDBConnParam = []() -> Result<std::string> { return std::string(); };
    SetSeamsForTesting(s);
  }

  std::optional<MariaDbTestEnv> env_;
};

// The statements every back end must run alike. ODBC drivers may put a
// statement's preparation off to its first run (FreeTDS does): there a
// faulty statement fails on its first run.
void CheckStatements(db::DB& d, bool prepare_reaches_server) {
  // An ASSERT in this helper returns from the helper alone; the calling test carries on with its
  // next line.
  ASSERT_EQ(d.Exec("DROP TABLE IF EXISTS iface_check").err, nullptr);
  ASSERT_EQ(d.Exec("CREATE TABLE iface_check (id INT AUTO_INCREMENT PRIMARY KEY, "
                   "name VARCHAR(64), n BIGINT, blob_col VARBINARY(16))")
                .err,
            nullptr);
  Result<db::StmtPtr> ins = d.Prepare("INSERT INTO iface_check (name, n, blob_col) VALUES (?, ?, ?)");
  ASSERT_TRUE(ins.ok()) << ErrorText(ins.err);
  // A value is only ever a value.
  const std::string hostile = "x'); DROP TABLE iface_check; --";
  // The length 3 is needed: built from the bare literal, the string would end at the NUL and hold
  // one byte.
  Result<db::ExecResult> r =
      ins.value->Exec({hostile, 7, db::Value::Blob(std::string("a\0b", 3))});
  ASSERT_TRUE(r.ok()) << ErrorText(r.err);
  EXPECT_EQ(r.value.rows_affected, 1);
  // The second row binds NULL to the text and the blob and a negative number to the BIGINT, so the
  // reads below check both NULL and the sign.
  ASSERT_TRUE(ins.value->Exec({nullptr, int64_t{-5}, nullptr}).ok());

  Result<db::Row> row = d.QueryRow("SELECT name, n, blob_col FROM iface_check WHERE n = ?", {7});
  ASSERT_TRUE(row.ok()) << ErrorText(row.err);
  EXPECT_EQ(row.value.Text(0).value, hostile);
  EXPECT_EQ(row.value.Int64(1).value, 7);
  EXPECT_EQ(row.value.Text(2).value, std::string("a\0b", 3));
  row = d.QueryRow("SELECT name, n FROM iface_check WHERE n = ?", {-5});
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row.value.IsNull(0));
  EXPECT_EQ(row.value.Int64(1).value, -5);

  row = d.QueryRow("SELECT name FROM iface_check WHERE n = ?", {99});
  // A query that matches nothing reports an error too; IsNoRows tells it from a real failure such
  // as the unknown column below.
  EXPECT_TRUE(db::IsNoRows(row.err));
  row = d.QueryRow("SELECT nosuchcolumn FROM iface_check");
  EXPECT_FALSE(row.ok());
  EXPECT_FALSE(db::IsNoRows(row.err));

  // Text outside ASCII reaches the server as its characters, in a bound
  // value and in the statement's own text, and comes back in UTF-8 (also
  // beyond the basic plane).
  const std::string text = "jürgen € 𝄞";
  ASSERT_EQ(d.Exec("DROP TABLE IF EXISTS iface_text").err, nullptr);
  // The clef in the text takes four bytes in UTF-8, so the column needs utf8mb4; the three-byte
  // character set could not store it.
  ASSERT_EQ(d.Exec("CREATE TABLE iface_text (t VARCHAR(32) CHARACTER SET utf8mb4)").err, nullptr);
  ASSERT_EQ(d.Exec("INSERT INTO iface_text (t) VALUES (?)", {text}).err, nullptr);
  row = d.QueryRow("SELECT t, CHAR_LENGTH(t), CHAR_LENGTH('Grüße'), 'Grüße' FROM iface_text");
  ASSERT_TRUE(row.ok()) << ErrorText(row.err);
  EXPECT_EQ(row.value.Text(0).value, text);
  // Six letters, two spaces, the euro sign and the clef make 6 + 2 + 1 + 1 = 10 characters.
  // Counted as UTF-8 bytes it would be 16, so a wrong connection character set shows here.
  EXPECT_EQ(row.value.Int64(1).value, 10);
  EXPECT_EQ(row.value.Int64(2).value, 5);
  EXPECT_EQ(row.value.Text(3).value, "Grüße");

  Result<db::StmtPtr> count = d.Prepare("SELECT COUNT(*) FROM iface_check");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value->QueryRow().value.Int64(0).value, 2);
  // The callback hands back the statement's error; null lets InTx commit, which the count of 0
  // read outside the transaction confirms.
  EXPECT_EQ(db::InTx(d, [](db::Tx& tx) { return tx.Exec("DELETE FROM iface_check").err; }),
            nullptr);
  EXPECT_EQ(count.value->QueryRow().value.Int64(0).value, 0);
  {
    Result<db::TxPtr> tx = d.Begin();
    ASSERT_TRUE(tx.ok());
    // The statement was prepared on the pool. ExecStmt runs it inside this transaction, so
    // Rollback takes the row back and the count stays 0.
    ASSERT_TRUE(tx.value->ExecStmt(*ins.value, {"rolled back", 1, nullptr}).ok());
    EXPECT_EQ(tx.value->Rollback(), nullptr);
  }
  EXPECT_EQ(count.value->QueryRow().value.Int64(0).value, 0);
  Result<db::Rows> rows = d.Query("SELECT 1 AS a UNION SELECT 2");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.rows.size(), 2u);
  EXPECT_EQ(rows.value.columns, std::vector<std::string>{"a"});
  Result<db::StmtPtr> bad = d.Prepare("SELEC nonsense");
  if (prepare_reaches_server) {
    EXPECT_FALSE(bad.ok());
  } else {
    ASSERT_TRUE(bad.ok());
    EXPECT_FALSE(bad.value->QueryRow().ok());
  }
  EXPECT_EQ(ins.value->Close(), nullptr);
  EXPECT_EQ(count.value->Close(), nullptr);
  EXPECT_TRUE(db::IsClosed(count.value->QueryRow().err));
}

TEST_F(MariaDB, InitMakesTheDatabaseWithAPasswordOfConnectionTextCharacters) {
  SqlDB& s = Instance();
  ASSERT_EQ(s.Init(), nullptr);
  // DATABASE() names the connection's default schema, which shows that the pool Init keeps was
  // opened on VYRCore and not at server level.
  EXPECT_EQ(s.db->QueryRow("SELECT DATABASE()").value.Text(0).value, "VYRCore");
  CheckStatements(*s.db, true);
  s.Fini();
  // A second start finds the database there.
  ResetInstanceForTesting();
  ASSERT_EQ(Instance().Init(), nullptr);
  // Nothing has read the log since SetUp, so this text covers both starts, and the password must
  // be absent from both.
  const std::string log = testlog::NewLogLines();
  EXPECT_THAT(log, HasSubstr("Init Core journals succeeded"));
  EXPECT_THAT(log, Not(HasSubstr(MariaDbTestEnv::kCorePassword)));
}

TEST_F(MariaDB, ODBCBackEndRunsTheSameStatements) {
  Result<db::DBPtr> d = db::Open(Plain(MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword));
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.value->Exec("CREATE DATABASE VYRCore").ok());
  db::ConnConfig c = Plain(MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword);
  // The SQLServer dialect goes with the ODBC back end; naming the MariaDB driver in OpenOdbc
  // points that back end at this server.
  c.dialect = db::Dialect::SQLServer;
  c.database = "VYRCore";
  db::DBPtr odbc = db::internal::OpenOdbc(c, "MariaDB Unicode", {});
  error ping = odbc->Ping();
  // OpenOdbc returns a pool without an error, so a missing driver first shows at the ping. IM002
  // is the ODBC state for a data source or driver that cannot be found.
  if (ping && ErrorText(ping).find("IM002") != std::string::npos) {
    GTEST_SKIP() << "no MariaDB ODBC driver: " << ErrorText(ping);
  }
  ASSERT_EQ(ping, nullptr) << ErrorText(ping);
  CheckStatements(*odbc, false);
}

TEST_F(MariaDB, AUserWithoutRightsFailsAtTheCreateStatement) {
  Use(env_->Address(), MariaDbTestEnv::kNoRightsUser, MariaDbTestEnv::kNoRightsPassword, "no");
  error err = Instance().Init();
  ASSERT_NE(err, nullptr);
  // MariaDB's error 1044 is access denied to a database. A refused login would be 1045, so this
  // number shows that the login worked and the create statement failed.
  EXPECT_THAT(ErrorText(err), HasSubstr("1044"));
  const std::string log = testlog::NewLogLines();
  EXPECT_THAT(log, HasSubstr("Unable to create Database VYRCore, "));
  EXPECT_THAT(log, Not(HasSubstr(MariaDbTestEnv::kNoRightsPassword)));
  EXPECT_EQ(Instance().db, nullptr);
}

// Driver options in a host, aimed at this server: neither the start nor a
// pool opened with such a host runs the SQL they carry.
TEST_F(MariaDB, OptionsInAHostRunNothing) {
  Result<db::DBPtr> admin =
      db::Open(Plain(MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword));
  ASSERT_TRUE(admin.ok());
  // The schema must exist first; otherwise the injected CREATE TABLE would fail for want of it and
  // a count of 0 would prove nothing.
  ASSERT_TRUE(admin.value->Exec("CREATE DATABASE VYRCore").ok());
  const auto tables = [&admin] {
    return admin.value
        ->QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'VYRCore'")
        .value.Int64(0)
        .value;
  };
  const std::string injected = "host=127.0.0.1;init-command=CREATE TABLE VYRCore.injected (i INT)";

  Use(injected + ":" + std::to_string(env_->port), MariaDbTestEnv::kCoreUser,
      MariaDbTestEnv::kCorePassword, "no");
  const error err = Instance().Init();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(testlog::NewLogLines(),
              HasSubstr("Error while getting database connection string : "));
  EXPECT_EQ(Instance().db, nullptr);
  EXPECT_EQ(tables(), 0);

  db::ConnConfig c = Plain(MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword);
  c.host = injected;
  Result<db::DBPtr> pool = db::Open(c);
  // Either Open refuses the host or the pool's first connection fails; both are accepted, as long
  // as no table appears.
  if (pool.ok()) {
    EXPECT_NE(pool.value->Ping(), nullptr);
  }
  EXPECT_EQ(tables(), 0);
}

TEST_F(MariaDB, SecureLogins) {
  // X509: verified TLS with the client certificate, on every pooled
  // connection.
  Use(env_->Address(), MariaDbTestEnv::kX509User, MariaDbTestEnv::kX509Password, "yes",
      env_->Cert("ca.pem"), env_->Cert("client.pem"), env_->Cert("client.key"));
  SqlDB& s = Instance();
  ASSERT_EQ(s.Init(), nullptr) << testlog::NewLogLines();
  EXPECT_TRUE(db::LookupMySQLTLSProfile("custom").has_value());
  // An open transaction keeps its connection busy, so each further Begin has to take another one.
  // Holding three therefore checks TLS on three connections.
  std::vector<db::TxPtr> held;
  for (int i = 0; i < 3; ++i) {
    Result<db::TxPtr> tx = s.db->Begin();
    ASSERT_TRUE(tx.ok()) << ErrorText(tx.err);
    Result<db::Row> v = tx.value->QueryRow(
        "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
        "'Ssl_version'");
    ASSERT_TRUE(v.ok());
    EXPECT_THAT(v.value.Text(0).value, HasSubstr("TLSv1."));
    held.push_back(std::move(tx.value));
  }
  held.clear();
  s.Fini();

  struct Case {
    std::string name;
    std::string address;
    std::string user;
    std::string password;
    std::string secure;
    std::string ca;
    std::string log;
    bool opened;  // whether the failure came from the server (a pool was tried)
  };
  // Each row changes one thing about a login: the spelling of "yes", the CA file or the host name.
  // Except for the empty CA file, which fails while the settings are read, the failure appears at
  // the create statement.
  const std::vector<Case> cases = {
      {"Yes is no TLS", env_->Address(), MariaDbTestEnv::kTlsUser, MariaDbTestEnv::kTlsPassword,
       "Yes", env_->Cert("ca.pem"), "Unable to create Database VYRCore", true},
      {"a CA file without certificates", env_->Address(), MariaDbTestEnv::kX509User,
       MariaDbTestEnv::kX509Password, "yes", env_->Cert("empty.pem"),
       "Failed to Append certs from pem", false},
      {"another host name than the certificate's", env_->LocalhostAddress(),
       MariaDbTestEnv::kX509User, MariaDbTestEnv::kX509Password, "yes", env_->Cert("ca.pem"),
       "Unable to create Database VYRCore", true},
      {"a server of another authority", env_->Address(), MariaDbTestEnv::kX509User,
       MariaDbTestEnv::kX509Password, "yes", env_->Cert("rogue-ca.pem"),
       "Unable to create Database VYRCore", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstanceForTesting();
    Use(c.address, c.user, c.password, c.secure, c.ca, env_->Cert("client.pem"),
        env_->Cert("client.key"));
    error err = Instance().Init();
    ASSERT_NE(err, nullptr);
    const std::string log = testlog::NewLogLines();
    EXPECT_THAT(log, HasSubstr(c.log));
    EXPECT_THAT(log, Not(HasSubstr(c.password)));
    EXPECT_THAT(ErrorText(err), Not(HasSubstr(c.password)));
    EXPECT_EQ(Instance().db, nullptr);
  }
}

// The store's connections on the server, seen from a connection of the
// same user: the server lists a closed connection until it has handled
// the client's goodbye, so this waits (at most 10 s) for the count to come
// down to `at_most`.
int64_t OtherConnections(db::DB& observer, int64_t at_most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // CONNECTION_ID() leaves out the observer's own connection, which belongs to the same user and
    // would otherwise be counted.
    Result<db::Row> n = observer.QueryRow(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = ? AND ID <> CONNECTION_ID()",
        {MariaDbTestEnv::kCoreUser});
    if (!n.ok()) {
      // The recorded failure is what fails the test here: the -1 returned next would satisfy an
      // EXPECT_LE.
      ADD_FAILURE() << ErrorText(n.err);
      return -1;
    }
    const int64_t count = n.value.Int64(0).value;
    // Past the deadline the last count is returned as it is, so the caller's expectation fails
    // with the real number.
    if (count <= at_most || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(MariaDB, AfterManyTasksAtOnceAtMostTheIdleLimitStays) {
  SqlDB& s = Instance();
  ASSERT_EQ(s.Init(), nullptr);
  constexpr int kTasks = 20;
  std::barrier all(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&s, &all, i] {
      // Each task holds its connection until all hold one.
      Result<db::TxPtr> tx = s.db->Begin();
      // This must not be an ASSERT: leaving the task before it reaches the barrier would keep the
      // other 19 waiting for ever.
      EXPECT_TRUE(tx.ok()) << ErrorText(tx.err);
      if (tx.ok()) {
        EXPECT_EQ(tx.value->QueryRow("SELECT ?", {i}).value.Int64(0).value, i);
      }
      all.arrive_and_wait();
      if (tx.ok()) {
        EXPECT_EQ(tx.value->Commit(), nullptr);
      }
    });
  }
  for (auto& t : tasks) t.join();
  // With 20 transactions open at once the pool must have opened at least 20 connections. After the
  // commits it keeps at most its idle limit of 10.
  EXPECT_GE(s.db->Stats().opened_total, kTasks);
  EXPECT_LE(s.db->Stats().open, 10);
  // Seen from one of the pool's own connections: at most 9 others stay.
  EXPECT_LE(OtherConnections(*s.db, 9), 9);
}

TEST_F(MariaDB, AStartKeepsOneConnectionAndShutdownLeavesNone) {
  db::PoolOptions one;
  // With one connection at most, the query's own exclusion of CONNECTION_ID() removes the observer
  // from the count entirely.
  one.max_open = 1;
  Result<db::DBPtr> observer = db::Open(Plain(MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword), one);
  ASSERT_TRUE(observer.ok());
  ASSERT_EQ(observer.value->Ping(), nullptr);
  SqlDB& s = Instance();
  ASSERT_EQ(s.Init(), nullptr);
  // The start runs its statements one after the other on the pool's one
  // connection; the server-level connection of the create statement is gone.
  EXPECT_EQ(OtherConnections(*observer.value, 1), 1);
  s.Fini();
  EXPECT_EQ(OtherConnections(*observer.value, 0), 0);
}

TEST_F(MariaDB, APreparedStatementServesManyTasks) {
  SqlDB& s = Instance();
  ASSERT_EQ(s.Init(), nullptr);
  Result<db::StmtPtr> twice = s.db->Prepare("SELECT ? * 2, CONNECTION_ID()");
  ASSERT_TRUE(twice.ok()) << ErrorText(twice.err);
  std::vector<std::thread> tasks;
  std::mutex mu;
  std::set<std::string> connections;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        Result<db::Row> r = twice.value->QueryRow({i * 100 + j});
        // In a task's lambda an ASSERT ends that task alone; the other tasks run on and are still
        // joined.
        ASSERT_TRUE(r.ok()) << ErrorText(r.err);
        // With j below 25 no two tasks send the same number, so a result handed to the wrong task
        // would show. Task 3 at j = 4 sends 304 and expects 608.
        EXPECT_EQ(r.value.Int64(0).value, 2 * (i * 100 + j));
        std::lock_guard<std::mutex> l(mu);
        connections.insert(r.value.Text(1).value);
      }
    });
  }
  for (auto& t : tasks) t.join();
  // How many connections serve the 200 runs depends on scheduling, so just the bounds are checked.
  EXPECT_GE(connections.size(), 1u);
  EXPECT_LE(s.db->Stats().open, 10);
  EXPECT_EQ(twice.value->Close(), nullptr);
}

}  // namespace
}  // namespace vyr::vtssql
