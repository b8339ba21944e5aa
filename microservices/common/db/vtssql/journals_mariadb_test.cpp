// The journals on a real MariaDB (the `mariadb` fixture): what a first
// start makes, that later starts change nothing, the upgrade of an older
// schema, a neighbour database left alone, the counts and the latest-run
// view. Each test starts from a dropped "VYRCore" (the tests hold the
// VYRCore lock).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "microservices/common/db/vtssql/journals.h"
#include "microservices/common/db/vtssql/vtssql.h"
#include "shared/base/command.h"
#include "test/mariadb/mariadb_test_env.h"

namespace vyr::vtssql {
namespace {

using testmariadb::MariaDbTestEnv;

// The tables and views of the store with their columns in order.
const std::map<std::string, std::string> kColumns = {
    {"core_chunk_journal", "chunkid objectid time"},
    {"core_encrypt_journal", "encryptid encryptKey"},
    {"core_file_journal", "fileid chunkid chunkoffset time"},
    {"core_metadata_journal", "fileid source parentid name isfile metadata time"},
    {"core_object_journal", "objectid source target bucket size hash enckey time usecount"},
    {"encrypt_policy", "encryptPol createtime"},
    {"encrypt_pool", "encryptid encryptKey"},
    {"file_status_monitor", "fileid ttl"},
    {"policy_agents", "id name iscluster host fdn createtime modifytime capabilities"},
    {"policy_cloudaccounts", "id name type uri region seckeyid seckey createtime modifytime"},
    {"policy_policies", "id name description createtime modifytime version rules masterid status"},
    {"policy_runhistory",
     "id instance cloudtierid starttime endtime lastupdatedtime status errordetails triggersource stopsource "
     "filesmigrated datasize filesdeleted datasizedeleted estimatedspace estimateforrecall policyid"},
    {"policy_runinfo_latest",
     "id instance cloudtierid starttime endtime lastupdatedtime status errordetails triggersource stopsource "
     "filesmigrated datasize filesdeleted datasizedeleted estimatedspace estimateforrecall policyid"},
    {"policy_tiers",
     "id agentid primaryvolume secondaryvolume cloudaccountid bucketname region encryption active policyid isrecall "
     "schedule nextrun nextstoprun shadowvolume epoch createtime modifytime"},
    {"policy_tiers_view",
     "id agentname primaryvolume secondaryvolume shadowvolume cloudaccountname bucketname region encryption active "
     "policyname isrecall schedule nextrun nextstoprun createtime modifytime"},
};

// Every foreign key: table, column, referenced table and column, delete rule.
const std::vector<std::string> kForeignKeys = {
    "core_chunk_journal objectid core_object_journal objectid CASCADE",
    "core_file_journal chunkid core_chunk_journal chunkid RESTRICT",
    "core_metadata_journal source policy_tiers id RESTRICT",
    "core_object_journal source policy_tiers id RESTRICT",
    "core_object_journal target policy_cloudaccounts id RESTRICT",
    "policy_runhistory cloudtierid policy_tiers id RESTRICT",
    "policy_runhistory policyid policy_policies id RESTRICT",
    "policy_tiers agentid policy_agents id RESTRICT",
    "policy_tiers cloudaccountid policy_cloudaccounts id RESTRICT",
    "policy_tiers policyid policy_policies id RESTRICT",
};

// The indexes other than the primary keys: table, index, unique (0) or not
// (1), columns. Those named after a column alone are the ones the server
// adds for a foreign key that no declared index serves.
const std::vector<std::string> kIndexes = {
    "core_chunk_journal objectid 0 objectid",
    "core_file_journal ic_file 1 chunkid",
    "core_file_journal if_file 1 fileid",
    "core_metadata_journal source 1 source",
    "core_object_journal ib_object 1 bucket",
    "core_object_journal ie_object 1 enckey",
    "core_object_journal ih_object 1 hash",
    "core_object_journal it_object 1 target",
    "core_object_journal iu_object 1 usecount",
    "core_object_journal source 1 source",
    "file_status_monitor fileid 0 fileid",
    "policy_agents uc_agent 0 name",
    "policy_cloudaccounts uc_name 0 name",
    "policy_runhistory ic_cloudtierid 1 cloudtierid",
    "policy_runhistory policyid 1 policyid",
    "policy_tiers cloudaccountid 1 cloudaccountid",
    "policy_tiers policyid 1 policyid",
    "policy_tiers uc_src_pri 0 agentid,primaryvolume",
};

// One or more rows for each table, with parents ahead of children because the foreign keys are
// checked on insert. Table names are unqualified, so it must be run with a database given. The
// tests rely on its numbers: two policies, three runs over two tiers, and three file rows for one
// file. REPEAT builds hashes of 64 characters.
const char* kFill = R"(
INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey)
  VALUES (1, 'acct', 's3', 'uri', 'eu', 'kid', 'k');
INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent', 0, 'h', 'f');
INSERT INTO policy_policies (id, name, version, rules, masterid, status)
  VALUES (1, 'p', 1, 'r', 0, 1), (2, 'gone', 1, 'r', 0, 3);
INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region,
  policyid, nextrun)
  VALUES (7, 'a1', 'v1', 's1', 1, 'b', 'eu', 1, NOW()), (8, 'a1', 'v2', 's2', 1, 'b', 'eu', 1, NOW());
INSERT INTO policy_runhistory (id, cloudtierid, starttime, lastupdatedtime, datasize, policyid)
  VALUES (1, 7, NOW(), NOW(), 0, 1), (2, 8, NOW(), NOW(), 0, 1), (3, 7, NOW(), NOW(), 0, 1);
INSERT INTO core_object_journal (objectid, source, target, bucket, hash)
  VALUES ('o1', 7, 1, 'b', REPEAT('a', 64)), ('o2', 7, 1, 'b', REPEAT('b', 64)), ('o3', 7, 1, 'b', REPEAT('c', 64));
INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1'), ('c2', 'o2'), ('c3', 'o3');
INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f1', 'c1', 0), ('f1', 'c2', 1), ('f1', 'c3', 2);
INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata)
  VALUES ('f1', 7, 'root', 'file', 1, '{}');
INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (1, 'key');
INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (1, 'key');
INSERT INTO encrypt_policy (encryptPol) VALUES ('pol');
INSERT INTO file_status_monitor (fileid, ttl) VALUES ('f1', NOW());
)";

// An earlier schema, as the upgrades describe it: agents without
// `capabilities`; policies without `masterid` and `status` but with a
// unique name `u_policy_name`; tiers without `isrecall`; a run history
// without `estimatedspace`, `estimateforrecall` and `policyid` and a
// narrower `errordetails`; objects with an unsigned `usecount`; a file
// journal with `offset` and a key that deletes file rows with their chunk.
const char* kOlderSchema = R"(
CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL,
  type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL,
  seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL,
  createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name));
CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT,
  host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL,
  createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name));
CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL,
  description VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL,
  PRIMARY KEY (id), CONSTRAINT u_policy_name UNIQUE (name));
CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL,
  primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL,
  cloudaccountid INT UNSIGNED NOT NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL,
  encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0,
  policyid INT UNSIGNED NOT NULL, schedule VARCHAR(256), nextrun DATETIME NOT NULL, nextstoprun DATETIME,
  shadowvolume VARCHAR(256), epoch VARCHAR(256),
  createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume),
  FOREIGN KEY (agentid) REFERENCES policy_agents(id),
  FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id),
  FOREIGN KEY (policyid) REFERENCES policy_policies(id));
CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED,
  cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime DATETIME,
  lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), errordetails VARCHAR(100),
  triggersource VARCHAR(32), stopsource VARCHAR(32), filesmigrated BIGINT UNSIGNED,
  datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED,
  PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), INDEX ic_cloudtierid (cloudtierid));
CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL,
  target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL,
  enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT UNSIGNED,
  FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id),
  PRIMARY KEY (objectid), INDEX ih_object (hash), INDEX it_object (target), INDEX ib_object (bucket),
  INDEX ie_object (enckey), INDEX iu_object (usecount));
CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL,
  time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid),
  FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, UNIQUE (objectid));
CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL,
  `offset` INT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT `old cascade-key` FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid) ON DELETE CASCADE,
  INDEX ic_file (chunkid), INDEX if_file (fileid));
INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey)
  VALUES (1, 'acct', 's3', 'uri', 'eu', 'kid', 'k');
INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent', 0, 'h', 'f');
INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'p', 1, 'r'), (2, 'q', 1, 'r');
INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region,
  policyid, nextrun) VALUES (7, 'a1', 'v1', 's1', 1, 'b', 'eu', 1, NOW());
INSERT INTO policy_runhistory (id, cloudtierid, starttime, lastupdatedtime, datasize, errordetails)
  VALUES (1, 7, NOW(), NOW(), 0, 'old');
INSERT INTO core_object_journal (objectid, source, target, bucket, hash, usecount)
  VALUES ('o1', 7, 1, 'b', REPEAT('a', 64), 4);
INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1');
INSERT INTO core_file_journal (fileid, chunkid, `offset`) VALUES ('f1', 'c1', 42);
)";

// Works on the database from two sides. The store connects as its own user with the credentials
// the seams hand out, while the root client prepares older schemas, adds rows and reads the
// catalogue. What a test expects is therefore checked without going through the code under test.
class JournalsMariaDbTest : public ::testing::Test {
 protected:
  // The order matters: the databases are dropped and the seams set before a test body can call
  // Start.
  void SetUp() override {
    auto env = MariaDbTestEnv::Load();
    // TearDown runs after a skip too, and then finds env_ as it was constructed.
    if (!env) GTEST_SKIP() << "no test MariaDB";
    env_ = *env;
    // Clears what an earlier run left behind. VYRCore is dropped here and not in TearDown, so the
    // last test's database stays on the server.
    Root("DROP DATABASE IF EXISTS VYRCore; DROP DATABASE IF EXISTS VYRNeighbour");
    // Starts from the defaults and replaces three answers: the credentials, the secure info and
    // the connection parameters. The other seams keep their real behaviour.
    Seams seams = DefaultSeams();
    // Captures the fixture, so this seam must not be called once the fixture is gone. TearDown
    // puts the defaults back for that reason.
    seams.GetDBCreds = [this]() -> Result<crypt::DBCreds> {
      return crypt::DBCreds{env_.Address(), MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword};
    };
    seams.GetDBSecureInfo = []() -> Result<crypt::DBSecureInfo> { return crypt::DBSecureInfo{"no", "", "", ""}; };
    seams.GetDBConnParam = []() -> Result<std::string> { return std::string(); };
    SetSeamsForTesting(seams);
  }
  void TearDown() override {
    SetSeamsForTesting(DefaultSeams());
    // Revoking a grant that does not exist is an error on the server, and Root would report it as
    // a test failure. The revoke is needed because rights on a database outlive the database
    // itself.
    if (granted_) {
      Root(std::string("REVOKE ALL ON VYRNeighbour.* FROM '") + MariaDbTestEnv::kCoreUser + "'@'127.0.0.1'");
    }
    // An empty dir means SetUp skipped the test, and there is no server to talk to.
    if (!env_.dir.empty()) Root("DROP DATABASE IF EXISTS VYRNeighbour");
  }

  // Runs `sql` as root over the server's socket (the client is given 60 s);
  // its output, rows as lines of tab-separated columns.
  base::CommandResult RootRun(const std::string& sql, const std::string& database = "") {
    // The client accepts --no-defaults only as its first option; it keeps option files on the
    // machine from changing the run. -N leaves out the column names and -B separates columns by
    // tabs, which the expected strings count on.
    std::vector<std::string> argv = {"mariadb", "--no-defaults", "--protocol=socket", "-S", env_.socket,
                                     "-u",      "root",          "-N",                "-B", "-e",
                                     sql};
    // The database name is the one argument without an option. With it, scripts such as kFill can
    // use bare table names.
    if (!database.empty()) argv.push_back(database);
    return base::SystemCommandRunner().Run(argv, std::chrono::milliseconds(60000));
  }
  std::string Root(const std::string& sql, const std::string& database = "") {
    const auto result = RootRun(sql, database);
    // Records the failure and goes on, so the caller may get partial or empty output. A statement
    // that is expected to fail goes through RootRun instead.
    EXPECT_TRUE(result.Succeeded()) << sql << "\n" << result.stderr_text;
    return result.stdout_text;
  }
  // Turns each output line into one string with blanks for tabs, so the expected lists can be
  // written as plain words. A value that holds a blank can't be told from two columns. No output
  // gives an empty list.
  std::vector<std::string> RootLines(const std::string& sql) {
    std::vector<std::string> out;
    std::istringstream in(Root(sql));
    for (std::string line; std::getline(in, line);) {
      for (char& c : line) {
        if (c == '\t') c = ' ';
      }
      out.push_back(line);
    }
    return out;
  }

  // One start and shutdown of the store, as the telemetry tool makes them.
  error Start() {
    // A fresh instance makes every start depend on the database alone, as in a new process, and
    // not on slots or handles of the start before.
    ResetInstanceForTesting();
    return Instance().Init();
  }
  void Stop() { Instance().Fini(); }
  error StartAndStop() {
    error err = Start();
    // After a failed Init there is no Fini. The next Start resets the instance anyway.
    if (err == nullptr) Stop();
    return err;
  }

  // Reads the columns of tables and views alike, one row per table, joined in their declared
  // order.
  std::map<std::string, std::string> Columns() {
    std::map<std::string, std::string> out;
    for (const std::string& line :
         RootLines("SELECT TABLE_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION SEPARATOR ' ') "
                   "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'VYRCore' GROUP BY TABLE_NAME")) {
      // The first blank ends the table name and the rest is the column list: "encrypt_policy
      // encryptPol createtime" becomes the key "encrypt_policy" and the value "encryptPol
      // createtime".
      const auto blank = line.find(' ');
      out[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return out;
  }
  // KEY_COLUMN_USAGE also lists primary and unique keys. The inner join drops them, because only
  // foreign keys have a referential row. The sort matches the order of kForeignKeys, which matters
  // when whole lists are compared.
  std::vector<std::string> ForeignKeys() {
    return RootLines(
        "SELECT k.TABLE_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, r.DELETE_RULE "
        "FROM information_schema.KEY_COLUMN_USAGE k JOIN information_schema.REFERENTIAL_CONSTRAINTS r "
        "ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
        "WHERE k.TABLE_SCHEMA = 'VYRCore' ORDER BY 1, 2, 3");
  }
  // Leaves out the primary keys and gives one line per index. The columns are joined by commas in
  // index order, so the two-column index of the tiers reads "agentid,primaryvolume". The order of
  // the lines is that of kIndexes.
  std::vector<std::string> Indexes() {
    return RootLines(
        "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) "
        "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = 'VYRCore' AND INDEX_NAME <> 'PRIMARY' "
        "GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE ORDER BY 1, 2");
  }
  // SHOW CREATE of every table and view.
  std::string Schema() {
    std::string out;
    // kColumns serves as the list of names here, so a table missing from it is not compared. SHOW
    // CREATE TABLE works on views as well.
    for (const auto& [table, columns] : kColumns) out += Root("SHOW CREATE TABLE VYRCore." + table) + "\n";
    return out;
  }
  // The InnoDB table ids: a table the server rebuilt gets a new one.
  std::string TableIds() {
    // InnoDB names a table "database/table", so the pattern picks the tables of this database
    // alone.
    return Root("SELECT NAME, TABLE_ID FROM information_schema.INNODB_SYS_TABLES WHERE NAME LIKE 'VYRCore/%' "
                "ORDER BY NAME");
  }
  // Counts the keys from the run history to the policies whatever their names are. A start that
  // added the key again would give "2\n" here.
  std::string RunHistoryPolicyKeys() {
    return Root("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = 'VYRCore' "
                "AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' "
                "AND REFERENCED_TABLE_NAME = 'policy_policies'");
  }

  // Keeps its constructed value when the test is skipped; TearDown tells that by the empty dir.
  MariaDbTestEnv env_;
  // Set once the neighbour test has given the store's user its extra rights.
  bool granted_ = false;
};

TEST_F(JournalsMariaDbTest, FirstStartMakesTheTablesColumnsKeysAndViews) {
  // The store stays running until Stop below, because the prepared statements can be seen only
  // between the two calls.
  ASSERT_EQ(Start(), nullptr);
  EXPECT_EQ(Columns(), kColumns);
  // Columns() doesn't tell a view from a table, so the two views are checked by kind here.
  EXPECT_EQ(RootLines("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'VYRCore' ORDER BY 1"),
            (std::vector<std::string>{"policy_runinfo_latest", "policy_tiers_view"}));
  // The whole list is compared, so a key too many fails the test just as a missing one does. The
  // same goes for the indexes.
  EXPECT_EQ(ForeignKeys(), kForeignKeys);
  EXPECT_EQ(Indexes(), kIndexes);
  EXPECT_EQ(RunHistoryPolicyKeys(), "1\n");
  // A few types the upgrades care about.
  EXPECT_EQ(RootLines("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT "
                      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'VYRCore' AND "
                      "(TABLE_NAME, COLUMN_NAME) IN (('policy_agents', 'capabilities'), "
                      "('core_object_journal', 'usecount'), ('policy_runhistory', 'policyid'), "
                      "('policy_runhistory', 'errordetails'), ('policy_policies', 'masterid'), "
                      "('policy_tiers', 'isrecall')) ORDER BY 1, 2"),
            (std::vector<std::string>{
                "core_object_journal usecount int(11) YES NULL",
                "policy_agents capabilities varchar(512) NO ''",
                "policy_policies masterid int(10) unsigned YES NULL",
                "policy_runhistory errordetails varchar(200) YES NULL",
                "policy_runhistory policyid int(10) unsigned YES NULL",
                "policy_tiers isrecall tinyint(3) unsigned NO 0",
            }));
  // Every statement prepared.
  for (std::size_t i = 0; i < kPreparedCount; ++i) {
    // Goes through every id, so a statement that no set-up prepares is caught and named in the
    // message.
    EXPECT_NE((*Instance().journals)[static_cast<Prepared>(i)], nullptr) << PreparedStatements()[i].name;
  }
  Stop();
  for (std::size_t i = 0; i < kPreparedCount; ++i) {
    // The journals object outlives Fini. An empty slot shows that the clean-ups covered this id,
    // so an id missing from a fini list fails here.
    EXPECT_EQ((*Instance().journals)[static_cast<Prepared>(i)], nullptr);
  }
}

// The upgrades run at every start, so on a schema that is up to date they must leave text, tables
// and rows as they were.
TEST_F(JournalsMariaDbTest, SecondAndThirdStartsChangeNothing) {
  ASSERT_EQ(StartAndStop(), nullptr);
  // Filled before the snapshots are taken: SHOW CREATE TABLE prints the next AUTO_INCREMENT value,
  // which the inserts move.
  Root(kFill, "VYRCore");
  const std::string schema = Schema();
  const std::string ids = TableIds();
  // Counts starts from one; the first was the one above that made the tables.
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(StartAndStop(), nullptr);
    EXPECT_EQ(Schema(), schema);
    // Catches what the schema text can't show: a key that is dropped and made again reads the
    // same, but a table copied for it has a new id.
    EXPECT_EQ(TableIds(), ids) << "a start rebuilt a table";
    EXPECT_EQ(RunHistoryPolicyKeys(), "1\n");
  }
  // The three file rows of kFill are still there after three starts.
  EXPECT_EQ(Root("SELECT COUNT(*) FROM VYRCore.core_file_journal"), "3\n");
}

TEST_F(JournalsMariaDbTest, OlderSchemaIsUpgradedWithItsRowsKept) {
  // Made by hand, so that Init meets a database and tables that already exist and its create steps
  // have nothing to make.
  Root("CREATE DATABASE VYRCore");
  Root(kOlderSchema, "VYRCore");
  ASSERT_EQ(StartAndStop(), nullptr);

  // The added columns come last.
  auto columns = kColumns;
  // An upgraded tiers table has isrecall at its end, where a fresh one has it after policyid. The
  // other upgraded tables need no change here, because their new columns come last in a fresh
  // schema too.
  columns["policy_tiers"] =
      "id agentid primaryvolume secondaryvolume cloudaccountid bucketname region encryption active policyid "
      "schedule nextrun nextstoprun shadowvolume epoch createtime modifytime isrecall";
  EXPECT_EQ(Columns(), columns);
  // Compared with the same list as a fresh start, so the replaced file key must restrict deletes
  // and the run history must have gained its key to the policies.
  EXPECT_EQ(ForeignKeys(), kForeignKeys) << "the cascading file key is replaced by a plain one";
  // The older schema had a unique index on the policy name, which kIndexes doesn't list.
  EXPECT_EQ(Indexes(), kIndexes) << "u_policy_name is gone";
  EXPECT_EQ(RunHistoryPolicyKeys(), "1\n");
  // The existing agent gets an empty text and not NULL, so its line ends right after the tab.
  EXPECT_EQ(Root("SELECT id, capabilities FROM VYRCore.policy_agents"), "a1\t\n");
  // Existing policies get master id 0 and status 1, though a fresh masterid column has NULL as its
  // default.
  EXPECT_EQ(Root("SELECT id, masterid, status FROM VYRCore.policy_policies ORDER BY id"), "1\t0\t1\n2\t0\t1\n");
  EXPECT_EQ(Root("SELECT id, isrecall FROM VYRCore.policy_tiers"), "7\t0\n");
  // Old runs get 0 for both estimates but no policy. A foreign key accepts NULL, so it can be
  // added while such rows exist.
  EXPECT_EQ(Root("SELECT id, errordetails, estimatedspace, estimateforrecall, policyid FROM "
                 "VYRCore.policy_runhistory"),
            "1\told\t0\t0\tNULL\n");
  // The value 4 survives the change of the column from unsigned to signed.
  EXPECT_EQ(Root("SELECT objectid, usecount FROM VYRCore.core_object_journal"), "o1\t4\n");
  // The 42 stored under `offset` is read back as chunkoffset, so the column was renamed and not
  // made anew.
  EXPECT_EQ(Root("SELECT fileid, chunkid, chunkoffset FROM VYRCore.core_file_journal"), "f1\tc1\t42\n");
  // The file rows no longer go with their chunk: the chunk's object cannot
  // be deleted while a file row holds the chunk.
  EXPECT_FALSE(RootRun("DELETE FROM VYRCore.core_object_journal WHERE objectid = 'o1'").Succeeded());
  // The refused delete has taken no file row with it.
  EXPECT_EQ(Root("SELECT COUNT(*) FROM VYRCore.core_file_journal"), "1\n");

  // The next start finds nothing more to change.
  const std::string schema = Schema();
  // Taken after the upgrade: this start finds the run history's key and no cascading file key, so
  // neither may be rebuilt.
  const std::string ids = TableIds();
  ASSERT_EQ(StartAndStop(), nullptr);
  EXPECT_EQ(Schema(), schema);
  EXPECT_EQ(TableIds(), ids);
}

TEST_F(JournalsMariaDbTest, CascadingFileKeyThatCannotBeReplacedStaysInPlace) {
  // A file row whose chunk is gone: the plain key cannot be put back, so
  // the old one must not be dropped either.
  Root("CREATE DATABASE VYRCore");
  Root(kOlderSchema, "VYRCore");
  // The switch lasts for one client session, so it has to be in the same call as the insert. It
  // lets in a row for chunk 'gone', which no chunk row matches.
  Root("SET FOREIGN_KEY_CHECKS = 0; INSERT INTO core_file_journal (fileid, chunkid, `offset`) VALUES ('f2', 'gone', 0)",
       "VYRCore");
  const error err = StartAndStop();
  // The replacement step must stop the start. Had its failure been passed over, the old key would
  // have gone unnoticed.
  ASSERT_NE(err, nullptr);
  // 1452 is the server's code for a child row without a parent. Getting it, and not a syntax
  // error, also shows that the key's name, with its blank and hyphen, was quoted properly.
  EXPECT_NE(ErrorText(err).find("1452"), std::string::npos) << ErrorText(err);
  // Both the name and the CASCADE rule are the old ones, so the drop was not carried out apart
  // from the failed put-back.
  EXPECT_EQ(Root("SELECT CONSTRAINT_NAME, DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS "
                 "WHERE CONSTRAINT_SCHEMA = 'VYRCore' AND TABLE_NAME = 'core_file_journal'"),
            "old cascade-key\tCASCADE\n");
  // The good row and the orphan are both kept; the store does not delete data to make the key fit.
  EXPECT_EQ(Root("SELECT COUNT(*) FROM VYRCore.core_file_journal"), "2\n");
}

TEST_F(JournalsMariaDbTest, NeighbourDatabaseWithAnOldFileJournalIsIgnored) {
  // Another database on the server whose file journal still has the old
  // cascading key, under the very name the store's own key gets; the
  // store's user has rights there too, so INFORMATION_SCHEMA shows it the
  // neighbour's keys (it shows a user only the tables it has rights on).
  Root("CREATE DATABASE VYRNeighbour");
  Root(std::string("GRANT ALL ON VYRNeighbour.* TO '") + MariaDbTestEnv::kCoreUser + "'@'127.0.0.1'");
  // Set before anything below can end the test early, so TearDown takes the rights back in that
  // case too.
  granted_ = true;
  // Just enough of the two tables to carry the key; the store has no business with the other
  // columns here.
  Root("CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, PRIMARY KEY (chunkid)); "
       "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, "
       "CONSTRAINT core_file_journal_ibfk_1 FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid) "
       "ON DELETE CASCADE)",
       "VYRNeighbour");
  // This start makes the store's own tables. The test proper is the second start, when both
  // databases have a file journal and a key to its chunks.
  ASSERT_EQ(StartAndStop(), nullptr);
  Root(kFill, "VYRCore");
  const std::string ids = TableIds();
  const std::string schema = Schema();
  ASSERT_EQ(StartAndStop(), nullptr);
  // A lookup that did not limit itself to the store's database would find the neighbour's key on
  // this start and replace the store's own, giving the table a new id.
  EXPECT_EQ(TableIds(), ids) << "the store's file journal was rebuilt";
  EXPECT_EQ(Schema(), schema);
  // The neighbour keeps its cascading key after two starts of the store.
  EXPECT_EQ(Root("SELECT CONSTRAINT_NAME, DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS "
                 "WHERE CONSTRAINT_SCHEMA = 'VYRNeighbour'"),
            "core_file_journal_ibfk_1\tCASCADE\n");
}

TEST_F(JournalsMariaDbTest, Counts) {
  // Not followed by Stop at once, because the counts need the open pool.
  ASSERT_EQ(Start(), nullptr);
  const SqlDB& store = Instance();
  auto policies = GetPolicyCount(store);
  auto runs = GetCountInRHist(store);
  auto files = GetCountFromFileJournal(store);
  // The errors are checked apart from the values: a failed count also reads 0, so the 0 of an
  // empty table proves nothing by itself.
  EXPECT_EQ(policies.err, nullptr);
  EXPECT_EQ(runs.err, nullptr);
  EXPECT_EQ(files.err, nullptr);
  EXPECT_EQ(policies.value, 0);
  EXPECT_EQ(runs.value, 0);
  EXPECT_EQ(files.value, 0u);

  // Two policies, one of them soft-deleted; three runs; one file of three
  // chunks.
  Root(kFill, "VYRCore");
  // The soft-deleted policy is counted too, so the answer is 2 and not 1.
  EXPECT_EQ(GetPolicyCount(store).value, 2);
  EXPECT_EQ(GetCountInRHist(store).value, 3);
  // One file gives 3, because the journal holds a row for each chunk of a file.
  EXPECT_EQ(GetCountFromFileJournal(store).value, 3u);

  // A table that is gone: 0 and the server's error.
  Root("DROP VIEW VYRCore.policy_runinfo_latest; DROP TABLE VYRCore.policy_runhistory");
  // The pool is still open, so the error comes from the server and not from the check for a closed
  // handle.
  auto gone = GetCountInRHist(store);
  ASSERT_NE(gone.err, nullptr);
  // The server's message names the missing table, which shows that the count passes the error on
  // without replacing it.
  EXPECT_NE(ErrorText(gone.err).find("policy_runhistory"), std::string::npos) << ErrorText(gone.err);
  EXPECT_EQ(gone.value, 0);
  Stop();
}

TEST_F(JournalsMariaDbTest, LatestRunViewHoldsEachTiersHighestRun) {
  // The views live in the database, so they can be read after the store has shut down.
  ASSERT_EQ(StartAndStop(), nullptr);
  Root(kFill, "VYRCore");  // runs 1 and 3 of tier 7, run 2 of tier 8
  // Runs 1 and 3 of tier 7 come from one INSERT and share the same NOW(), so the start time can't
  // decide between them. The view has to pick 3 by its higher id.
  EXPECT_EQ(Root("SELECT cloudtierid, id, policyid FROM VYRCore.policy_runinfo_latest ORDER BY cloudtierid"),
            "7\t3\t1\n8\t2\t1\n");
  // The tiers view joins each tier with its agent, account and policy.
  EXPECT_EQ(Root("SELECT id, agentname, cloudaccountname, policyname, region FROM VYRCore.policy_tiers_view "
                 "ORDER BY id"),
            "7\tagent\tacct\tp\teu\n8\tagent\tacct\tp\teu\n");
}

}  // namespace
}  // namespace vyr::vtssql
