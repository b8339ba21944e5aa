// The journal store's builders, start-up and shutdown on the recording fake.
#include "microservices/common/db/vtssql/vtssql.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "config/common/test_log.h"
#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/sql_fake.h"
#include "microservices/common/db/vtssql/db_instance.h"
#include "shared/vtserr/vtserr.h"
#include "test/certs/test_certs.h"
#include "test/mssql/fake_tds.h"

namespace vyr::vtssql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace testlog = configcommon::testlog;

class Environment : public ::testing::Environment {
 public:
  // The log assertions below read their lines through NewLogLines, so the capture has to be in
  // place before the first test.
  void SetUp() override { ASSERT_EQ(testlog::CaptureLog(), nullptr); }
};
// Initialising this constant registers the environment; GoogleTest owns the object from then on.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The password holds characters that separate parts in both kinds of connection text, such as ";",
// "@", "/" and ":". The builders must carry it unchanged, and its odd spelling makes a leak into
// the log easy to find.
constexpr const char* kPassword = "s3cr3t;@/:}pw";

// Settings and a resolver in memory; pools from a recording fake.
struct Harness {
  std::shared_ptr<db::FakeSql> sql = db::FakeSql::New();
  crypt::DBCreds creds{"dbhost:3306", "vyruser", kPassword};
  // A null error means the matching reader succeeds; once a test sets one, the reader returns it
  // instead of the value. The same goes for secure_err and connparam_err.
  error creds_err;
  crypt::DBSecureInfo secure{"no", "", "", ""};
  error secure_err;
  std::string connparam;
  error connparam_err;
  // The resolver's whole world: a host that is not a key here fails to resolve. dbhost has two
  // addresses so that a test can show the first one is taken.
  std::map<std::string, std::vector<std::string>> hosts{{"dbhost", {"10.0.0.5", "10.0.0.6"}},
                                                         {"v6host", {"fd00::5"}}};
  // One entry for each open, in order: a full start puts the server-level pool at index 0 and the
  // database's pool at index 1.
  std::vector<db::PoolOptions> pool_options;
  std::vector<std::string> looked_up;  // every host given to the resolver

  // The functions set here capture this and read the fields when called. A test can therefore
  // change a field after construction and before Init, and the harness must stay in place and
  // alive while the instance is used.
  Harness() {
    Seams s;
    s.GetDBCreds = [this]() -> Result<crypt::DBCreds> {
      if (creds_err) return creds_err;
      return creds;
    };
    s.GetDBSecureInfo = [this]() -> Result<crypt::DBSecureInfo> {
      if (secure_err) return secure_err;
      return secure;
    };
    s.GetDBConnParam = [this]() -> Result<std::string> {
      if (connparam_err) return connparam_err;
      return connparam;
    };
    s.Resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      looked_up.push_back(host);
      auto it = hosts.find(host);
      // This wording ends up in the errors and log entries that the resolution tests compare, so
      // it cannot change alone.
      if (it == hosts.end()) return NewError("lookup " + host + ": no such host");
      return it->second;
    };
    auto open = sql->Opener();
    s.Open = [this, open](const db::ConnConfig& c, const db::PoolOptions& o) {
      // The options are noted before the fake opens, so an open that is made to fail leaves its
      // entry as well.
      pool_options.push_back(o);
      return open(c);
    };
    SetSeamsForTesting(s);
    // The instance outlives each harness, so it is put back here, at the start of the next one;
    // the destructor does not do it.
    ResetInstanceForTesting();
    unsetenv("CONNECT_DB_USING_IP");
    (void)testlog::NewLogLines();
  }
  // Puts the default seams back, because the ones set above point into this object. It also clears
  // the variable that a test may have set, so that a later test does not resolve hosts by
  // surprise.
  ~Harness() {
    SetSeamsForTesting(DefaultSeams());
    unsetenv("CONNECT_DB_USING_IP");
  }
};

TEST(VtssqlDialect, AddressChoosesDialectAndDriver) {
  Harness h;
  Result<DBInfo> info = getDBInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.type, DatastoreMySQL);
  EXPECT_EQ(getDriverName(info.value.type), "mysql");
  EXPECT_EQ(info.value.password, kPassword);
  // The form of the address alone decides: "dbhost:3306" gives MySQL, and "server=...;port=..."
  // gives SQL Server. No other setting changes between the two calls.
  h.creds.uri = "server=dbhost;port=1433";
  info = getDBInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.type, DatastoreMSSQL);
  EXPECT_EQ(getDriverName(info.value.type), "mssql");
  // A type outside the two known ones falls back to the MySQL driver name.
  EXPECT_EQ(getDriverName(7), "mysql");

  h.creds_err = vtserr::New(vtserr::ErrInitDBFailed, "Failed to get DB details");
  info = getDBInfo();
  // The reader's error comes back as it was, not wrapped in another one.
  EXPECT_EQ(info.err, h.creds_err);
}

TEST(VtssqlDialect, CreateDatabaseStatements) {
  // T-SQL has no IF NOT EXISTS clause for CREATE DATABASE, so the statement looks in the catalog
  // first. Both forms can be run again on a server that already has the database, which a second
  // start relies on.
  EXPECT_EQ(getCreateDBQuery(DatastoreMSSQL, "VYRCore"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'VYRCore') BEGIN CREATE "
            "DATABASE [VYRCore] END");
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "VYRCore"), "CREATE DATABASE IF NOT EXISTS VYRCore");
}

// One row is run through both builders: the server-level text and the text with the database. The
// driver's fields from host on are the same for both.
struct BuilderCase {
  std::string name;
  DatastoreType type;
  std::string address;
  std::string secure;
  std::string connparam;
  bool using_ip;
  // Expected: both texts, or the error's presence; the driver's fields.
  std::string server_text;
  std::string db_text;
  std::string host;
  std::string port;
  // TLS reaches the two drivers by different ways: MySQL names a registered profile here, while
  // SQL Server sets encrypt and leaves this empty.
  std::string tls_profile;
  bool encrypt;
  std::string extra;
};

TEST(VtssqlBuilders, TextsAndDriverFields) {
  const std::string pw = kPassword;
  const std::vector<BuilderCase> cases = {
      {"mysql plain", DatastoreMySQL, "dbhost:3306", "no", "", false,
       "vyruser:" + pw + "@tcp(dbhost:3306)/", "vyruser:" + pw + "@tcp(dbhost:3306)/VYRCore",
       "dbhost", "3306", "", false, ""},
      {"mysql secure", DatastoreMySQL, "dbhost:3306", "yes", "", false,
       "vyruser:" + pw + "@tcp(dbhost:3306)/?tls=custom",
       "vyruser:" + pw + "@tcp(dbhost:3306)/VYRCore?tls=custom", "dbhost", "3306", "custom",
       false, ""},
      {"mysql Yes is not secure", DatastoreMySQL, "dbhost:3306", "Yes", "", false,
       "vyruser:" + pw + "@tcp(dbhost:3306)/", "vyruser:" + pw + "@tcp(dbhost:3306)/VYRCore",
       "dbhost", "3306", "", false, ""},
      {"mysql never carries the extra parameters", DatastoreMySQL, "dbhost:3306", "YES",
       ";app=x", false, "vyruser:" + pw + "@tcp(dbhost:3306)/",
       "vyruser:" + pw + "@tcp(dbhost:3306)/VYRCore", "dbhost", "3306", "", false, ""},
      {"mssql plain", DatastoreMSSQL, "server=dbhost;port=1433", "no", "", false,
       "server=dbhost;port=1433;user id=vyruser;password=" + pw,
       "server=dbhost;port=1433;user id=vyruser;password=" + pw +
           ";database=VYRCore;connection timeout=0;dial timeout=30",
       "dbhost", "1433", "", false, ""},
      {"mssql secure with extra parameters", DatastoreMSSQL, "server=dbhost;port=1433", "yes",
       ";app name=vyr;user id=evil", false,
       "server=dbhost;port=1433;user id=vyruser;password=" + pw +
           ";encrypt=true;app name=vyr;user id=evil",
       "server=dbhost;port=1433;user id=vyruser;password=" + pw +
           ";database=VYRCore;connection timeout=0;encrypt=true;dial timeout=30;app name=vyr;"
           "user id=evil",
       "dbhost", "1433", "", true, ";app name=vyr;user id=evil"},
      {"mssql Yes is not secure", DatastoreMSSQL, "server=dbhost;port=1433", "Yes", "", false,
       "server=dbhost;port=1433;user id=vyruser;password=" + pw,
       "server=dbhost;port=1433;user id=vyruser;password=" + pw +
           ";database=VYRCore;connection timeout=0;dial timeout=30",
       "dbhost", "1433", "", false, ""},
      {"mysql by IP: the first address", DatastoreMySQL, "dbhost:3306", "no", "", true,
       "vyruser:" + pw + "@tcp(10.0.0.5:3306)/", "vyruser:" + pw + "@tcp(10.0.0.5:3306)/VYRCore",
       "10.0.0.5", "3306", "", false, ""},
      {"mysql by IP: IPv6 in brackets", DatastoreMySQL, "v6host:3306", "no", "", true,
       "vyruser:" + pw + "@tcp([fd00::5]:3306)/", "vyruser:" + pw + "@tcp([fd00::5]:3306)/VYRCore",
       "fd00::5", "3306", "", false, ""},
      {"mssql by IP: later parts dropped", DatastoreMSSQL, "server=dbhost;port=1433;extra=1", "no",
       "", true, "server=10.0.0.5;port=1433;user id=vyruser;password=" + pw,
       "server=10.0.0.5;port=1433;user id=vyruser;password=" + pw +
           ";database=VYRCore;connection timeout=0;dial timeout=30",
       "10.0.0.5", "1433", "", false, ""},
      {"mssql address parts travel to the driver", DatastoreMSSQL,
       "server=dbhost;port=1433;APP=a", "no", "", false,
       "server=dbhost;port=1433;APP=a;user id=vyruser;password=" + pw,
       "server=dbhost;port=1433;APP=a;user id=vyruser;password=" + pw +
           ";database=VYRCore;connection timeout=0;dial timeout=30",
       "dbhost", "1433", "", false, "APP=a;"},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connparam = c.connparam;
    // This has to come after the harness is built, because its constructor clears the variable.
    if (c.using_ip) setenv("CONNECT_DB_USING_IP", "yes", 1);
    Result<ConnectionString> server =
        getConnectionString(c.type, c.address, "vyruser", kPassword, c.secure);
    Result<ConnectionString> dbs =
        getDBConnectionString(c.type, c.address, "vyruser", kPassword, "VYRCore", c.secure);
    ASSERT_TRUE(server.ok()) << ErrorText(server.err);
    ASSERT_TRUE(dbs.ok()) << ErrorText(dbs.err);
    // The text holds the password unescaped, ";" and "@" included, so it could not be split back
    // into its parts. The pool is opened from the separate fields of config, which are checked
    // next.
    EXPECT_EQ(server.value.text, c.server_text);
    EXPECT_EQ(dbs.value.text, c.db_text);
    for (const db::ConnConfig* cfg : {&server.value.config, &dbs.value.config}) {
      EXPECT_EQ(cfg->dialect, c.type == DatastoreMSSQL ? db::Dialect::SQLServer : db::Dialect::MySQL);
      // The text and the field differ for IPv6: the text has "[fd00::5]:3306", where the brackets
      // keep the port apart, and the field has the bare "fd00::5".
      EXPECT_EQ(cfg->host, c.host);
      EXPECT_EQ(cfg->port, c.port);
      EXPECT_EQ(cfg->user, "vyruser");
      EXPECT_EQ(cfg->password, kPassword);
      EXPECT_EQ(cfg->tls_profile, c.tls_profile);
      EXPECT_EQ(cfg->encrypt, c.encrypt);
      EXPECT_EQ(cfg->extra, c.extra);
    }
    // The server-level configuration must name no database, since it is used to create the one
    // that the second configuration names.
    EXPECT_EQ(server.value.config.database, "");
    EXPECT_EQ(dbs.value.config.database, "VYRCore");
    EXPECT_THAT(testlog::NewLogLines(), Not(HasSubstr(kPassword)));
  }
}

TEST(VtssqlBuilders, SwitchFailuresAreTheBuildersErrors) {
  struct Case {
    DatastoreType type;
    std::string address;
    bool logged;  // a resolver failure is logged
  };
  // The first two rows are well formed and fail in the resolver. The others fail on their shape:
  // no port part, no "server=" before the host, no "port=" before the number, and an empty
  // address.
  const std::vector<Case> cases = {
      {DatastoreMySQL, "nohost:3306", true},
      {DatastoreMSSQL, "server=nohost;port=1433", true},
      {DatastoreMSSQL, "server=dbhost", false},
      {DatastoreMSSQL, "dbhost;port=1433", false},
      {DatastoreMSSQL, "server=dbhost;1433", false},
      {DatastoreMSSQL, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Harness h;
    setenv("CONNECT_DB_USING_IP", "yes", 1);
    Result<std::string> switched = switchHostNameWithIp(c.address, c.type);
    EXPECT_FALSE(switched.ok());
    // On failure the value is empty, so a caller that overlooked the error would not go on with
    // the unswitched address.
    EXPECT_EQ(switched.value, "");
    Result<ConnectionString> server =
        getConnectionString(c.type, c.address, "vyruser", kPassword, "no");
    EXPECT_FALSE(server.ok());
    const std::string log = testlog::NewLogLines();
    if (c.logged) {
      // The entry names the whole address and then the resolver's error, which names the host
      // alone: "nohost:3306" was split before the lookup. The closing %!v(MISSING) is literal text
      // of the expected entry.
      EXPECT_THAT(log, HasSubstr("Error while trying to resolve " + c.address +
                                 " lookup nohost: no such host,err: %!v(MISSING)"));
    }
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  }
}

TEST(VtssqlBuilders, ConnParamFailure) {
  Harness h;
  h.connparam_err = NewError("zk down");
  // The extra parameters are read for SQL Server even when secure is "no", so a failure to read
  // them fails the plain text too.
  Result<ConnectionString> s =
      getConnectionString(DatastoreMSSQL, "server=dbhost;port=1433", "u", kPassword, "no");
  EXPECT_EQ(s.err, h.connparam_err);
  EXPECT_EQ(s.value.text, "");
  EXPECT_THAT(testlog::NewLogLines(),
              HasSubstr("Error while getting database conn param: zk down"));
}

struct StepCase {
  std::string name;
  // Runs after the harness is built and before Init, so it can change settings, set the variable
  // or plant a failure in the fake.
  std::function<void(Harness&)> arrange;
  // Empty means that the text is not compared, as for the unreadable CA file, whose error is
  // checked through the log alone.
  std::string error_text;
  std::string log;
  int opened;  // pool opens Init tried
};

TEST(VtssqlInit, EachStepFailing) {
  const testcerts::TestCerts run = testcerts::TestCerts::Make();  // this run's folder
  const std::string missing = run.Path("vtssql-missing.pem");
  const std::string nocert = run.Path("empty.pem");
  // The rows follow the order of the start, and the last number shows how far it got: 0 opens up
  // to the CA file, 1 when the server-level open or the create statement fails, 2 from the
  // database's open on. An open that fails is counted too.
  const std::vector<StepCase> cases = {
      {"step 1: settings",
       [](Harness& h) { h.creds_err = NewError("settings gone"); }, "settings gone",
       "Error while getting datastore config, exiting, err: settings gone", 0},
      {"step 2: secure settings", [](Harness& h) { h.secure_err = NewError("no dbsecure"); },
       "no dbsecure", "Error while getting database secure config: no dbsecure", 0},
      {"step 4: connection parameters",
       [](Harness& h) { h.connparam_err = NewError("no dbconnparam"); }, "no dbconnparam",
       "Error while getting database connection string : no dbconnparam", 0},
      {"step 4: no resolution",
       [](Harness& h) {
         h.creds.uri = "nohost:3306";
         setenv("CONNECT_DB_USING_IP", "yes", 1);
       },
       "lookup nohost: no such host",
       "Error while getting database connection string : lookup nohost: no such host", 0},
      {"step 4: SQL Server address without a port part",
       [](Harness& h) {
         h.creds.uri = "server=dbhost";
         setenv("CONNECT_DB_USING_IP", "yes", 1);
       },
       "address server=dbhost: an SQL Server address needs \"server=<host>;port=<port>\"",
       "Error while getting database connection string : address server=dbhost", 0},
      {"step 5: CA file unreadable",
       [missing](Harness& h) { h.secure = {"yes", missing, "", ""}; },
       "", "Unable to read Database CA cert - err:", 0},
      {"step 5: CA file without certificates",
       [nocert](Harness& h) { h.secure = {"yes", nocert, "", ""}; },
       "Failed to Append certs from pem", "Failed to Append certs from pem", 0},
      {"step 6: server-level open",
       [](Harness& h) { h.sql->Fail("open", "", NewError("bad driver")); }, "bad driver",
       "Failed to open a database connection. bad driver", 1},
      {"step 7: create statement",
       [](Harness& h) {
         // The failure is tied to the exact statement, so the row also breaks if the text of the
         // create statement changes.
         h.sql->Fail("exec", "CREATE DATABASE IF NOT EXISTS VYRCore", NewError("denied"));
       },
       "denied", "Unable to create Database VYRCore, denied", 1},
      {"step 9: database open",
       [](Harness& h) { h.sql->Fail("open", "VYRCore", NewError("bad open")); }, "bad open",
       "Error opening DB, bad open", 2},
      {"step 11: ping", [](Harness& h) { h.sql->Fail("ping", "", NewError("no answer")); },
       "no answer", "Error opening DB, no answer", 2},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    SqlDB& s = Instance();
    error err = s.Init();
    ASSERT_NE(err, nullptr);
    if (!c.error_text.empty()) {
      EXPECT_EQ(ErrorText(err), c.error_text);
    }
    const std::string log = testlog::NewLogLines();
    EXPECT_THAT(log, HasSubstr("level=error"));
    EXPECT_THAT(log, HasSubstr(c.log));
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    // This entry belongs to a start that got past the ping, and each row ends at the ping or
    // before it.
    EXPECT_THAT(log, Not(HasSubstr("Successfully opened SQL package")));
    EXPECT_EQ(static_cast<int>(h.sql->Opened().size()), c.opened);
    // Holds at every step: the server-level pool is closed after a failed create statement, and
    // the database's pool after a failed ping.
    EXPECT_EQ(h.sql->OpenPools(), 0) << "a failed Init leaves no pool open";
  }
}

// A MySQL address whose host is not a host name, an IPv4 address or an IPv6
// address in brackets ends the start at step 4: nothing is looked up,
// nothing opened.
TEST(VtssqlInit, OnlyAHostOrAnAddressReachesTheDriver) {
  struct Case {
    std::string address;
    std::string host;  // the driver's host; empty: refused
  };
  // The port is split off first and the rest is judged as a host. An "=", ";" or space is refused,
  // while "[fd00::5]:3306" passes and loses its brackets on the way to the driver.
  const std::vector<Case> cases = {
      {"host=127.0.0.1;init-command=X:3306", ""},
      {"a=b:3306", ""},
      {"h;x=y:3306", ""},
      {"h x:3306", ""},
      {"db.example.com:3306", "db.example.com"},
      {"10.0.0.5:3306", "10.0.0.5"},
      {"[fd00::5]:3306", "fd00::5"},
  };
  for (const bool using_ip : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address + (using_ip ? ", by IP" : ""));
      // The good hosts are left out by IP: the harness's resolver does not know them, so they
      // would fail at the lookup and not for their form.
      if (using_ip && !c.host.empty()) continue;
      Harness h;
      h.creds.uri = c.address;
      if (using_ip) setenv("CONNECT_DB_USING_IP", "yes", 1);
      SqlDB& db = Instance();
      const error err = db.Init();
      if (!c.host.empty()) {
        ASSERT_EQ(err, nullptr) << ErrorText(err);
        ASSERT_EQ(h.sql->Opened().size(), 2u);
        // Index 1 is the pool on VYRCore; index 0 was the server-level one.
        EXPECT_EQ(h.sql->Opened()[1].host, c.host);
        db.Fini();
        continue;
      }
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(ErrorText(err),
                  HasSubstr("is not a host name, an IPv4 address or an IPv6 address"));
      EXPECT_THAT(testlog::NewLogLines(),
                  HasSubstr("Error while getting database connection string : mysql: the host of "
                            "address"));
      EXPECT_TRUE(h.sql->Opened().empty());
      // By IP this shows that the host is checked before the lookup, so a malformed host never
      // gets as far as the resolver.
      EXPECT_TRUE(h.looked_up.empty());
    }
  }
}

// Whether an error-level line of `log` holds `text`.
bool ErrorLineWith(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Both texts must stand on the same line; an entry with the right words at another level does
    // not count.
    if (line.find("level=error") != std::string::npos && line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Steps 13 and 14 with the real journals on the fake, a journal failing
// at a time: the first journal statement that fails ends the start there;
// the journal's entry and then Init's are logged with the journal's error,
// Init returns that error and closes the pool.
TEST(VtssqlInit, JournalSetUpFailing) {
  struct Case {
    std::string op;         // "exec" or "prepare"
    std::string statement;  // the failing statement begins with this
    bool wrapped;           // the journal's own error (code ErrInitDBFailed), else the driver's
    std::string journal_entry;  // "%v": the error's text
    std::string step_entry;
  };
  const std::string step13 = "Init policy journals failed, %v";
  const std::string step14 = "Init Core journals failed, %v";
  // The rows stand in the order in which the start runs the statements. The " (" after a table's
  // name ends the match there, so a longer name with the same beginning is not caught. A journal
  // entry without "%v" is a fixed text that does not carry the error.
  const std::vector<Case> cases = {
      {"exec", "CREATE TABLE IF NOT EXISTS policy_cloudaccounts (", true,
       "Cloud account table initialization failed", step13},
      {"exec", "CREATE TABLE IF NOT EXISTS policy_agents (", true, "Agent table initialization failed", step13},
      {"exec", "CREATE TABLE IF NOT EXISTS policy_policies (", true, "Policy table initialization failed",
       step13},
      {"exec", "CREATE TABLE IF NOT EXISTS policy_tiers (", true, "Init jobs list journal failed, %v", step13},
      {"exec", "CREATE TABLE IF NOT EXISTS policy_runhistory (", true, "Init run history journal failed, %v",
       step13},
      {"exec", "CREATE TABLE IF NOT EXISTS encrypt_pool (", false, "Init Encrypt journal failed, %v", step13},
      {"exec", "CREATE TABLE IF NOT EXISTS core_object_journal (", true, "Init Object journal failed, %v",
       step14},
      {"exec", "CREATE TABLE IF NOT EXISTS core_chunk_journal (", true, "Init Chunk journal failed, %v", step14},
      {"exec", "CREATE TABLE IF NOT EXISTS core_file_journal (", false, "Init File journal failed, %v", step14},
      // The last statement of the start.
      {"prepare", "SELECT name FROM core_metadata_journal", true, "Init Metadata journal failed, %v", step14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Harness h;
    const error boom = NewError("boom");
    const std::string op = c.op, statement = c.statement;
    // Matching the kind of call as well as the text keeps a row to one step: a prepare that begins
    // like an exec text would go through. The lambda holds copies of both strings, because the
    // fake keeps it for later calls.
    h.sql->FailWhen(
        [op, statement](const db::FakeSql::Call& call) {
          return call.op == op && call.text.starts_with(statement);
        },
        boom, 1);
    SqlDB& s = Instance();
    const error err = s.Init();
    ASSERT_NE(err, nullptr);
    if (c.wrapped) {
      // A wrapped error carries the journal's code and still has the driver's text inside it, so
      // the cause is not lost.
      EXPECT_TRUE(vtserr::HasCode(err, vtserr::ErrInitDBFailed)) << ErrorText(err);
      EXPECT_THAT(ErrorText(err), HasSubstr("boom"));
    } else {
      EXPECT_EQ(err, boom) << "the driver's error, unchanged";
    }
    // Nothing runs after the failing statement.
    const std::vector<std::string> texts = h.sql->Texts();
    ASSERT_FALSE(texts.empty());
    // The fake lists the failing statement too. That it is the last one shows that the start ended
    // there and did not try the journals after it.
    EXPECT_TRUE(texts.back().starts_with(c.statement)) << texts.back();

    const auto filled = [&err](std::string entry) {
      // Puts the error's text in the place of "%v". With the plain error, "Init File journal
      // failed, %v" becomes "Init File journal failed, boom"; an entry without "%v" stays as it
      // is.
      if (const size_t at = entry.find("%v"); at != std::string::npos) entry.replace(at, 2, ErrorText(err));
      return entry;
    };
    const std::string log = testlog::NewLogLines();
    EXPECT_TRUE(ErrorLineWith(log, filled(c.journal_entry))) << log;
    EXPECT_TRUE(ErrorLineWith(log, filled(c.step_entry))) << log;
    EXPECT_THAT(log, Not(HasSubstr("Init Core journals succeeded")));
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));

    // Both pools were opened; neither stays open.
    EXPECT_EQ(h.sql->Opened().size(), 2u);
    EXPECT_EQ(h.sql->OpenPools(), 0);
    // A failure this late leaves db set to a closed pool, so a db that is not null does not prove
    // that the start succeeded. Statements on it answer with the closed error.
    ASSERT_NE(s.db, nullptr);
    EXPECT_TRUE(db::IsClosed(s.db->Exec("SELECT 1").err));
  }
}

TEST(VtssqlInit, MySQLStartAndShutdown) {
  Harness h;
  SqlDB& s = Instance();
  ASSERT_EQ(s.Init(), nullptr);
  EXPECT_EQ(s.dbType, DatastoreMySQL);
  // The database is made first; the journals' set-up follows it.
  ASSERT_FALSE(h.sql->Texts().empty());
  EXPECT_EQ(h.sql->Texts().front(), "CREATE DATABASE IF NOT EXISTS VYRCore");
  const std::vector<db::ConnConfig> opened = h.sql->Opened();
  ASSERT_EQ(opened.size(), 2u);
  // The first pool names no database, since VYRCore may not exist until the create statement has
  // run on it.
  EXPECT_EQ(opened[0].database, "");
  EXPECT_EQ(opened[1].database, "VYRCore");
  EXPECT_EQ(opened[1].host, "dbhost");
  EXPECT_EQ(opened[1].password, kPassword);
  ASSERT_EQ(h.pool_options.size(), 2u);
  // These limits are on the pool that is kept: up to 150 connections at once, 10 of them kept when
  // idle, and none used for longer than 300 seconds.
  EXPECT_EQ(h.pool_options[1].max_open, 150);
  EXPECT_EQ(h.pool_options[1].max_idle, 10);
  EXPECT_EQ(h.pool_options[1].max_lifetime, std::chrono::seconds(300));
  EXPECT_EQ(h.sql->OpenPools(), 1) << "the server-level pool is closed, the database's kept";
  std::vector<std::string> ops;
  for (const auto& c : h.sql->Calls()) ops.push_back(c.op + ":" + std::to_string(c.pool));
  // An ASSERT is needed here, because the range of five below would run past the end of a shorter
  // list.
  ASSERT_GE(ops.size(), 5u);
  // Each text is the call and the number of its pool. Pool 1 makes the database and is closed
  // before pool 2 opens, and pool 2 is pinged before a journal statement runs.
  EXPECT_THAT(std::vector<std::string>(ops.begin(), ops.begin() + 5),
              ElementsAre("open:1", "exec:1", "close:1", "open:2", "ping:2"));
  std::string log = testlog::NewLogLines();
  // The messages end in a newline, which the log writes as a backslash and an n inside the quoted
  // text; hence the doubled backslash here.
  EXPECT_THAT(log, HasSubstr("msg=\"Successfully opened SQL package\\n\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Init Core journals succeeded\\n\""));
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  // Both functions return the same object, so code that goes through db::Instance sees the pool
  // that this Init opened.
  EXPECT_EQ(&db::Instance(), &s);
  EXPECT_EQ(db::Instance().db, s.db);

  s.Fini();
  EXPECT_EQ(h.sql->OpenPools(), 0);
  EXPECT_THAT(testlog::NewLogLines(), HasSubstr("msg=\"Closing out DB\\n\""));
  // Fini closes the pool but leaves the pointer set, so late users get the closed error and not a
  // null pointer.
  EXPECT_TRUE(db::IsClosed(s.db->Exec("SELECT 1").err));
}

TEST(VtssqlInit, SecureMySQLRegistersTheProfileBeforeTheFirstOpen) {
  const testcerts::TestCerts certs = testcerts::TestCerts::Make();
  {
    Harness h;
    h.secure = {"yes", certs.Path("ca.pem"), certs.Path("client.pem"), certs.Path("nokey.key")};
    EXPECT_NE(Instance().Init(), nullptr);
    EXPECT_THAT(testlog::NewLogLines(),
                HasSubstr("Unable to Load DB client cert and client key - err:open "));
    // The client certificate and key are loaded before the first open, so a bad key file ends the
    // start without a pool.
    EXPECT_TRUE(h.sql->Opened().empty());
  }
  Harness h;
  h.secure = {"yes", certs.Path("ca.pem"), certs.Path("client.pem"), certs.Path("client.key")};
  bool registered_at_open = false;
  // Taking the current seams keeps the harness's settings and its fake open; the new Open wraps
  // that one.
  Seams s = CurrentSeams();
  auto open = s.Open;
  s.Open = [&registered_at_open, open, &certs](const db::ConnConfig& c, const db::PoolOptions& o) {
    std::optional<db::MySQLTLSProfile> p = db::LookupMySQLTLSProfile("custom");
    // The lookup runs inside Open, so the profile must already be registered when a pool is opened
    // and not merely by the end of Init. Its three files must be the configured ones, and TLS
    // starts at version 1.2.
    registered_at_open = p && p->ca_file == certs.Path("ca.pem") &&
                         p->cert_file == certs.Path("client.pem") &&
                         p->key_file == certs.Path("client.key") &&
                         p->tls_versions == "TLSv1.2,TLSv1.3";
    return open(c, o);
  };
  SetSeamsForTesting(s);
  ASSERT_EQ(Instance().Init(), nullptr);
  EXPECT_TRUE(registered_at_open);
  // The pools carry just the profile's name; the driver finds the files through the registered
  // profile.
  for (const db::ConnConfig& c : h.sql->Opened()) EXPECT_EQ(c.tls_profile, "custom");
  Instance().Fini();
}

TEST(VtssqlInit, SQLServerStart) {
  Harness h;
  h.creds.uri = "server=dbhost;port=1433";
  h.secure.secure = "yes";
  h.connparam = ";app name=vyr";
  SqlDB& s = Instance();
  ASSERT_EQ(s.Init(), nullptr);
  EXPECT_EQ(s.dbType, DatastoreMSSQL);
  ASSERT_FALSE(h.sql->Texts().empty());
  EXPECT_EQ(h.sql->Texts().front(),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'VYRCore') "
            "BEGIN CREATE DATABASE [VYRCore] END");
  const std::vector<db::ConnConfig> opened = h.sql->Opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[1].encrypt);
  EXPECT_EQ(opened[1].dialect, db::Dialect::SQLServer);
  // The parameters are passed on as they were set, with the leading ";".
  EXPECT_EQ(opened[1].extra, ";app name=vyr");
  EXPECT_EQ(opened[1].tls_profile, "") << "no MySQL profile for SQL Server";
  s.Fini();
}

// The SQL Server settings reach the real driver: of the address's other
// parts and the extra parameters only the session keys pass; every other
// key is dropped with one warning that names it (never its value) and the
// start goes on to the server, which gets the product's login and no dump
// file is written. A value the driver manager would read apart is still
// refused when the first pool opens, before any login.
TEST(VtssqlInit, SqlServerKeysBeyondTheSessionKeysAreDroppedWithOneWarning) {
  const testcerts::TestCerts run = testcerts::TestCerts::Make();  // this run's folder
  const std::string dump = run.Path("vtssql-dump.log");
  testmssql::FakeTds fake(testmssql::FakeTds::Options{});
  // The harness's settings, with pools from the real driver.
  const auto real_driver = [&fake](Harness& h, const std::string& address_tail) {
    Seams s = CurrentSeams();
    s.Open = [](const db::ConnConfig& cfg, const db::PoolOptions& o) { return db::Open(cfg, o); };
    SetSeamsForTesting(s);
    // The closing braces in the password matter: ODBC connection strings quote values in braces
    // and double a "}" inside them. The login below must show "pw}}x" exactly, neither shortened
    // nor doubled.
    h.creds = {fake.Address() + address_tail, "vyruser", "pw}}x"};
  };
  const auto warnings = [](const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("level=warning") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  struct Case {
    std::string address_tail;
    std::string connparam;
    std::vector<std::string> dropped;
    std::string app;  // what the login carries
  };
  // Keys from the address are reported before those from the extra parameters. DumpFile stands in
  // both and still gives a single warning. "user id=evil" is dropped, so the login keeps vyruser,
  // while APP and "app name" both end up as the login's application name.
  const std::vector<Case> cases = {
      {";extra=1", "", {"extra"}, ""},
      {"", ";app name=VYR;packet size=4096", {}, "VYR"},
      {";DumpFile=" + dump, ";DumpFile=" + dump + ";APP=vyr-telemetry", {"DumpFile"},
       "vyr-telemetry"},
      {";Trusted_Connection=yes;Driver=/nowhere/x.so", ";NoSuchKey=v;user id=evil",
       {"Trusted_Connection", "Driver", "NoSuchKey", "user id"}, ""},
  };
  // The TDS fake serves every case and its list of logins keeps growing, so the expected size
  // rises by one per case. This also shows that a failed start does not log in twice.
  size_t logins = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address_tail + c.connparam);
    Harness h;
    real_driver(h, c.address_tail);
    h.connparam = c.connparam;
    EXPECT_NE(Instance().Init(), nullptr);  // the fake answers no login
    const std::string log = testlog::NewLogLines();
    const std::vector<std::string> warned = warnings(log);
    // Equal sizes are asserted first, because the loop uses the index of a warning to read
    // dropped.
    ASSERT_EQ(warned.size(), c.dropped.size()) << log;
    for (size_t i = 0; i < warned.size(); ++i) {
      // The log puts the message in quotes and escapes those inside it, so the key stands between
      // \" and \" in the line.
      EXPECT_THAT(warned[i], HasSubstr("SQL Server connection key \\\"" + c.dropped[i] +
                                       "\\\" dropped: only session keys reach the driver"));
    }
    EXPECT_THAT(log, Not(HasSubstr(dump)));
    EXPECT_THAT(log, Not(HasSubstr("evil")));
    // The pool opens without connecting; the create statement makes the first connection, so the
    // refused login appears there. 08001 is the ODBC state for a connection that could not be
    // made.
    EXPECT_THAT(log, HasSubstr("Unable to create Database VYRCore, mssql: 08001"));
    ASSERT_EQ(fake.Logins().size(), ++logins);
    EXPECT_EQ(fake.Logins().back().user, "vyruser");
    EXPECT_EQ(fake.Logins().back().password, "pw}}x");
    EXPECT_EQ(fake.Logins().back().app, c.app);
  }
  // A result other than 0 means that there is no file at the path the DumpFile rows named.
  EXPECT_NE(::access(dump.c_str(), F_OK), 0);

  Harness h;
  real_driver(h, "");
  // A driver manager would end the value at the first "}", take it as "a" and read "Driver=..." as
  // a key of its own.
  h.connparam = ";APP={a}Driver=/tmp/x.so;}";
  EXPECT_THAT(ErrorText(Instance().Init()),
              HasSubstr("cannot take the value of the connection parameter APP"));
  EXPECT_THAT(testlog::NewLogLines(), HasSubstr("Failed to open a database connection. mssql: "));
  // The count has not moved since the loop, so the refusal came before a connection was made.
  EXPECT_EQ(fake.Logins().size(), logins);
}

// The server of an SQL Server address is a host name, an IPv4 address or
// an IPv6 address in brackets, and its port a number from 1 to 65535: any
// other server or port ends the start at step 4, with nothing looked up
// and nothing opened (FreeTDS would read "host,port" and "host\instance"
// itself).
TEST(VtssqlInit, SqlServerServerIsOnlyAHost) {
  // The rows break one part each: a port or an instance name inside the server, an "=" in the
  // host, a port above 65535, and a port that is not a plain number.
  const std::vector<std::string> refused = {
      "server=127.0.0.1,99999;port=1433", "server=127.0.0.1,14330;port=1433",
      "server=127.0.0.1\\inst;port=1433", "server=a=b;port=1433",
      "server=dbhost;port=99999",         "server=dbhost;port=1433,1",
  };
  for (const bool using_ip : {false, true}) {
    for (const std::string& address : refused) {
      SCOPED_TRACE(address + (using_ip ? ", by IP" : ""));
      Harness h;
      h.creds.uri = address;
      if (using_ip) setenv("CONNECT_DB_USING_IP", "yes", 1);
      ASSERT_NE(Instance().Init(), nullptr);
      EXPECT_THAT(testlog::NewLogLines(),
                  HasSubstr("Error while getting database connection string : "));
      EXPECT_TRUE(h.sql->Opened().empty());
      // By IP the resolver would be the next to see the host; an empty list shows that the check
      // comes before it.
      EXPECT_TRUE(h.looked_up.empty());
    }
  }
  // By IP, an IPv6 address of the host stands in brackets.
  Harness h;
  h.creds.uri = "server=v6host;port=1433";
  setenv("CONNECT_DB_USING_IP", "yes", 1);
  // The brackets stand in the switched address alone; the driver's host below is the bare fd00::5,
  // as it is for MySQL.
  EXPECT_EQ(switchHostNameWithIp(h.creds.uri, DatastoreMSSQL).value, "server=[fd00::5];port=1433");
  ASSERT_EQ(Instance().Init(), nullptr);
  ASSERT_EQ(h.sql->Opened().size(), 2u);
  EXPECT_EQ(h.sql->Opened()[1].host, "fd00::5");
  Instance().Fini();
}

}  // namespace
}  // namespace vyr::vtssql
