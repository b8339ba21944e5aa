// The journals' set-ups, clean-ups and counts on the recording fake: the
// statements each dialect sends, in order, on a first and a second start;
// every set-up statement failing (the error, the log entries, what still
// runs); the clean-ups' order; the counts.
//
// The expected statement lists are written out here by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "microservices/common/db/sql_fake.h"
#include "microservices/common/db/vtssql/journals.h"
#include "microservices/common/db/vtssql/vtssql.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::vtssql {
namespace {


// ---- SQL Server, first start: every statement of the ten set-ups ----

const std::vector<std::string> kEngineMSSQL = {
    // cloud accounts
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_cloudaccounts' AND xtype='U') BEGIN CREATE TABLE "
    "policy_cloudaccounts (id INT IDENTITY(1,1) NOT NULL, name NVARCHAR(64) NOT NULL, type NVARCHAR(32) NOT NULL, "
    "uri NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) "
    "NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)) END",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='cloudaccounts_modifytime_trigger') BEGIN DROP TRIGGER "
    "cloudaccounts_modifytime_trigger END",
    "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS UPDATE t set "
    "modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on t.id = i.id",
    "DELETE FROM policy_cloudaccounts WHERE id = ?",
    // agents
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_agents' AND xtype='U') BEGIN CREATE TABLE "
    "policy_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT, host NVARCHAR(512) NOT "
    "NULL, fdn NVARCHAR(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL "
    "DEFAULT GETDATE(), capabilities VARCHAR(512) NOT NULL DEFAULT '', PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE "
    "(name)) END",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_agents' AND COLUMN_NAME = "
    "'capabilities') BEGIN ALTER TABLE policy_agents ADD capabilities NVARCHAR(512) DEFAULT '' NOT NULL END",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='agents_modifytime_trigger') BEGIN DROP TRIGGER "
    "agents_modifytime_trigger END",
    "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS UPDATE t set modifytime=GETDATE() "
    "FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id",
    "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)",
    "DELETE FROM policy_agents WHERE id = ?",
    // policies
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_policies' AND xtype='U') BEGIN CREATE TABLE "
    "policy_policies (id INT IDENTITY(1,1) NOT NULL, name NVARCHAR(64) NOT NULL, description NVARCHAR(512), "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), version SMALLINT "
    "NOT NULL, rules NVARCHAR(3996) NOT NULL, masterid int, status tinyint, PRIMARY KEY (id)) END",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_policies' AND COLUMN_NAME = "
    "'masterid') BEGIN ALTER TABLE policy_policies ADD masterid int NOT NULL DEFAULT 0, status TINYINT NOT NULL "
    "DEFAULT 1 END IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE TABLE_NAME = "
    "'policy_policies' AND CONSTRAINT_TYPE = 'UNIQUE') BEGIN ALTER TABLE policy_policies DROP CONSTRAINT "
    "u_policy_name END",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='policies_modifytime_trigger') BEGIN DROP TRIGGER "
    "policies_modifytime_trigger END",
    "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS UPDATE t set "
    "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id",
    "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?); "
    "select SCOPE_IDENTITY()",
    "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?)",
    "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?",
    // tiers
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_tiers' AND xtype='U') BEGIN CREATE TABLE "
    "policy_tiers (id INT IDENTITY(1,1) NOT NULL, agentid VARCHAR(36) NOT NULL, primaryvolume NVARCHAR(16) NOT NULL, "
    "secondaryvolume NVARCHAR(16) NOT NULL, cloudaccountid INT NOT NULL, bucketname NVARCHAR(64) NOT NULL, region "
    "NVARCHAR(64) NOT NULL, encryption TINYINT NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT "
    "NOT NULL, isrecall TINYINT NOT NULL DEFAULT 0, schedule VARCHAR(256), nextrun DATETIME NOT NULL, nextstoprun "
    "DATETIME, shadowvolume NVARCHAR(256), epoch VARCHAR(256), createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, "
    "primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES "
    "policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)) END",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' AND COLUMN_NAME = "
    "'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='policytier_modifytime_trigger') BEGIN DROP TRIGGER "
    "policytier_modifytime_trigger END",
    "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS UPDATE t set modifytime=GETDATE() "
    "FROM policy_tiers AS t INNER JOIN INSERTED AS i on t.id = i.id",
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') BEGIN DROP VIEW policy_tiers_view END",
    "CREATE VIEW policy_tiers_view AS SELECT policy_tiers.id, policy_agents.name AS agentname, "
    "policy_tiers.primaryvolume, policy_tiers.secondaryvolume, policy_tiers.shadowvolume, policy_cloudaccounts.name "
    "AS cloudaccountname, policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, "
    "policy_tiers.active, policy_policies.name AS policyname, policy_tiers.isrecall, policy_tiers.schedule, "
    "policy_tiers.nextrun, policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime FROM "
    "policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id INNER JOIN "
    "policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id INNER JOIN policy_policies ON "
    "policy_tiers.policyid = policy_policies.id",
    "DELETE FROM policy_tiers WHERE id = ?",
    // run history
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_runhistory' AND xtype='U') BEGIN CREATE TABLE "
    "policy_runhistory (id BIGINT IDENTITY(1,1) NOT NULL, instance INT, cloudtierid INT NOT NULL, starttime "
    "DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32), errordetails "
    "NVARCHAR(200), triggersource NVARCHAR(32), stopsource NVARCHAR(32), filesmigrated BIGINT, datasize BIGINT NOT "
    "NULL, filesdeleted BIGINT, datasizedeleted BIGINT, estimatedspace BIGINT, estimateforrecall TINYINT, policyid "
    "INT, PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY (policyid) "
    "REFERENCES policy_policies(id)) END",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME "
    "= 'estimatedspace') BEGIN ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, "
    "estimateforrecall TINYINT DEFAULT 0 END IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE "
    "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid') BEGIN ALTER TABLE policy_runhistory ADD "
    "policyid int foreign key references policy_policies(id) END IF EXISTS (SELECT * FROM "
    "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'errordetails') BEGIN "
    "ALTER TABLE policy_runhistory ALTER COLUMN errordetails nvarchar(200) END",
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') BEGIN DROP VIEW policy_runinfo_latest "
    "END",
    "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, starttime, endtime, "
    "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted, estimatedspace, estimateforrecall from policy_runhistory order by ROW_NUMBER() "
    "OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)",
    "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
    "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?); select SCOPE_IDENTITY()",
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall FROM "
    "policy_runhistory WHERE id = ? ",
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = "
    "? AND status = 'running'",
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = "
    "? AND status = 'stopped'",
    "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ",
    // encrypt
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') BEGIN CREATE TABLE "
    "core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) "
    "END",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN CREATE TABLE "
    "encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) END",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN CREATE TABLE "
    "encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()) END",
    "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)",
    "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?",
    "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?",
    "INSERT INTO encrypt_policy (encryptPol) VALUES (?)",
    "UPDATE TOP(1) encrypt_policy set encryptPol=?",
    "SELECT encryptPol FROM encrypt_policy ",
};

// These are the statements of the last four set-ups, in the order they are sent, following on from
// the list above. Other tests pick entries by position, so kCoreMSSQL[14] is the rename of
// `offset` and kCoreMSSQL[19] the read of a file's time. An entry put in or taken out shifts every
// later position, and the builder, failure and clean-up tests must then be renumbered with it.
const std::vector<std::string> kCoreMSSQL = {
    // objects
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_object_journal' AND xtype='U') BEGIN CREATE TABLE "
    "core_object_journal (objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, bucket "
    "NVARCHAR(64) NOT NULL, size INT, hash CHAR(64) NOT NULL, enckey BIGINT, time DATETIME NOT NULL DEFAULT "
    "GETDATE(), usecount INT, FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES "
    "policy_cloudaccounts(id), PRIMARY KEY (objectid)) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='iu_object') BEGIN CREATE INDEX iu_object ON "
    "core_object_journal (usecount) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ih_object') BEGIN CREATE INDEX ih_object ON "
    "core_object_journal (hash) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='it_object') BEGIN CREATE INDEX it_object ON "
    "core_object_journal (target) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ib_object') BEGIN CREATE INDEX ib_object ON "
    "core_object_journal (bucket) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ie_object') BEGIN CREATE INDEX ie_object ON "
    "core_object_journal (enckey) END",
    "SELECT target,bucket FROM core_object_journal WHERE objectid = ?",
    // chunks
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') BEGIN CREATE TABLE "
    "core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time DATETIME NOT NULL "
    "DEFAULT GETDATE(), PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON "
    "DELETE CASCADE, UNIQUE (objectid)) END",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='chunkjournal_time_trigger') BEGIN DROP TRIGGER "
    "chunkjournal_time_trigger END",
    "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS UPDATE t set time=GETDATE() FROM "
    "core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid",
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, core_object_journal.size FROM core_chunk_journal "
    "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?",
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, DATEADD(second, DATEDIFF(second, GETDATE(), "
    "GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), core_object_journal.size FROM core_chunk_journal "
    "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?",
    // files
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') BEGIN CREATE TABLE "
    "core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, time "
    "DATETIME NOT NULL DEFAULT GETDATE(), FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)) END",
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME where ref.DELETE_RULE "
    "='CASCADE' and tab.TABLE_NAME='core_file_journal'",
    "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ic_file') BEGIN CREATE INDEX ic_file ON "
    "core_file_journal (chunkid) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='if_file') BEGIN CREATE INDEX if_file ON "
    "core_file_journal (fileid) END",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN CREATE TABLE "
    "file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL,UNIQUE (fileid)) END",
    "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?",
    "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?",
    // metadata
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN CREATE TABLE "
    "core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT NOT NULL, parentid VARCHAR(36) NOT NULL, name "
    "NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, time DATETIME NOT NULL DEFAULT "
    "GETDATE(), FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) END",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='metajournal_time_trigger') BEGIN DROP TRIGGER "
    "metajournal_time_trigger END",
    "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t set time=GETDATE() "
    "FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = i.fileid",
    "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, ?)",
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?",
    "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?",
    "SELECT name FROM core_metadata_journal WHERE fileid = ?",
};

// ---- MySQL: the statements that differ from SQL Server's order ----

const std::string kRunHistoryKeyCount =
    "SELECT COUNT(*) FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'policyid' AND REFERENCED_TABLE_SCHEMA = DATABASE() AND "
    "REFERENCED_TABLE_NAME = 'policy_policies' AND REFERENCED_COLUMN_NAME = 'id'";
// The three columns are guarded by IF NOT EXISTS, but the foreign key clause has no guard. Sent on
// every start, it would add one more key under a generated name each time. That is why the count
// above is asked first and this form is expected only for a count of 0 or for no row.
const std::string kRunHistoryAlterWithKey =
    "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0 , ADD COLUMN IF NOT "
    "EXISTS estimateforrecall TINYINT DEFAULT 0 , ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned , ADD foreign "
    "KEY (policyid) references policy_policies(id), MODIFY errordetails VARCHAR(200)";
// The same upgrade without the foreign key clause, expected once the count is 1 or more. The
// column clauses can be repeated because of their guards, and MODIFY just sets the same type
// again.
const std::string kRunHistoryAlterWithoutKey =
    "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0 , ADD COLUMN IF NOT "
    "EXISTS estimateforrecall TINYINT DEFAULT 0 , ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned , MODIFY "
    "errordetails VARCHAR(200)";
// Constraint names are unique only within one database, so the MySQL join compares the schema as
// well as the name. Without that, and without the DATABASE() filter, a cascading key of a
// like-named table in another database on the same server could be found and its name used in the
// drop.
const std::string kFileLookupMySQL =
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA and "
    "ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME where ref.DELETE_RULE ='CASCADE' and "
    "tab.TABLE_NAME='core_file_journal' and ref.CONSTRAINT_SCHEMA=DATABASE()";

// The MySQL forms that appear in the failure table (the creates are
// checked for real on MariaDB).
const std::string kCreateAgentsMySQL =
    "CREATE TABLE IF NOT EXISTS policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster "
    "TINYINT, host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "capabilities VARCHAR(512) NOT NULL DEFAULT '', PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name))";
// The create above already has `capabilities`, so this changes only a table that was made without
// it. The guard lets the statement run on each start.
const std::string kAlterAgentsMySQL =
    "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' NOT NULL";
// Adds both columns and drops the old unique index in one statement, with each part guarded. The
// two spaces before `u_policy_name` belong to the expected text, because statements are compared
// character for character.
const std::string kAlterPoliciesMySQL =
    "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD COLUMN IF NOT EXISTS "
    "status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
// MySQL's TINYINT is signed unless told otherwise, hence UNSIGNED here. SQL Server's TINYINT
// already runs from 0 to 255, and its form carries no such word.
const std::string kAlterTiersMySQL =
    "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0";
// This step exists on MySQL only. The builder gives an empty string for SQL Server, and the SQL
// Server list goes straight from creating the object table to its first index.
const std::string kAlterObjectMySQL = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
// CHANGE has no guard, so it fails once the column is already called `chunkoffset`. The failure
// table therefore expects this error to be logged at debug level and the start to go on, which is
// unlike the other file statements.
const std::string kRenameOffsetMySQL = "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
// SQL Server's form ends in `select SCOPE_IDENTITY()` to hand back the id of the new row. MySQL
// reports a generated id with the result of the insert itself, so its text stops after the values.
const std::string kPolicyInsertMySQL =
    "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?)";
// The column is read as it is here, while the SQL Server form turns it into text with convert
// style 121. The two spaces before WHERE are part of the expected text in both dialects.
const std::string kFileTimeMySQL = "SELECT time FROM core_file_journal  WHERE fileid = ?";
// `limit 1` does the work of SQL Server's `TOP(1)`: with no WHERE clause, it keeps the update to a
// single row. The space at the end counts in the comparison.
const std::string kUpdatePolicyMySQL = "UPDATE encrypt_policy set encryptPol=? limit 1 ";
// Gives the chunk's time in UTC by converting from the session's zone. SQL Server has to add the
// distance between GETDATE() and GETUTCDATE() instead: on a server two hours ahead of UTC that is
// -7200 seconds, so 14:00 becomes 12:00. In both dialects the time is the sixth of seven columns,
// with the size after it.
const std::string kChunkUtcMySQL =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, CONVERT_TZ(core_chunk_journal.time, "
    "@@session.time_zone, '+00:00'), core_object_journal.size FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?";

// The first list is taken by value, so appending to it leaves the caller's list as it was.
// kEngineMSSQL can thus still be indexed on its own after being joined.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The whole SQL Server start: 42 statements from the first list and 27 from the second, 69 in all.
// Namespace-scope objects in one source file are initialised from top to bottom, so both lists
// must stay defined above this line, or it would join lists that are not yet built.
const std::vector<std::string> kFirstStartMSSQL = Join(kEngineMSSQL, kCoreMSSQL);

// ---- Helpers ----

db::Rows OneRow(const std::string& value) {
  // Builds a result of one row with one column. The column name is given both on the set and on
  // the row, and the value is held as text. A test for a number therefore passes it as "3", and
  // can pass "three" to get a value that does not convert.
  db::Rows rows;
  rows.columns = {"c"};
  db::Row row;
  row.columns = {"c"};
  row.values = {db::Value(value)};
  rows.rows.push_back(row);
  return rows;
}

// A log line as written to a log file at level trace, without its time.
std::string Line(const std::string& level, const std::string& message) {
  // The quotes are put round every message, whatever it holds, and the closing one is added at the
  // return.
  std::string out = "level=" + level + " msg=\"";
  for (const char c : message) {
    // A line break becomes the two characters backslash and n, so a message ending in a line break
    // still takes one line of the log. "failed, boom\n" comes out as msg="failed, boom\n" with the
    // break spelled out. Many messages expected below end that way and some do not, and the
    // comparison tells them apart.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The ten set-ups in start-up order, stopping at the first failure.
using SetUp = error (SqlDB::*)();
// The order follows the foreign keys. Tiers refer to agents, cloud accounts and policies; the run
// history refers to tiers and policies; objects refer to tiers and cloud accounts; chunks refer to
// objects, files to chunks, and metadata to tiers. A set-up moved ahead of one it depends on would
// create a table whose key points at a table that is not there on a new database.
const std::vector<SetUp> kSetUps = {
    &SqlDB::initCloudAccountJournal, &SqlDB::initAgentsListJournal, &SqlDB::initPolicyJournal,
    &SqlDB::initTiersJournal,        &SqlDB::initRunHistoryJournal, &SqlDB::initEncryptJournal,
    &SqlDB::initObjectJournal,       &SqlDB::initChunkJournal,      &SqlDB::initFileJournal,
    &SqlDB::initMetadataJournal};

// Hands back the failing set-up's error object as it is, so callers can check by pointer that it
// is the very error they injected. Nothing is undone on failure: statements prepared up to then
// stay open until StopJournals is called on the same handle.
error StartJournals(SqlDB& handle) {
  for (const SetUp setup : kSetUps) {
    if (error err = (handle.*setup)()) return err;
  }
  return nullptr;
}

// The clean-ups in shutdown order.
void StopJournals(SqlDB& handle) {
  // The four journals from objects to metadata are closed first, in the order they were set up.
  // The other six then follow in the reverse of their set-up order, from encrypt back to cloud
  // accounts. The clean-up test writes out the resulting order of closes, so moving a call here
  // breaks it.
  handle.finiObjectJournal();
  handle.finiChunkJournal();
  handle.finiFileJournal();
  handle.finiMetadataJournal();
  handle.finiEncryptJournal();
  handle.finiRunHistoryJournal();
  handle.finiCloudTiersJournal();
  handle.finiPolicyJournal();
  handle.finiAgentsListJournal();
  handle.finiCloudAccountJournal();
}

// The fixture gives each test a fresh recording fake and a logger that writes to a temporary file.
// Tests make a handle, script answers or failures on the fake, run the set-ups, and then compare
// the recorded statements and the log lines. Inside the class the name SetUp means this method and
// hides the pointer type of the same name declared above.
class JournalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears whatever logger state an earlier test left in this process, before this test's own
    // file is installed.
    vlog::internal::ResetForTesting();
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    // Level trace lets the debug lines through. Much of the failure table expects debug entries,
    // which a higher level would drop.
    vlog::Logger request{log_, "trace", ""};
    ASSERT_EQ(vlog::VlogInit(request), nullptr);
    sql_ = db::FakeSql::New();
  }
  void TearDown() override {
    // The logger is reset before the file is closed, so that it does not go on holding a stream
    // that no longer exists.
    vlog::internal::ResetForTesting();
    std::fclose(log_);
  }

  // A handle on a fake pool of `dialect`.
  std::unique_ptr<SqlDB> Handle(DatastoreType dialect) {
    auto handle = std::make_unique<SqlDB>();
    handle->dbType = dialect;
    // Any type other than DatastoreMSSQL gets a MySQL pool, the same split that the builder test
    // expects of the statement texts.
    handle->db = sql_->NewDB(dialect == DatastoreMSSQL ? db::Dialect::SQLServer : db::Dialect::MySQL, "VYRCore");
    // Forgets the calls recorded so far, so that Texts() starts with the first statement the test
    // itself causes. The tests script their answers and failures after calling Handle, not before.
    sql_->Clear();
    return handle;
  }

  // The log lines written since the last call, without their time.
  std::vector<std::string> Lines() {
    std::string text;
    // The logger and this reader share one stream. C requires a flush or a change of position
    // between writing and reading, and the flush also gets buffered lines into the file before
    // they are read back.
    std::fflush(log_);
    std::fseek(log_, read_, SEEK_SET);
    char buf[4096];
    // Reads blocks of up to 4096 bytes until none are left. The count is passed to append because
    // the buffer has no terminating zero.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, log_)) > 0;) text.append(buf, n);
    // The next call starts from this offset, so each call hands out only new lines. Calling
    // Lines() and ignoring the result is how tests throw away entries they do not want to compare.
    read_ = std::ftell(log_);
    std::fseek(log_, 0, SEEK_END);  // the logger writes on from the end
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Cuts off everything before "level=", which is where the time stands, since that differs
      // from run to run. A line without that mark is kept whole, so unexpected output shows up as
      // a mismatch and is not lost.
      const auto level = line.find("level=");
      out.push_back(level == std::string::npos ? line : line.substr(level));
    }
    return out;
  }

  // Gives the texts of the closed statements in the order they were closed. A close is recorded
  // with the SQL text it was prepared from, so the text tells which handle it was.
  std::vector<std::string> Closed() const {
    std::vector<std::string> out;
    for (const auto& call : sql_->Calls({"stmt.close"})) out.push_back(call.text);
    return out;
  }

  // The fake that new handles connect to. Tests with several rounds put a new one here for each
  // round, which keeps answers, failures and recordings from leaking into the next. A handle keeps
  // the pool it was made with, so a new fake needs a new handle.
  std::shared_ptr<db::FakeSql> sql_;
  std::FILE* log_ = nullptr;
  // File offset of the first log byte that Lines() has not yet returned. It has type long because
  // that is what ftell gives and fseek takes.
  long read_ = 0;
};

// The text of the injected errors. The expected messages below spell out "boom" by hand, so
// changing it here means changing them too.
const char* kBoom = "boom";

// The one entry that a start without failures writes on SQL Server. It comes when the insert into
// the encrypt journal is prepared, entry 36 of the first list. Failure cases past that point
// therefore expect it as their first line, and cases before it do not.
const std::string kInsertKeyPrepared =
    Line("info", "Prepared statement for inserting into encrypt journal succeeded\n");

// ---- Golden lists ----

TEST_F(JournalsTest, SqlServerFirstAndSecondStartSendTheStatementsInOrder) {
  // No answer is scripted, so the look-up for a cascading file key finds no row. The expected list
  // accordingly goes from that look-up straight to the rename, with no replacement of the key in
  // between.
  auto handle = Handle(DatastoreMSSQL);
  ASSERT_EQ(StartJournals(*handle), nullptr);
  EXPECT_EQ(sql_->Texts(), kFirstStartMSSQL);
  // No statement runs but through the pool: creates and the rest are plain
  // executions, the look-up a one-row query, then the prepares.
  EXPECT_EQ(sql_->Calls({"prepare"}).size(), 27u);
  // With 27 prepares and this one query, the other 41 of the 69 statements are plain executions.
  EXPECT_EQ(sql_->Calls({"queryrow"}).size(), 1u);
  EXPECT_EQ(Lines(), std::vector<std::string>{kInsertKeyPrepared});

  // A second start on the same database: the same statements (the guards
  // are in the statements), triggers and views dropped and made again.
  StopJournals(*handle);
  // Forgets the first start and the closes, so that the comparison below sees the second start
  // alone.
  sql_->Clear();
  ASSERT_EQ(StartJournals(*handle), nullptr);
  EXPECT_EQ(sql_->Texts(), kFirstStartMSSQL);
}

// An earlier cascading key must be swapped for a plain one without leaving the table keyless. With
// XACT_ABORT on, a run-time error in either ALTER rolls back the whole transaction, so the old key
// stays if the new one cannot be added. The setting is turned off again at the end because it
// belongs to the connection.
TEST_F(JournalsTest, SqlServerStartWithAnEarlierCascadingFileKeyReplacesItInOneTransaction) {
  auto handle = Handle(DatastoreMSSQL);
  // The answer is tied to a fragment of the statement, and only the key look-up contains it. The
  // `]` in the name is there to test quoting: within brackets a closing bracket is doubled, so
  // `chunk]1` must appear as `chunk]]1` in the statement.
  sql_->Answer("REFERENTIAL_CONSTRAINTS", OneRow("FK__core_file__chunk]1"));
  ASSERT_EQ(StartJournals(*handle), nullptr);
  const std::string replace =
      "SET XACT_ABORT ON; BEGIN TRANSACTION; ALTER TABLE core_file_journal DROP CONSTRAINT "
      "[FK__core_file__chunk]]1]; ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES "
      "core_chunk_journal (chunkid); COMMIT TRANSACTION; SET XACT_ABORT OFF";
  std::vector<std::string> expected = kFirstStartMSSQL;
  // The replacement belongs directly between the look-up and the rename, so the rename is located
  // and the extra statement goes in ahead of it. The assertion that follows stops the test if the
  // rename's text has changed, before the iterator is used.
  const auto rename = std::find(expected.begin(), expected.end(),
                                "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = "
                                "'chunkoffset', @objtype = 'COLUMN'");
  ASSERT_NE(rename, expected.end());
  expected.insert(rename, replace);
  EXPECT_EQ(sql_->Texts(), expected);
  // The log has the key's name as the look-up gave it, with a single bracket, while the statement
  // has the quoted form.
  EXPECT_EQ(Lines(), (std::vector<std::string>{kInsertKeyPrepared,
                                               Line("debug", "Constraint to drop be dropped FK__core_file__chunk]1\n")}));
}

// The look-up counts the keys from `policyid` to the policies table, and its result selects one of
// two forms of the ALTER. A count of 0 selects the form that adds the key; counts of 1 and 2
// select the form without it, so the test is for any key and not for exactly one.
TEST_F(JournalsTest, MySqlStartRunsTheRunHistoryKeyClauseOnlyWhileThereIsNoKey) {
  // "": the look-up gives no row at all, which counts as no key.
  for (const auto& [keys, upgrade] : {std::pair{"0", kRunHistoryAlterWithKey}, {"1", kRunHistoryAlterWithoutKey},
                                      {"2", kRunHistoryAlterWithoutKey}, {"", kRunHistoryAlterWithKey}}) {
    SCOPED_TRACE(keys);
    sql_ = db::FakeSql::New();
    auto handle = Handle(DatastoreMySQL);
    // For the empty text no answer is scripted at all, which makes the query return no row. This
    // differs from the "0" round, where a row does come back and holds zero.
    if (*keys != '\0') sql_->Answer("KEY_COLUMN_USAGE", OneRow(keys));
    ASSERT_EQ(StartJournals(*handle), nullptr);
    const auto texts = sql_->Texts();
    // The upgrade must come directly after the count, because the count decides its form. Both
    // iterator checks come first, so that the entry after the count is read only if there is one.
    const auto count = std::find(texts.begin(), texts.end(), kRunHistoryKeyCount);
    ASSERT_NE(count, texts.end());
    ASSERT_NE(count + 1, texts.end());
    EXPECT_EQ(*(count + 1), upgrade);
    // Nothing else alters the run history.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("ALTER TABLE policy_runhistory"); }),
              1);
    // The look-up of a cascading file key keeps to the current database.
    EXPECT_NE(std::find(texts.begin(), texts.end(), kFileLookupMySQL), texts.end());
    Lines();
  }
}

// MySQL commits implicitly around each ALTER TABLE, so a transaction could not hold a drop and an
// add together as it does on SQL Server. Both are put in one ALTER instead, which succeeds or
// fails as a whole.
TEST_F(JournalsTest, MySqlCascadingFileKeyIsDroppedAndPutBackInOneStatementUnderAQuotedName) {
  auto handle = Handle(DatastoreMySQL);
  sql_->Answer("KEY_COLUMN_USAGE", OneRow("1"));
  // The name holds a space, a backtick and a dash, so it works only when quoted. Inside backticks
  // a backtick is doubled, which turns old key`-1 into `old key``-1`.
  sql_->Answer("REFERENTIAL_CONSTRAINTS", OneRow("old key`-1"));
  ASSERT_EQ(StartJournals(*handle), nullptr);
  const auto texts = sql_->Texts();
  const auto lookup = std::find(texts.begin(), texts.end(), kFileLookupMySQL);
  ASSERT_NE(lookup, texts.end());
  // Three entries are needed from here on: the look-up itself, the replacement and the rename.
  // Without this check a short list would be read past its end below.
  ASSERT_GE(texts.end() - lookup, 3);
  EXPECT_EQ(*(lookup + 1),
            "ALTER TABLE core_file_journal DROP FOREIGN KEY `old key``-1`, ADD FOREIGN KEY (chunkid) REFERENCES "
            "core_chunk_journal (chunkid)");
  EXPECT_EQ(*(lookup + 2), kRenameOffsetMySQL);
}

// The builders only return text, so this test needs neither a fake pool nor a log and does without
// the fixture.
TEST(JournalBuilders, EachBuilderGivesTheFormOfItsDialect) {
  struct Case {
    const char* name;
    std::string (*build)(DatastoreType);
    std::string mssql;
    std::string mysql;
  };
  // The SQL Server texts are mostly taken from the lists above by position, so a builder and the
  // start are held to the same wording. The two drop forms keep `%s` where the constraint's name
  // goes, and altering the objects has an empty SQL Server text because that dialect has no such
  // step.
  const std::vector<Case> cases = {
      {"create cloud accounts", getCreatePolicyCloudAccountQuery, kEngineMSSQL[0],
       "CREATE TABLE IF NOT EXISTS policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) "
       "NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, seckeyid "
       "VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
       "PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name))"},
      {"create agents", getCreatePolicyAgentQuery, kEngineMSSQL[4], kCreateAgentsMySQL},
      {"alter agents", getAlterPoliciesAgents, kEngineMSSQL[5], kAlterAgentsMySQL},
      {"alter policies", getAlterPoliciesQuery, kEngineMSSQL[11], kAlterPoliciesMySQL},
      {"alter tiers", getAlterPolicyTierQuery, kEngineMSSQL[18], kAlterTiersMySQL},
      {"alter run history", getAlterPolicyRunhistoryQuery, kEngineMSSQL[25], kRunHistoryAlterWithKey},
      {"alter objects", getAlterCoreObjJournalQuery, "", kAlterObjectMySQL},
      {"drop format", getAlterCoreFileJournalDropQuery, "ALTER TABLE core_file_journal DROP CONSTRAINT %s",
       "ALTER TABLE core_file_journal DROP FOREIGN KEY %s"},
      {"rename offset", getAlterCoreFileJournalOffsetQuery, kCoreMSSQL[14], kRenameOffsetMySQL},
      {"update policy", getUpdateEncryptionPolicy, "UPDATE TOP(1) encrypt_policy set encryptPol=?",
       kUpdatePolicyMySQL},
      {"chunk time in UTC", selectFromCoreChunkByTimeQuery, kCoreMSSQL[11], kChunkUtcMySQL},
      {"file time", getTimeFromFileJournal, kCoreMSSQL[19], kFileTimeMySQL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(DatastoreMSSQL), c.mssql);
    EXPECT_EQ(c.build(DatastoreMySQL), c.mysql);
    EXPECT_EQ(c.build(7), c.mysql) << "every dialect but SQL Server's is MySQL's";
  }
}

// Runs the failing swap of the key on both dialects. The error must end the start at that
// statement, so neither the rename nor anything of the metadata journal may follow.
TEST_F(JournalsTest, CascadingFileKeyReplacementFailingEndsTheFileSetUpWithTheDriversError) {
  for (const DatastoreType dialect : {DatastoreMSSQL, DatastoreMySQL}) {
    SCOPED_TRACE(dialect);
    sql_ = db::FakeSql::New();
    auto handle = Handle(dialect);
    // Only the MySQL start asks for the run-history key; on SQL Server this answer is never used.
    sql_->Answer("KEY_COLUMN_USAGE", OneRow("1"));
    sql_->Answer("REFERENTIAL_CONSTRAINTS", OneRow("k"));
    const error boom = NewError(kBoom);
    // The fragment fits both dialects, since each drops the key with `ALTER TABLE
    // core_file_journal DROP ...`, and no other statement of a start contains it. The failure thus
    // strikes the replacement and nothing before it.
    sql_->FailContaining("exec", "core_file_journal DROP", boom);
    Lines();
    // Compared by pointer: the file set-up passes on the driver's error itself, without wrapping
    // it in ErrInitDBFailed as many other set-ups do.
    EXPECT_EQ(StartJournals(*handle), boom);
    const auto texts = sql_->Texts();
    ASSERT_FALSE(texts.empty());
    // One statement both drops and puts back; nothing after it runs.
    EXPECT_NE(texts.back().find("ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)"),
              std::string::npos);
    // Exactly one statement adds the key. A second would mean that the set-up had tried to put the
    // key back on its own after the failure.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("core_file_journal") != std::string::npos &&
                                                              t.find("ADD FOREIGN KEY") != std::string::npos; }),
              1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{kInsertKeyPrepared, Line("debug", "Constraint to drop be dropped k\n"),
                                                 Line("error", "Alter File journal drop failed, boom\n")}));
  }
}

// ---- Every set-up statement failing ----

// One failing statement. `stops`: the set-ups end with the error; else the
// start goes on (`skipped` statements after the failing one do not run).
struct FailCase {
  // Used in SCOPED_TRACE, so a failed check tells which row of the table it came from. Rows are
  // filled by position, so a new field belongs at the end, with a default.
  const char* name;
  DatastoreType dialect;
  // The full text of the statement to fail, matched exactly. The one exception is a row whose kind
  // is "exec-prefix", where it is just the beginning of the text.
  std::string statement;
  // The kind of call that must fail: "exec", "queryrow" or "prepare". "exec-prefix" is a word of
  // this table alone; the test turns it into "exec" and compares the beginning of the text.
  std::string op = "exec";
  bool stops = true;
  // The returned error's text; empty: the injected error itself.
  std::string error_text = {};
  // The complete log of the failing start, in order, and not just the entries about the failure.
  // Rows past the encrypt key insert therefore begin with its success line.
  std::vector<std::string> lines = {};
  int skipped = 0;
};

// The usual text of a wrapped failure. Wrapped("Error creating tier table") gives
// "ErrInitDBFailed: Error creating tier table, boom", where the last part is the driver's error.
std::string Wrapped(const std::string& message) { return "ErrInitDBFailed: " + message + ", boom"; }

std::vector<FailCase> FailCases() {
  const auto& e = kEngineMSSQL;
  const auto& c = kCoreMSSQL;
  // These set-ups log one fixed entry when they end in failure, whichever statement failed, and
  // the details are found only in the returned error. The level differs: cloud accounts, agents,
  // policies and tiers use debug, while the run history and metadata use error.
  const auto cloudExit = Line("debug", "Cloud account table Initialization failed");
  const auto agentExit = Line("debug", "Agent table Initialization failed");
  const auto policyExit = Line("debug", "Policy table Initialization failed");
  const auto tierExit = Line("debug", "Cloud tier table Initialization failed");
  const auto runExit = Line("error", "Run history table Initialization failed");
  const auto metaExit = Line("error", "Metadata journal Initialization failed");
  const auto info = kInsertKeyPrepared;
  // The logged message has its opening words twice, because the wrapped error it prints already
  // contains them.
  const auto objectFailed = Line("debug", "Init Object journal failed, ErrInitDBFailed: Init Object journal failed, boom\n");
  // This message starts with a space and has no line break at its end, unlike most of its
  // neighbours. Both details are part of the comparison.
  const auto chunkPrepare = Line("error", " Prepared statement for querying from chunk and object journal failed, boom");
  const auto S = DatastoreMSSQL;
  const auto M = DatastoreMySQL;
  // Triggers are not all treated alike. For cloud accounts and agents a failing trigger statement
  // ends the start; for policies, tiers, chunks and metadata the start goes on without logging it.
  // When the drop fails there, the create is not tried, hence a skipped count of 1. Error texts
  // ending in "boom, boom" come from messages that already hold the driver's text before wrapping
  // adds it again.
  return {
      // cloud accounts
      {"cloud create", S, e[0], "exec", true, Wrapped("Error creating cloud accounts table"), {cloudExit}},
      {"cloud trigger drop", S, e[1], "exec", true, Wrapped("Error creating cloud accounts triggers"), {cloudExit}},
      {"cloud trigger create", S, e[2], "exec", true, Wrapped("Error creating cloud accounts triggers"), {cloudExit}},
      {"cloud prepare delete", S, e[3], "prepare", true,
       Wrapped("Error preparing statement for deleting from cloud account table by ID, query: DELETE FROM "
               "policy_cloudaccounts WHERE id = ?"),
       {cloudExit}},
      // agents
      {"agents create", S, e[4], "exec", true, Wrapped("Error creating agents table"), {agentExit}},
      {"agents create (M)", M, kCreateAgentsMySQL, "exec", true, Wrapped("Error creating agents table"), {agentExit}},
      {"agents alter", S, e[5], "exec", true, Wrapped("Error altering policy_agents table"), {agentExit}},
      {"agents alter (M)", M, kAlterAgentsMySQL, "exec", true, Wrapped("Error altering policy_agents table"),
       {agentExit}},
      {"agents trigger drop", S, e[6], "exec", true, Wrapped("Error creating policy agent triggers"), {agentExit}},
      {"agents trigger create", S, e[7], "exec", true, Wrapped("Error creating policy agent triggers"), {agentExit}},
      {"agents prepare insert", S, e[8], "prepare", true,
       Wrapped("Error preparing statement for inserting to agents table, query: " + e[8]), {agentExit}},
      {"agents prepare delete", S, e[9], "prepare", true,
       Wrapped("Error preparing statement for deleting from agents table, query: DELETE FROM policy_agents WHERE id "
               "= ?"),
       {agentExit}},
      // policies
      {"policies create", S, e[10], "exec", true, Wrapped("Error creating policies table"), {policyExit}},
      {"policies alter", S, e[11], "exec", true, Wrapped("Error altering policies table"), {policyExit}},
      {"policies alter (M)", M, kAlterPoliciesMySQL, "exec", true, Wrapped("Error altering policies table"),
       {policyExit}},
      {"policies trigger drop", S, e[12], "exec", false, {}, {info}, 1},
      {"policies trigger create", S, e[13], "exec", false, {}, {info}},
      {"policies prepare insert", S, e[14], "prepare", true,
       Wrapped("Error preparing statement for inserting to policy table, query: INSERT INTO policy_policies (name, "
               "description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?); select SCOPE_IDENTITY()"),
       {policyExit}},
      {"policies prepare insert (M)", M, kPolicyInsertMySQL, "prepare", true,
       Wrapped("Error preparing statement for inserting to policy table, query: " + kPolicyInsertMySQL),
       {policyExit}},
      {"policies prepare soft delete", S, e[15], "prepare", true,
       Wrapped("Error preparing statement for deleting from policy table by ID, query: UPDATE policy_policies SET "
               "STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * from policy_policies) AS "
               "t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select * from policy_policies) "
               "AS t2 WHERE id = ?)"),
       {policyExit}},
      {"policies prepare update", S, e[16], "prepare", true,
       Wrapped("Error preparing statement for updating to policy table by ID, query: UPDATE policy_policies SET "
               "name = ?,  description = ?, rules = ? WHERE id = ?"),
       {policyExit}},
      // tiers
      {"tiers create", S, e[17], "exec", true, Wrapped("Error creating tier table"), {tierExit}},
      {"tiers alter", S, e[18], "exec", true, Wrapped("Error altering tier table"), {tierExit}},
      {"tiers alter (M)", M, kAlterTiersMySQL, "exec", true, Wrapped("Error altering tier table"), {tierExit}},
      {"tiers trigger drop", S, e[19], "exec", false, {}, {info}, 1},
      {"tiers trigger create", S, e[20], "exec", false, {}, {info}},
      {"tiers view drop", S, e[21], "exec", true, Wrapped("Error creating tiers view table"), {tierExit}},
      {"tiers view create", S, e[22], "exec", true, Wrapped("Error creating tiers view table"), {tierExit}},
      {"tiers view replace (M)", M, "CREATE OR REPLACE VIEW policy_tiers_view", "exec-prefix", true,
       Wrapped("Error creating tiers view table"), {tierExit}},
      {"tiers prepare delete", S, e[23], "prepare", true,
       Wrapped("Error preparing statement for deleting from cloud tier table by ID, query: DELETE FROM policy_tiers "
               "WHERE id = ?"),
       {tierExit}},
      // run history
      {"run history create", S, e[24], "exec", true, Wrapped("Error creating run-history table"), {runExit}},
      {"run history alter", S, e[25], "exec", true, Wrapped("Error altering run-history table"), {runExit}},
      {"run history key look-up (M)", M, kRunHistoryKeyCount, "queryrow", true,
       Wrapped("Error altering run-history table"), {runExit}},
      {"run history alter (M)", M, kRunHistoryAlterWithKey, "exec", true, Wrapped("Error altering run-history table"),
       {runExit}},
      {"run history view drop", S, e[26], "exec", true, Wrapped("Error creating view for run information for latest"),
       {runExit}},
      {"run history view create", S, e[27], "exec", true,
       Wrapped("Error creating view for run information for latest"), {runExit}},
      {"run history prepare insert", S, e[28], "prepare", true,
       Wrapped("Error preparing statement for inserting to run-history table"), {runExit}},
      {"run history prepare by id", S, e[29], "prepare", true,
       Wrapped("Error preparing statement for query by ID run-history table"), {runExit}},
      {"run history prepare running", S, e[30], "prepare", true,
       Wrapped("Error preparing statement for query by tier(running) from run-history table"), {runExit}},
      {"run history prepare stopped", S, e[31], "prepare", true,
       Wrapped("Error preparing statement for query by tier(stopped) from run-history table"), {runExit}},
      {"run history prepare change status", S, e[32], "prepare", true,
       Wrapped("Error preparing statement for updating status for all running jobs in run-history table"), {runExit}},
      // encrypt: the driver's error itself, logged where it happens
      {"encrypt journal create", S, e[33], "exec", true, {}, {Line("error", "Init Encrypt journal failed, boom\n")}},
      {"encrypt pool create", S, e[34], "exec", true, {}, {Line("error", "Init Encrypt pool failed, boom\n")}},
      {"encrypt policy create", S, e[35], "exec", true, {}, {Line("error", "Init Encrypt Policy failed, boom\n")}},
      {"encrypt prepare insert key", S, e[36], "prepare", true, {},
       {Line("error", "Prepared statement for inserting into encrypt journal failed, boom\n")}},
      {"encrypt prepare key by id", S, e[37], "prepare", true, {},
       {info, Line("error", "Prepared statement for querying key from encrypt journal failed, boom\n")}},
      {"encrypt prepare count", S, e[38], "prepare", true, {},
       {info, Line("error", "Prepared statement for checking encryptKey from encrypt journal failed, boom\n")}},
      {"encrypt prepare insert policy", S, e[39], "prepare", true, {},
       {info, Line("error", "Prepared statement for inserting into encrypt journal failed, boom\n")}},
      {"encrypt prepare update policy", S, e[40], "prepare", true, {},
       {info, Line("error", "Prepared statement for updating current encrypt policy, boom\n")}},
      {"encrypt prepare update policy (M)", M, kUpdatePolicyMySQL, "prepare", true, {},
       {info, Line("error", "Prepared statement for updating current encrypt policy, boom\n")}},
      {"encrypt prepare read policy", S, e[41], "prepare", true, {},
       {info, Line("error", "Prepared statement for querying key from encrypt journal failed, boom\n")}},
      // objects
      {"objects create", S, c[0], "exec", true, Wrapped("Init Object journal failed"), {info, objectFailed}},
      {"objects alter (M)", M, kAlterObjectMySQL, "exec", true, Wrapped("Alter Object journal failed"),
       {info, Line("debug", "Alter Object journal failed, ErrInitDBFailed: Alter Object journal failed, boom\n")}},
      {"objects index iu", S, c[1], "exec", true, Wrapped("Init Object journal failed"), {info, objectFailed}},
      {"objects index ih", S, c[2], "exec", true, Wrapped("Init Object journal failed"), {info, objectFailed}},
      {"objects index it", S, c[3], "exec", true, Wrapped("Init Object journal failed"), {info, objectFailed}},
      {"objects index ib", S, c[4], "exec", true, Wrapped("Init Object journal failed"), {info, objectFailed}},
      {"objects index ie", S, c[5], "exec", true, Wrapped("Init Object journal failed"), {info, objectFailed}},
      {"objects prepare", S, c[6], "prepare", true,
       "ErrInitDBFailed: Prepared statement for querying from object journal failed boom, boom",
       {info, Line("debug", "Prepared statement for querying from object journal failed ErrInitDBFailed: Prepared "
                            "statement for querying from object journal failed boom, boom\n")}},
      // chunks
      {"chunks create", S, c[7], "exec", true, Wrapped("Init Chunk journal failed"),
       {info, Line("error", "Init Chunk journal failed, ErrInitDBFailed: Init Chunk journal failed, boom\n")}},
      {"chunks trigger drop", S, c[8], "exec", false, {}, {info}, 1},
      {"chunks trigger create", S, c[9], "exec", false, {}, {info}},
      {"chunks prepare object", S, c[10], "prepare", true,
       "ErrInitDBFailed:  Prepared statement for querying from chunk and object journal failed, boom, boom",
       {info, chunkPrepare}},
      {"chunks prepare object utc", S, c[11], "prepare", true,
       "ErrInitDBFailed:  Prepared statement for querying from chunk and object journal failed, boom, boom",
       {info, chunkPrepare}},
      {"chunks prepare object utc (M)", M, kChunkUtcMySQL, "prepare", true,
       "ErrInitDBFailed:  Prepared statement for querying from chunk and object journal failed, boom, boom",
       {info, chunkPrepare}},
      // files
      {"files create", S, c[12], "exec", true, {}, {info, Line("error", "Init File journal failed, boom\n")}},
      {"files look-up", S, c[13], "queryrow", true, {},
       {info, Line("error", "Alter File journal failed to find constraint to drop, boom\n")}},
      {"files look-up (M)", M, kFileLookupMySQL, "queryrow", true, {},
       {info, Line("error", "Alter File journal failed to find constraint to drop, boom\n")}},
      {"files rename", S, c[14], "exec", false, {},
       {info, Line("debug", "Alter File journal offset chunk failed, maybe column has been already altered, boom\n")}},
      {"files rename (M)", M, kRenameOffsetMySQL, "exec", false, {},
       {info, Line("debug", "Alter File journal offset chunk failed, maybe column has been already altered, boom\n")}},
      {"files index ic", S, c[15], "exec", true, Wrapped("Init File journal failed"),
       {info, Line("debug", "Init File journal failed, ErrInitDBFailed: Init File journal failed, boom\n")}},
      {"files index if", S, c[16], "exec", true, Wrapped("Init File journal failed"),
       {info, Line("debug", "Init File journal failed, ErrInitDBFailed: Init File journal failed, boom\n")}},
      {"files monitor create", S, c[17], "exec", true, {}, {info, Line("error", "Init File Monitors failed, boom\n")}},
      {"files prepare chunks", S, c[18], "prepare", true, {},
       {info, Line("error", "Prepared statement for retrieving from file journal failed, boom\n")}},
      {"files prepare time", S, c[19], "prepare", true,
       "ErrInitDBFailed:  Prepared statement for querying from file journal failed, boom, boom",
       {info, Line("error", " Prepared statement for querying from file journal failed, boom")}},
      {"files prepare time (M)", M, kFileTimeMySQL, "prepare", true,
       "ErrInitDBFailed:  Prepared statement for querying from file journal failed, boom, boom",
       {info, Line("error", " Prepared statement for querying from file journal failed, boom")}},
      // metadata
      {"metadata create", S, c[20], "exec", true, Wrapped("Init Metadata journal failed"), {info, metaExit}},
      {"metadata trigger drop", S, c[21], "exec", false, {}, {info}, 1},
      {"metadata trigger create", S, c[22], "exec", false, {}, {info}},
      {"metadata prepare insert", S, c[23], "prepare", true,
       Wrapped("Prepared statement for inserting into metadata journal failed"), {info, metaExit}},
      {"metadata prepare of a file", S, c[24], "prepare", true,
       Wrapped("Prepared statement for querying from metadata journal failed"), {info, metaExit}},
      {"metadata prepare update", S, c[25], "prepare", true,
       Wrapped("Prepared statement for updating into metadata journal failed"), {info, metaExit}},
      {"metadata prepare name", S, c[26], "prepare", true,
       Wrapped("Prepared statement for checking fileid from metadata journal failed"), {info, metaExit}},
  };
}

// Each row is run as two starts on separate fakes. The first has no failure and gives the full
// statement list for the dialect; the second fails one statement. The expected recording is then
// cut from the first list, so MySQL needs no list written out by hand.
TEST_F(JournalsTest, EachSetUpStatementFailing) {
  const error boom = NewError(kBoom);
  for (const FailCase& fc : FailCases()) {
    SCOPED_TRACE(fc.name);
    const bool prefix = fc.op == "exec-prefix";
    const std::string op = prefix ? "exec" : fc.op;
    const std::string statement = fc.statement;
    // Captures copies and not references, because the predicate is handed to the fake, which lives
    // on in the fixture after this round's locals are gone.
    const auto matches = [statement, prefix](const std::string& text) {
      return prefix ? text.starts_with(statement) : text == statement;
    };

    // A clean start of the same dialect gives the whole list.
    sql_ = db::FakeSql::New();
    auto clean = Handle(fc.dialect);
    // A count of 0 makes the MySQL start send the ALTER with the foreign key clause, the form that
    // the run-history row of the table names. The failing start below gets the same answer, or the
    // two lists would differ.
    sql_->Answer("KEY_COLUMN_USAGE", OneRow("0"));
    ASSERT_EQ(StartJournals(*clean), nullptr);
    const std::vector<std::string> all = sql_->Texts();
    if (fc.dialect == DatastoreMSSQL) {
      EXPECT_EQ(all, kFirstStartMSSQL);
    }
    // Ensures that the row names a statement the start really sends. Otherwise a misspelt text
    // would inject no failure at all, and a row that does not stop the start could pass without
    // testing anything.
    const auto at = std::find_if(all.begin(), all.end(), matches);
    ASSERT_NE(at, all.end()) << "not a statement of the start: " << statement;
    // Throws away the log of the clean start, so that the comparison at the end sees only the
    // failing one.
    Lines();

    sql_ = db::FakeSql::New();
    auto handle = Handle(fc.dialect);
    sql_->Answer("KEY_COLUMN_USAGE", OneRow("0"));
    // Both the kind of call and the text must match, and the final 1 limits the failure to one
    // call. Later statements then succeed, which the rows that go on after a failure depend on.
    sql_->FailWhen([op, matches](const db::FakeSql::Call& call) { return call.op == op && matches(call.text); },
                   boom, 1);
    const error err = StartJournals(*handle);

    // The failing statement is included, since the fake records a call even when it answers with
    // an error.
    std::vector<std::string> expected(all.begin(), at + 1);
    if (fc.stops) {
      ASSERT_NE(err, nullptr);
      // An empty text in the row means that the error must be the injected object itself.
      // Otherwise both the wording and the ErrInitDBFailed code are checked, as callers can test
      // for the code without reading the text.
      if (fc.error_text.empty()) {
        EXPECT_EQ(err, boom);  // the driver's error, unchanged
      } else {
        EXPECT_EQ(ErrorText(err), fc.error_text);
        EXPECT_TRUE(vtserr::HasCode(err, vtserr::ErrInitDBFailed));
      }
    } else {
      EXPECT_EQ(err, nullptr);
      // The list resumes after the failing statement and those skipped because of it. If dropping
      // the policies trigger fails, at position 12, the create at 13 is missing and the recording
      // goes on from 14.
      expected.insert(expected.end(), at + 1 + fc.skipped, all.end());
    }
    EXPECT_EQ(sql_->Texts(), expected);
    EXPECT_EQ(Lines(), fc.lines);
  }
}

// A statement added to a start must also get a row in FailCases(), or this test names it. Only SQL
// Server is checked in this way; the MySQL rows cover selected statements whose text differs.
TEST_F(JournalsTest, EveryStatementOfTheStartHasAFailureCase) {
  // The failure table covers each SQL Server statement of a start.
  std::vector<std::string> covered;
  for (const FailCase& fc : FailCases()) {
    if (fc.dialect == DatastoreMSSQL) covered.push_back(fc.statement);
  }
  for (const std::string& text : kFirstStartMSSQL) {
    EXPECT_NE(std::find(covered.begin(), covered.end(), text), covered.end()) << text;
  }
}

// ---- Clean-ups ----

TEST_F(JournalsTest, CleanUpsCloseInShutdownOrderAndSkipWhatWasNeverPrepared) {
  auto handle = Handle(DatastoreMSSQL);
  ASSERT_EQ(StartJournals(*handle), nullptr);
  // Forgets the start's own calls, so that Closed() reports what the clean-ups do and nothing
  // earlier.
  sql_->Clear();
  Lines();
  StopJournals(*handle);
  // The 27 statements prepared by a start, each listed once, so a handle left open shows up as a
  // missing entry. Within one journal the closes follow the order of the prepares, while the
  // journals themselves follow StopJournals.
  const std::vector<std::string> order = {
      // objects, chunks, files, metadata
      "SELECT target,bucket FROM core_object_journal WHERE objectid = ?",
      kCoreMSSQL[10],
      kCoreMSSQL[11],
      "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?",
      "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?",
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, ?)",
      "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?",
      "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?",
      "SELECT name FROM core_metadata_journal WHERE fileid = ?",
      // encrypt: insert key, key by id, count, insert policy, update policy, read policy
      "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)",
      "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?",
      "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?",
      "INSERT INTO encrypt_policy (encryptPol) VALUES (?)",
      "UPDATE TOP(1) encrypt_policy set encryptPol=?",
      "SELECT encryptPol FROM encrypt_policy ",
      // run history
      kEngineMSSQL[28],
      kEngineMSSQL[29],
      kEngineMSSQL[30],
      kEngineMSSQL[31],
      kEngineMSSQL[32],
      // tiers, policies (insert, soft delete, update), agents (insert, delete), cloud accounts
      "DELETE FROM policy_tiers WHERE id = ?",
      kEngineMSSQL[14],
      kEngineMSSQL[15],
      kEngineMSSQL[16],
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)",
      "DELETE FROM policy_agents WHERE id = ?",
      "DELETE FROM policy_cloudaccounts WHERE id = ?",
  };
  EXPECT_EQ(Closed(), order);
  EXPECT_TRUE(Lines().empty());  // the clean-ups log nothing

  // Closed handles are not closed twice.
  sql_->Clear();
  // Runs the clean-ups again on the same handle. For nothing to be closed now, the first pass must
  // have left each statement marked as gone and not merely closed it.
  StopJournals(*handle);
  EXPECT_TRUE(Closed().empty());

  // A start that failed at the policy soft delete: only what was prepared
  // is closed.
  sql_ = db::FakeSql::New();
  auto failed = Handle(DatastoreMSSQL);
  // The soft delete is the second of the three policy statements. By then the deletion of cloud
  // accounts, both agent statements and the policy insert are prepared, which makes four closes.
  // The policy update and all later journals have nothing to close, and their clean-ups must cope
  // with that.
  sql_->Fail("prepare", kEngineMSSQL[15], NewError(kBoom));
  ASSERT_NE(StartJournals(*failed), nullptr);
  sql_->Clear();
  StopJournals(*failed);
  EXPECT_EQ(Closed(), (std::vector<std::string>{kEngineMSSQL[14], "INSERT INTO policy_agents (id, name, iscluster, "
                                                                  "host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)",
                                                "DELETE FROM policy_agents WHERE id = ?",
                                                "DELETE FROM policy_cloudaccounts WHERE id = ?"}));
}

// ---- Counts ----

TEST_F(JournalsTest, CountsGiveTheCountOrZeroAndTheDriversErrorUnchanged) {
  // Pairs the exact query with a way to run it. The function returns a Result of int64_t in every
  // case, so one loop can check free functions and methods alike.
  struct Count {
    const char* query;
    std::function<Result<int64_t>(const SqlDB&)> get;
  };
  const std::vector<Count> counts = {
      {"SELECT COUNT(*) FROM policy_policies", [](const SqlDB& h) { return GetPolicyCount(h); }},
      {"SELECT COUNT(*) FROM policy_runhistory", [](const SqlDB& h) { return GetCountInRHist(h); }},
      {"SELECT COUNT(*) FROM core_file_journal",
       [](const SqlDB& h) -> Result<int64_t> {
         // The file count comes back in a Result of another value type. It is rebuilt with the
         // value cast, and the error is carried over as the same object so that the pointer
         // comparison below still holds.
         auto n = GetCountFromFileJournal(h);
         return Result<int64_t>(static_cast<int64_t>(n.value), n.err);
       }},
      // The handle's methods are the same counts.
      {"SELECT COUNT(*) FROM policy_policies", [](const SqlDB& h) { return h.GetPolicyCount(); }},
      {"SELECT COUNT(*) FROM policy_runhistory", [](const SqlDB& h) { return h.GetCountInRHist(); }},
      {"SELECT COUNT(*) FROM core_file_journal",
       [](const SqlDB& h) -> Result<int64_t> {
         // The same conversion for the method, which returns the same type as the free function.
         auto n = h.GetCountFromFileJournal();
         return Result<int64_t>(static_cast<int64_t>(n.value), n.err);
       }},
  };
  for (const Count& count : counts) {
    SCOPED_TRACE(count.query);
    sql_ = db::FakeSql::New();
    auto handle = Handle(DatastoreMySQL);
    // The count is scripted as text, so a result of 3 also shows that the value is converted to a
    // number.
    sql_->Answer(count.query, OneRow("3"));
    auto ok = count.get(*handle);
    EXPECT_EQ(ok.err, nullptr);
    EXPECT_EQ(ok.value, 3);
    EXPECT_EQ(sql_->Calls({"queryrow"}).size(), 1u);
    EXPECT_EQ(sql_->Texts(), std::vector<std::string>{count.query});

    const error boom = NewError(kBoom);
    // The final 1 limits the failure to a single query, so the answers scripted below are reached
    // again. On failure the value must be 0, not the 3 read just before.
    sql_->Fail("queryrow", count.query, boom, 1);
    auto failed = count.get(*handle);
    EXPECT_EQ(failed.err, boom);
    EXPECT_EQ(failed.value, 0);

    // Replaces the earlier answer for this query with text that is not a number. The conversion
    // failure has to come back as an error with a count of 0, so that it cannot be mistaken for an
    // empty table.
    sql_->Answer(count.query, OneRow("three"));
    auto unreadable = count.get(*handle);
    EXPECT_NE(unreadable.err, nullptr);
    EXPECT_EQ(unreadable.value, 0);

    // A result with no rows at all, which a COUNT(*) does not normally give. It must be reported
    // as the no-rows error and not passed off as a successful count of 0.
    sql_->Answer(count.query, db::Rows{});
    auto none = count.get(*handle);
    EXPECT_TRUE(db::IsNoRows(none.err));
    EXPECT_EQ(none.value, 0);
    EXPECT_TRUE(Lines().empty());  // the counts log nothing
  }
}

}  // namespace
}  // namespace vyr::vtssql
