/*
 * Holds the SQL with which the journal tables are created, altered, indexed, given triggers and
 * views, and queried, together with the rules for reporting each step's failure. A DialectText
 * pairs a MySQL form with a SQL Server form, in that order, and For() picks one by a flag. Row()
 * and Rule() use an enum value as an array index, so both tables must keep the order of their
 * enums. Foreign keys fix the order of creation: accounts, agents and policies, then tiers, then
 * run history, objects and metadata, with chunks after objects and files after chunks. Nothing
 * here talks to a server; the functions only build strings or hand out constants.
 */
#include "microservices/common/db/vtssql/journal_statements.h"

#include "microservices/common/db/vtssql/journals.h"

#include <stdexcept>

namespace vyr::vtssql {

namespace {

using vlog::Level;

// Module names of the journals' log entries.
constexpr std::string_view kPolicy = "POLICY";
// Module of the encrypt, chunk and file entries and of the metadata journal's exit entry. The
// object journal logs under POLICY instead, so a filter on DATA does not show it.
constexpr std::string_view kData = "DATA";
// Used for one rule only, that of the file monitor table.
constexpr std::string_view kMdata = "MDATA";

// Fills the log slot of the rules built by Wrap, whose failures are told by the wrapped error
// alone.
constexpr LogRule kNoLog{};

// The message has no placeholder for the cause. The callers pass string literals, which live as
// long as the program; a view of a temporary string would not.
constexpr FailRule Wrap(std::string_view message) { return {Outcome::kWrap, message, kNoLog}; }

}  // namespace

// ---- Engine journals: cloud accounts, agents, policies, tiers ----

const DialectText kCreatePolicyCloudAccount{
    "CREATE TABLE IF NOT EXISTS policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, "
    "region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_cloudaccounts' AND xtype='U') "
    "BEGIN CREATE TABLE policy_cloudaccounts (id INT IDENTITY(1,1) NOT NULL, "
    "name NVARCHAR(64) NOT NULL, type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT NULL, "
    "region NVARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)) END"};

// The id is a text of up to 36 characters that the inserter supplies, unlike the numbered ids of
// accounts, policies and tiers. An existing table is left as it is by this text, so a column added
// here also needs an ALTER text, as capabilities has in kAlterPoliciesAgents.
const DialectText kCreatePolicyAgent{
    "CREATE TABLE IF NOT EXISTS policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, "
    "iscluster TINYINT, host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "capabilities VARCHAR(512) NOT NULL DEFAULT '', "
    "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_agents' AND xtype='U') "
    "BEGIN CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, "
    "iscluster TINYINT, host NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "capabilities VARCHAR(512) NOT NULL DEFAULT '', "
    "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)) END"};

// Names are not unique here, and kAlterPolicies drops the old unique index to match. The limits
// differ by server: NVARCHAR(n) goes no further than 4000, so rules holds 3996 characters on SQL
// Server against 4096 on MySQL, and version ends at 32767 there against 65535.
const DialectText kCreatePolicies{
    "CREATE TABLE IF NOT EXISTS policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "name VARCHAR(64) NOT NULL, description VARCHAR(512), "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, masterid int unsigned, "
    "status tinyint, PRIMARY KEY (id))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_policies' AND xtype='U') "
    "BEGIN CREATE TABLE policy_policies (id INT IDENTITY(1,1) NOT NULL, "
    "name NVARCHAR(64) NOT NULL, description NVARCHAR(512), "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "version SMALLINT NOT NULL, rules NVARCHAR(3996) NOT NULL, masterid int, "
    "status tinyint, PRIMARY KEY (id)) END"};

// The pair of agentid and primaryvolume is unique: an agent may have tiers for vol1 and vol2, but
// a second row for its vol1 is rejected whatever its other columns hold. The foreign keys have no
// cascade, so an agent, account or policy cannot be deleted while a tier still names it.
const DialectText kCreatePolicyTier{
    "CREATE TABLE IF NOT EXISTS policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "agentid VARCHAR(36) NOT NULL, primaryvolume VARCHAR(16) NOT NULL, "
    "secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT NULL, "
    "bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, "
    "encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, "
    "policyid INT UNSIGNED NOT NULL, isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, "
    "schedule VARCHAR(256), nextrun DATETIME NOT NULL, nextstoprun DATETIME, "
    "shadowvolume VARCHAR(256), epoch VARCHAR(256), "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), "
    "FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_tiers' AND xtype='U') "
    "BEGIN CREATE TABLE policy_tiers (id INT IDENTITY(1,1) NOT NULL, "
    "agentid VARCHAR(36) NOT NULL, primaryvolume NVARCHAR(16) NOT NULL, "
    "secondaryvolume NVARCHAR(16) NOT NULL, cloudaccountid INT NOT NULL, "
    "bucketname NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, "
    "encryption TINYINT NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, "
    "policyid INT NOT NULL, isrecall TINYINT NOT NULL DEFAULT 0, "
    "schedule VARCHAR(256), nextrun DATETIME NOT NULL, nextstoprun DATETIME, "
    "shadowvolume NVARCHAR(256), epoch VARCHAR(256), "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), "
    "FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)) END"};

// Both forms can run again on a table that has the column. The default is needed because the
// column is NOT NULL: rows already in the table get an empty text.
const DialectText kAlterPoliciesAgents{
    "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' NOT NULL",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_agents' "
    "AND COLUMN_NAME = 'capabilities') "
    "BEGIN ALTER TABLE policy_agents ADD capabilities NVARCHAR(512) DEFAULT '' NOT NULL END"};

// Existing policies get masterid 0 and status 1; the soft delete reads masterid 0 as belonging to
// no group. In the SQL Server form the look-up of masterid alone decides whether both columns are
// added, so the two have to stay in one statement. Dropping u_policy_name lets several rows share
// a name.
const DialectText kAlterPolicies{
    "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_policies' "
    "AND COLUMN_NAME = 'masterid') "
    "BEGIN ALTER TABLE policy_policies ADD masterid int NOT NULL DEFAULT 0, "
    "status TINYINT NOT NULL DEFAULT 1 END "
    "IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE TABLE_NAME = 'policy_policies' "
    "AND CONSTRAINT_TYPE = 'UNIQUE') "
    "BEGIN ALTER TABLE policy_policies DROP CONSTRAINT u_policy_name END"};

// Tiers stored before the column existed get 0, and a second run changes nothing.
const DialectText kAlterPolicyTier{
    "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' "
    "AND COLUMN_NAME = 'isrecall') "
    "BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END"};

// MySQL keeps modifytime current through ON UPDATE CURRENT_TIMESTAMP in the table itself; SQL
// Server has no such clause, so a trigger does it. The drop comes first so that each run installs
// the present text, and it is a separate text because CREATE TRIGGER must be the first statement
// of its batch. The trigger updates its own table, which does not fire it again unless the
// database has RECURSIVE_TRIGGERS on.
const TriggerRow kCloudAccountTrigger{
    "managePolicyCloudAccountTriggers",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='cloudaccounts_modifytime_trigger') "
    "BEGIN DROP TRIGGER cloudaccounts_modifytime_trigger END",
    "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS "
    "UPDATE t set modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i "
    "on t.id = i.id"};

// INSERTED holds all rows of the statement that fired the trigger, so one UPDATE that touches
// three agents stamps all three. Reading a single id from it instead would miss the other two.
const TriggerRow kAgentTrigger{
    "managePolicyAgentTriggers",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='agents_modifytime_trigger') "
    "BEGIN DROP TRIGGER agents_modifytime_trigger END",
    "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS "
    "UPDATE t set modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i "
    "on t.id = i.id"};

// The soft delete is an UPDATE too, so it moves modifytime of each policy it marks.
const TriggerRow kPoliciesTrigger{
    "managePoliciesTriggers",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='policies_modifytime_trigger') "
    "BEGIN DROP TRIGGER policies_modifytime_trigger END",
    "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS "
    "UPDATE t set modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i "
    "on t.id = i.id"};

// The trigger does not look at which columns changed: writing a new nextrun moves modifytime just
// as a change of the bucket does.
const TriggerRow kTierTrigger{
    "managePolicyTierTriggers",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='policytier_modifytime_trigger') "
    "BEGIN DROP TRIGGER policytier_modifytime_trigger END",
    "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS "
    "UPDATE t set modifytime=GETDATE() FROM policy_tiers AS t INNER JOIN INSERTED AS i "
    "on t.id = i.id"};

// One text for both servers, so that the view has the same columns in the same order on each. It
// swaps the ids of agent, account and policy for their names. The inner joins lose no tier,
// because all three ids are NOT NULL foreign keys. The literals are joined at compile time, hence
// the blank at the end of each piece.
#define VYR_TIERS_VIEW_SELECT                                                                     \
  "SELECT policy_tiers.id, policy_agents.name AS agentname, policy_tiers.primaryvolume, "         \
  "policy_tiers.secondaryvolume, policy_tiers.shadowvolume, "                                     \
  "policy_cloudaccounts.name AS cloudaccountname, policy_tiers.bucketname, policy_tiers.region, " \
  "policy_tiers.encryption, policy_tiers.active, policy_policies.name AS policyname, "            \
  "policy_tiers.isrecall, policy_tiers.schedule, policy_tiers.nextrun, policy_tiers.nextstoprun, " \
  "policy_tiers.createtime, policy_tiers.modifytime "                                             \
  "FROM policy_tiers "                                                                            \
  "INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id "                          \
  "INNER JOIN policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id "     \
  "INNER JOIN policy_policies ON policy_tiers.policyid = policy_policies.id"

// SQL Server takes a drop and then a create, sent apart because CREATE VIEW must stand alone in
// its batch; between the two the view does not exist. MySQL replaces it in one statement. All four
// tables must exist first.
const ViewRow kPolicyTierView{
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') "
    "BEGIN DROP VIEW policy_tiers_view END",
    "CREATE VIEW policy_tiers_view AS " VYR_TIERS_VIEW_SELECT,
    "CREATE OR REPLACE VIEW policy_tiers_view AS " VYR_TIERS_VIEW_SELECT};

#undef VYR_TIERS_VIEW_SELECT

// Soft-deleted policies are counted as well, since they stay in the table with status 3.
const std::string_view kPolicyCountQuery = "SELECT COUNT(*) FROM policy_policies";

// ---- Engine journals: run history, encrypt ----

const DialectText kCreatePolicyRunHistory{
    "CREATE TABLE IF NOT EXISTS policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "instance INT UNSIGNED, cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, "
    "endtime DATETIME, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), "
    "errordetails VARCHAR(200), triggersource VARCHAR(32), stopsource VARCHAR(32), "
    "filesmigrated BIGINT UNSIGNED, datasize BIGINT UNSIGNED NOT NULL, "
    "filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED, estimatedspace BIGINT, "
    "estimateforrecall TINYINT, policyid INT(10) unsigned, PRIMARY KEY (id), "
    "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id), INDEX ic_cloudtierid (cloudtierid))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_runhistory' AND xtype='U') "
    "BEGIN CREATE TABLE policy_runhistory (id BIGINT IDENTITY(1,1) NOT NULL, "
    "instance INT, cloudtierid INT NOT NULL, starttime DATETIME NOT NULL, "
    "endtime DATETIME, lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32), "
    "errordetails NVARCHAR(200), triggersource NVARCHAR(32), stopsource NVARCHAR(32), "
    "filesmigrated BIGINT, datasize BIGINT NOT NULL, "
    "filesdeleted BIGINT, datasizedeleted BIGINT, estimatedspace BIGINT, "
    "estimateforrecall TINYINT, policyid INT, PRIMARY KEY (id), "
    "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)) END"};

// Ends in a comma, so whatever uses it must add at least one more clause to the same ALTER TABLE.
// Older rows get 0 in the two estimate columns and NULL in policyid.
#define VYR_RUNHISTORY_ALTER_COLUMNS                                                  \
  "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0 , " \
  "ADD COLUMN IF NOT EXISTS estimateforrecall TINYINT DEFAULT 0 , "                   \
  "ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned , "

// The MySQL form adds its foreign key without a name and without a check, so each run on the same
// table would add another key under a generated name. The text without the key is for a table that
// already has one. The SQL Server form adds the key together with the policyid column, under one
// look-up, so it can run again.
const DialectText kAlterPolicyRunhistory{
    VYR_RUNHISTORY_ALTER_COLUMNS
    "ADD foreign KEY (policyid) references policy_policies(id), MODIFY errordetails VARCHAR(200)",
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' "
    "AND COLUMN_NAME = 'estimatedspace') "
    "BEGIN ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, "
    "estimateforrecall TINYINT DEFAULT 0 END "
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' "
    "AND COLUMN_NAME = 'policyid') "
    "BEGIN ALTER TABLE policy_runhistory ADD policyid int foreign key references policy_policies(id) END "
    "IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' "
    "AND COLUMN_NAME = 'errordetails') "
    "BEGIN ALTER TABLE policy_runhistory ALTER COLUMN errordetails nvarchar(200) END"};

// Makes the same column changes and leaves the keys alone; it fits a table for which the count
// query below gives more than 0.
const std::string_view kAlterPolicyRunhistoryWithoutKeyMySQL =
    VYR_RUNHISTORY_ALTER_COLUMNS "MODIFY errordetails VARCHAR(200)";

#undef VYR_RUNHISTORY_ALTER_COLUMNS

// A foreign key has one row here per column, so the result is the number of keys from policyid to
// policy_policies.id: 0 when it is missing, 2 when it was added twice. INFORMATION_SCHEMA covers
// all databases of the server, hence both tests against DATABASE().
const std::string_view kRunHistoryPolicyKeyCountMySQL =
    "SELECT COUNT(*) FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' "
    "AND REFERENCED_TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME = 'policy_policies' "
    "AND REFERENCED_COLUMN_NAME = 'id'";

// Gives the newest run of each tier. On SQL Server the runs of a tier are numbered from the
// highest id down, and TOP 1 WITH TIES keeps all rows numbered 1: with runs 5 and 8 of tier 1 and
// run 7 of tier 2, it returns 8 and 7. MySQL gets the same ids from MAX(id) per tier. The SQL
// Server form lists its columns and has no policyid, while the MySQL form takes the table's
// columns as they are, so readers should name the columns they want.
const ViewRow kPolicyRunHistoryView{
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') "
    "BEGIN DROP VIEW policy_runinfo_latest END",
    "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, "
    "starttime, endtime, lastupdatedtime, status, errordetails, triggersource, stopsource, "
    "filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall "
    "from policy_runhistory order by ROW_NUMBER() OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)",
    "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory "
    "WHERE id IN (SELECT MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)"};

// Counts runs of all tiers in any status, not just the latest ones the view shows.
const std::string_view kRunHistoryCountQuery = "SELECT COUNT(*) FROM policy_runhistory";

// The id is not generated: the inserter chooses it, and a duplicate fails on the primary key.
// Nothing in the table stops one key from being stored under two ids; kEncryptCountOfKey counts
// the rows that hold a given key. A key has at most 32 bytes.
const DialectText kCreateEncryptJournal{
    "CREATE TABLE IF NOT EXISTS core_encrypt_journal (encryptid bigint NOT NULL, "
    "encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') "
    "BEGIN CREATE TABLE core_encrypt_journal (encryptid bigint NOT NULL, "
    "encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) END"};

// Has the same column types as core_encrypt_journal, so a row can move between the two without
// conversion.
const DialectText kCreateEncryptPool{
    "CREATE TABLE IF NOT EXISTS encrypt_pool (encryptid bigint NOT NULL, "
    "encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') "
    "BEGIN CREATE TABLE encrypt_pool (encryptid bigint NOT NULL, "
    "encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) END"};

// There is no key and no limit on the number of rows. The update statement therefore restricts
// itself to one row, with LIMIT 1 or TOP(1), while the read returns whatever rows there are. On
// MySQL createtime also moves when the policy is updated; on SQL Server it stays the time of the
// insert.
const DialectText kCreateEncryptPolicy{
    "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') "
    "BEGIN CREATE TABLE encrypt_policy (encryptPol varchar(4096) NOT NULL, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE()) END"};

// ---- Core journals: objects, chunks, files, metadata ----

const DialectText kCreateCoreObjJournal{
    "CREATE TABLE IF NOT EXISTS core_object_journal (objectid VARCHAR(36) NOT NULL, "
    "source INT UNSIGNED NOT NULL, target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, "
    "size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT SIGNED, "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid), "
    "INDEX ih_object (hash), INDEX it_object (target), INDEX ib_object (bucket), "
    "INDEX ie_object (enckey), INDEX iu_object (usecount))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_object_journal' AND xtype='U') "
    "BEGIN CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, "
    "source INT NOT NULL, target INT NOT NULL, bucket NVARCHAR(64) NOT NULL, "
    "size INT, hash CHAR(64) NOT NULL, enckey BIGINT, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), usecount INT, "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid)) END"};

// A MySQL matter only: INT on SQL Server is signed from the start. With an unsigned column MySQL
// reports an out-of-range error when a subtraction would go below zero; a signed one takes the
// negative count.
const DialectText kAlterCoreObjJournal{"ALTER TABLE core_object_journal MODIFY usecount INT SIGNED", ""};

// MySQL declares these indexes inside CREATE TABLE; on SQL Server they are made one by one, so a
// table that already exists gets them too. The look-up goes by name alone, without the table, so
// an index name must be used only once in the database or the create is skipped.
const std::array<std::string_view, 5> kObjectIndexesMSSQL{
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='iu_object') "
    "BEGIN CREATE INDEX iu_object ON core_object_journal (usecount) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ih_object') "
    "BEGIN CREATE INDEX ih_object ON core_object_journal (hash) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='it_object') "
    "BEGIN CREATE INDEX it_object ON core_object_journal (target) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ib_object') "
    "BEGIN CREATE INDEX ib_object ON core_object_journal (bucket) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ie_object') "
    "BEGIN CREATE INDEX ie_object ON core_object_journal (enckey) END"};

// objectid is unique, so an object belongs to at most one chunk. Deleting an object takes its
// chunk with it, but only as long as no file row names that chunk: the file journal's key has no
// cascade, and the server then refuses the whole delete.
const DialectText kCreateCoreChunkJournal{
    "CREATE TABLE IF NOT EXISTS core_chunk_journal (chunkid VARCHAR(36) NOT NULL, "
    "objectid VARCHAR(36) NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, "
    "UNIQUE (objectid))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') "
    "BEGIN CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, "
    "objectid VARCHAR(36) NOT NULL, time DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, "
    "UNIQUE (objectid)) END"};

// Stands in for the ON UPDATE clause of MySQL's time column. Without it the chunk time that
// kChunkObjectUtc returns would stay at the insert on SQL Server.
const TriggerRow kChunkTrigger{
    "manageCoreChunkTriggers",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='chunkjournal_time_trigger') "
    "BEGIN DROP TRIGGER chunkjournal_time_trigger END",
    "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS "
    "UPDATE t set time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i "
    "on t.chunkid = i.chunkid"};

// A file has one row per chunk, so neither fileid nor chunkid is unique and there is no primary
// key. A file spread over three chunks has three rows with the same fileid. The foreign key has no
// ON DELETE clause on purpose of the rule that a chunk in use cannot be deleted;
// FileJournalKeyReplacement brings a cascading key to this state.
const DialectText kCreateCoreFileJournal{
    "CREATE TABLE IF NOT EXISTS core_file_journal (fileid VARCHAR(36) NOT NULL, "
    "chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid), "
    "INDEX ic_file (chunkid), INDEX if_file (fileid))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') "
    "BEGIN CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, "
    "chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)) END"};

// MySQL: INFORMATION_SCHEMA spans every database of the server, so the
// look-up keeps to the current one and joins on schema and name; another
// database's key of the same name is none of this journal's business.
const DialectText kFileJournalCascadeLookup{
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref "
    "inner join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab "
    "on ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA and ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
    "where ref.DELETE_RULE ='CASCADE' and tab.TABLE_NAME='core_file_journal' "
    "and ref.CONSTRAINT_SCHEMA=DATABASE()",
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref "
    "inner join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab "
    "on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
    "where ref.DELETE_RULE ='CASCADE' and tab.TABLE_NAME='core_file_journal'"};

// The %s is the place of the constraint's name, quoted by QuoteIdentifier. A name cannot be bound
// as a parameter, so it has to be written into the text. Keep exactly one %s in each form, as only
// the first is replaced.
const DialectText kAlterCoreFileJournalDrop{"ALTER TABLE core_file_journal DROP FOREIGN KEY %s",
                                            "ALTER TABLE core_file_journal DROP CONSTRAINT %s"};

// Has no ON DELETE CASCADE: after this, deleting a chunk that a file row still names is refused
// instead of removing the file row. The SQL Server replacement runs it as its second statement;
// the MySQL one appends the same clause to the drop.
const std::string_view kFileJournalKeyPutBack =
    "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)";

// Fails when the column already has its new name, which is why the rule for this step is to go on.
// MySQL's CHANGE takes the column's type along with the new name. For sp_rename the new name must
// be bare, because a qualified one would become the name itself, dots included.
const DialectText kAlterCoreFileJournalOffset{
    "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)",
    "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', "
    "@objtype = 'COLUMN'"};

// As with the object indexes, MySQL has these in its create text. The statements that read a
// file's chunks and its time search by fileid, which if_file serves.
const std::array<std::string_view, 2> kFileIndexesMSSQL{
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ic_file') "
    "BEGIN CREATE INDEX ic_file ON core_file_journal (chunkid) END",
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='if_file') "
    "BEGIN CREATE INDEX if_file ON core_file_journal (fileid) END"};

// One ttl per file: a second insert for the same fileid is rejected, so a new ttl means an update
// or a delete first. There is no foreign key, so a file can be listed here before or after it has
// rows in the file journal.
const DialectText kCreateCoreFileMonitor{
    "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL, "
    "ttl DATETIME NOT NULL, UNIQUE (fileid) )",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') "
    "BEGIN CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, "
    "ttl DATETIME NOT NULL,UNIQUE (fileid)) END"};

// Counts pairs of file and chunk, not files: one file of three chunks adds 3.
const std::string_view kFileJournalCountQuery = "SELECT COUNT(*) FROM core_file_journal";

// One row per file, tied to its tier by source. parentid has no foreign key, so a child may be
// stored before its parent. TEXT ends at 65535 bytes on MySQL but at about 2 GB on SQL Server, so
// long metadata can fit one server and not the other.
const DialectText kCreateCoreMetadataJournal{
    "CREATE TABLE IF NOT EXISTS core_metadata_journal (fileid VARCHAR(36) NOT NULL, "
    "source INT UNSIGNED NOT NULL, parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, "
    "isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') "
    "BEGIN CREATE TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, "
    "source INT NOT NULL, parentid VARCHAR(36) NOT NULL, name NVARCHAR(255) NOT NULL, "
    "isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) END"};

// Joined on fileid, the primary key, so a row is matched to itself only. kMetadataUpdate changes
// the other columns and leaves fileid alone, which this join relies on.
const TriggerRow kMetadataTrigger{
    "manageCoreMetadataJournalTriggers",
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='metajournal_time_trigger') "
    "BEGIN DROP TRIGGER metajournal_time_trigger END",
    "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS "
    "UPDATE t set time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i "
    "on t.fileid = i.fileid"};

// ---- Prepared statements ----

namespace {

// For a statement that both servers read alike, the question marks for its parameters included.
constexpr DialectText Same(std::string_view text) { return {text, text}; }

// Ends in a comma so that a time column can be put in before the size. The size is therefore
// column 6 in kChunkObject but column 7 in kChunkObjectUtc, and the code that scans the rows must
// follow that.
#define VYR_CHUNK_OBJECT_COLUMNS                                                            \
  "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, " \
  "core_object_journal.enckey, core_object_journal.usecount, "
// Gives at most one row: chunkid is the primary key of the chunks and objectid that of the
// objects. An unknown chunk gives none.
#define VYR_CHUNK_OBJECT_FROM                                                                    \
  "FROM core_chunk_journal INNER JOIN core_object_journal "                                      \
  "ON core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?"
// Sixteen columns and sixteen parameters, bound in the order of the list. The SQL Server form
// appends a select of SCOPE_IDENTITY() to return the new id, which leaves out ids generated inside
// triggers; it is a second result that the caller has to read.
#define VYR_RUNHISTORY_INSERT                                                                    \
  "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, "  \
  "status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "     \
  "datasizedeleted,estimatedspace,estimateforrecall,policyid) "                                  \
  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
// Ends after "status = ", so the user adds a quoted status. It selects 14 columns, without the two
// estimate columns that the query by id adds at its end, so the two row shapes cannot share one
// scan.
#define VYR_RUNHISTORY_OF_TIER                                                                    \
  "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, " \
  "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted "            \
  "FROM policy_runhistory WHERE cloudtierid = ? AND status = "
// The id and both times are left out, so the server fills them. As with the runs, only the SQL
// Server form adds the select for the new id.
#define VYR_POLICY_INSERT                                                                         \
  "INSERT INTO policy_policies (name, description, version, rules, masterid, status) "            \
  "VALUES (?, ?, ?, ?, ?, ?)"

// The failure rules of the prepares, by journal.
constexpr FailRule Engine(std::string_view message) { return Wrap(message); }

// The error goes back unchanged and the log entry names the failed step, so the format needs one
// %v for the cause.
constexpr FailRule Encrypt(std::string_view format) {
  return {Outcome::kPassOn, {}, {Level::kError, kData, format, LogArg::kCause, false}};
}

// The same words serve the error and the log entry, but the line break belongs to the log format
// alone and must not get into the error's text.
constexpr FailRule ObjectPrepare() {
  return {Outcome::kWrapWithCauseText,
          "Prepared statement for querying from object journal failed %v",
          {Level::kDebug, kPolicy, "Prepared statement for querying from object journal failed %v\n",
           LogArg::kNewError, true}};
}

// The log format stays empty because the entry is the message itself (LogArg::kMessage), which
// keeps the wording in one place. kFileTime has a rule of the same shape.
constexpr FailRule ChunkPrepare() {
  return {Outcome::kWrapWithCauseText,
          " Prepared statement for querying from chunk and object journal failed, %v",
          {Level::kError, kData, {}, LogArg::kMessage, true}};
}

// A missing row would compile, leaving an empty one at the end. The soft delete binds the same id
// three times and marks the policy, the rows with its nonzero masterid, and its master. With
// policy 1 as master of 2 and 3, deleting 2 marks 1, 2 and 3; deleting 1, whose masterid is 0,
// marks only 1. The inner "select *" is there because MySQL refuses to read the updated table
// directly in a subquery.
const std::array<PreparedRow, kPreparedCount> kPrepared{{
    {Prepared::kCloudAccountDeleteById, "cloud accounts", "delete by id",
     Same("DELETE FROM policy_cloudaccounts WHERE id = ?"),
     Engine("Error preparing statement for deleting from cloud account table by ID, query: %s")},
    {Prepared::kAgentInsert, "agents", "insert",
     Same("INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) "
          "VALUES (?, ?, ?, ?, ?, ?)"),
     Engine("Error preparing statement for inserting to agents table, query: %s")},
    {Prepared::kAgentDeleteById, "agents", "delete by id", Same("DELETE FROM policy_agents WHERE id = ?"),
     Engine("Error preparing statement for deleting from agents table, query: %s")},
    {Prepared::kPolicyInsert, "policies", "insert",
     {VYR_POLICY_INSERT, VYR_POLICY_INSERT "; select SCOPE_IDENTITY()"},
     Engine("Error preparing statement for inserting to policy table, query: %s")},
    {Prepared::kPolicySoftDeleteById, "policies", "soft delete by id",
     Same("UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  "
          "FROM (select * from policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  "
          "id = (SELECT masterid FROM (select * from policy_policies) AS t2 WHERE id = ?)"),
     Engine("Error preparing statement for deleting from policy table by ID, query: %s")},
    {Prepared::kPolicyUpdateById, "policies", "update by id",
     Same("UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?"),
     Engine("Error preparing statement for updating to policy table by ID, query: %s")},
    {Prepared::kTierDeleteById, "tiers", "delete by id", Same("DELETE FROM policy_tiers WHERE id = ?"),
     Engine("Error preparing statement for deleting from cloud tier table by ID, query: %s")},

    {Prepared::kRunHistoryInsert, "run history", "insert",
     {VYR_RUNHISTORY_INSERT, VYR_RUNHISTORY_INSERT "; select SCOPE_IDENTITY()"},
     Engine("Error preparing statement for inserting to run-history table")},
    {Prepared::kRunHistoryById, "run history", "run by id",
     Same("SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
          "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "
          "estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = ? "),
     Engine("Error preparing statement for query by ID run-history table")},
    {Prepared::kRunHistoryRunningOfTier, "run history", "running runs of a tier",
     Same(VYR_RUNHISTORY_OF_TIER "'running'"),
     Engine("Error preparing statement for query by tier(running) from run-history table")},
    {Prepared::kRunHistoryStoppedOfTier, "run history", "stopped runs of a tier",
     Same(VYR_RUNHISTORY_OF_TIER "'stopped'"),
     Engine("Error preparing statement for query by tier(stopped) from run-history table")},
    {Prepared::kRunHistoryChangeStatus, "run history", "change status",
     Same("UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? "),
     Engine("Error preparing statement for updating status for all running jobs in run-history table")},

    {Prepared::kEncryptInsertKey, "encrypt", "insert key",
     Same("INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)"),
     Encrypt("Prepared statement for inserting into encrypt journal failed, %v\n")},
    {Prepared::kEncryptKeyById, "encrypt", "key by id",
     Same("SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?"),
     Encrypt("Prepared statement for querying key from encrypt journal failed, %v\n")},
    {Prepared::kEncryptCountOfKey, "encrypt", "count of a key",
     Same("SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?"),
     Encrypt("Prepared statement for checking encryptKey from encrypt journal failed, %v\n")},
    {Prepared::kEncryptInsertPolicy, "encrypt", "insert policy",
     Same("INSERT INTO encrypt_policy (encryptPol) VALUES (?)"),
     Encrypt("Prepared statement for inserting into encrypt journal failed, %v\n")},
    {Prepared::kEncryptUpdatePolicy, "encrypt", "update policy",
     {"UPDATE encrypt_policy set encryptPol=? limit 1 ", "UPDATE TOP(1) encrypt_policy set encryptPol=?"},
     Encrypt("Prepared statement for updating current encrypt policy, %v\n")},
    {Prepared::kEncryptReadPolicy, "encrypt", "read policy", Same("SELECT encryptPol FROM encrypt_policy "),
     Encrypt("Prepared statement for querying key from encrypt journal failed, %v\n")},

    {Prepared::kObjectTargetBucket, "objects", "target and bucket of an object",
     Same("SELECT target,bucket FROM core_object_journal WHERE objectid = ?"), ObjectPrepare()},
    {Prepared::kChunkObject, "chunks", "object of a chunk",
     Same(VYR_CHUNK_OBJECT_COLUMNS "core_object_journal.size " VYR_CHUNK_OBJECT_FROM), ChunkPrepare()},
    {Prepared::kChunkObjectUtc, "chunks", "object of a chunk with the chunk's time in UTC",
     {VYR_CHUNK_OBJECT_COLUMNS
      "CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00'), "
      "core_object_journal.size " VYR_CHUNK_OBJECT_FROM,
      VYR_CHUNK_OBJECT_COLUMNS
      "DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), "
      "core_object_journal.size " VYR_CHUNK_OBJECT_FROM},
     ChunkPrepare()},
    {Prepared::kFileChunks, "files", "chunks of a file",
     Same("SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?"),
     {Outcome::kPassOn,
      {},
      {Level::kError, kData, "Prepared statement for retrieving from file journal failed, %v\n", LogArg::kCause,
       false}}},
    {Prepared::kFileTime, "files", "time of a file",
     {"SELECT time FROM core_file_journal  WHERE fileid = ?",
      "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?"},
     {Outcome::kWrapWithCauseText,
      " Prepared statement for querying from file journal failed, %v",
      {Level::kError, kData, {}, LogArg::kMessage, true}}},
    {Prepared::kMetadataInsert, "metadata", "insert",
     Same("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
          "VALUES (?, ?, ?, ?, ?, ?)"),
     Wrap("Prepared statement for inserting into metadata journal failed")},
    {Prepared::kMetadataOfFile, "metadata", "metadata of a file",
     Same("SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?"),
     Wrap("Prepared statement for querying from metadata journal failed")},
    {Prepared::kMetadataUpdate, "metadata", "update",
     Same("UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?"),
     Wrap("Prepared statement for updating into metadata journal failed")},
    {Prepared::kMetadataNameOfFile, "metadata", "name of a file",
     Same("SELECT name FROM core_metadata_journal WHERE fileid = ?"),
     Wrap("Prepared statement for checking fileid from metadata journal failed")},
}};

#undef VYR_CHUNK_OBJECT_COLUMNS
#undef VYR_CHUNK_OBJECT_FROM
#undef VYR_RUNHISTORY_INSERT
#undef VYR_RUNHISTORY_OF_TIER
#undef VYR_POLICY_INSERT

// ---- Failure rules of the other steps, indexed by Step ----

constexpr FailRule Files(std::string_view format, std::string_view module = kData) {
  // The caller gets the server's error as it came, so the log entry is the one place that says
  // which step failed. The module is DATA unless given, as it is for the file monitor.
  return {Outcome::kPassOn, {}, {Level::kError, module, format, LogArg::kCause, false}};
}

// Message and format are separate because only the log entry has a %v and a line break. The entry
// shows the new, wrapped error, at debug level.
constexpr FailRule Object(std::string_view message, std::string_view format) {
  return {Outcome::kWrap, message, {Level::kDebug, kPolicy, format, LogArg::kNewError, true}};
}

// The name in front of each rule is a comment that the compiler does not check against Step; two
// swapped rows would build and report the wrong step. The offset rename is the one step that goes
// on after a failure, since it fails on each table that already has the new column name. Object
// creation and object indexes share their texts, so the log does not tell them apart.
const FailRule kRules[] = {
    /* kCloudAccountCreate */ Wrap("Error creating cloud accounts table"),
    /* kCloudAccountTriggers */ Wrap("Error creating cloud accounts triggers"),
    /* kAgentCreate */ Wrap("Error creating agents table"),
    /* kAgentAlter */ Wrap("Error altering policy_agents table"),
    /* kAgentTriggers */ Wrap("Error creating policy agent triggers"),
    /* kPolicyCreate */ Wrap("Error creating policies table"),
    /* kPolicyAlter */ Wrap("Error altering policies table"),
    /* kTierCreate */ Wrap("Error creating tier table"),
    /* kTierAlter */ Wrap("Error altering tier table"),
    /* kTierView */ Wrap("Error creating tiers view table"),
    /* kRunHistoryCreate */ Wrap("Error creating run-history table"),
    /* kRunHistoryAlter */ Wrap("Error altering run-history table"),
    /* kRunHistoryView */ Wrap("Error creating view for run information for latest"),
    /* kEncryptJournalCreate */ Encrypt("Init Encrypt journal failed, %v\n"),
    /* kEncryptPoolCreate */ Encrypt("Init Encrypt pool failed, %v\n"),
    /* kEncryptPolicyCreate */ Encrypt("Init Encrypt Policy failed, %v\n"),
    /* kObjectCreate */ Object("Init Object journal failed", "Init Object journal failed, %v\n"),
    /* kObjectAlter */ Object("Alter Object journal failed", "Alter Object journal failed, %v\n"),
    /* kObjectIndexes */ Object("Init Object journal failed", "Init Object journal failed, %v\n"),
    /* kChunkCreate */
    {Outcome::kWrap,
     "Init Chunk journal failed",
     {Level::kError, kData, "Init Chunk journal failed, %v\n", LogArg::kNewError, true}},
    /* kFileCreate */ Files("Init File journal failed, %v\n"),
    /* kFileCascadeLookup */ Files("Alter File journal failed to find constraint to drop, %v\n"),
    /* kFileCascadeReplace */ Files("Alter File journal drop failed, %v\n"),
    /* kFileOffsetRename */
    {Outcome::kGoOn,
     {},
     {Level::kDebug, kData, "Alter File journal offset chunk failed, maybe column has been already altered, %v\n",
      LogArg::kCause, false}},
    /* kFileIndexes */
    {Outcome::kWrap,
     "Init File journal failed",
     {Level::kDebug, kData, "Init File journal failed, %v\n", LogArg::kNewError, true}},
    /* kFileMonitorCreate */ Files("Init File Monitors failed, %v\n", kMdata),
    /* kMetadataCreate */ Wrap("Init Metadata journal failed"),
};
// Checks the number of rules, not their order: 27 rules need kMetadataCreate to be 26. A step
// added after it has to take its place here.
static_assert(std::size(kRules) == static_cast<std::size_t>(Step::kMetadataCreate) + 1);

}  // namespace

// For walking through all statements, for example to prepare each in turn. The reference stays
// valid for the whole run.
const std::array<PreparedRow, kPreparedCount>& PreparedStatements() { return kPrepared; }

// at() throws std::out_of_range for an id beyond the table, such as a count value cast to
// Prepared.
const PreparedRow& Row(Prepared id) { return kPrepared.at(static_cast<std::size_t>(id)); }

// The index is not checked, unlike in Row(), so the argument must be one of the named steps.
const FailRule& Rule(Step step) { return kRules[static_cast<std::size_t>(step)]; }

// These closing entries give no cause (LogArg::kNone); the cause is in the error or the entry of
// the step that failed. Their texts have no placeholder and no line break.
const LogRule kCloudAccountOnExit{Level::kDebug, kPolicy, "Cloud account table Initialization failed",
                                  LogArg::kNone, true};
const LogRule kAgentOnExit{Level::kDebug, kPolicy, "Agent table Initialization failed", LogArg::kNone, true};
const LogRule kPolicyOnExit{Level::kDebug, kPolicy, "Policy table Initialization failed", LogArg::kNone, true};
const LogRule kTierOnExit{Level::kDebug, kPolicy, "Cloud tier table Initialization failed", LogArg::kNone, true};
// Logged as an error, whereas the four tables above log theirs at debug level.
const LogRule kRunHistoryOnExit{Level::kError, kPolicy, "Run history table Initialization failed", LogArg::kNone,
                                true};
// An error under DATA, although the steps of this journal have no log entries of their own: their
// rule only wraps.
const LogRule kMetadataOnExit{Level::kError, kData, "Metadata journal Initialization failed", LogArg::kNone, true};

// Reports a success, so it stands apart from the failure rule in the statement's row.
const LogRule kEncryptInsertKeyPrepared{Level::kInfo, kData,
                                        "Prepared statement for inserting into encrypt journal succeeded\n",
                                        LogArg::kNone, false};
// The %s is for the name of the constraint found, which is neither an error nor a message, hence
// kNone.
const LogRule kFileCascadeFound{Level::kDebug, kData, "Constraint to drop be dropped %s\n", LogArg::kNone, false};


// ---- Builders ----

namespace {
// Any type other than DatastoreMSSQL counts as MySQL; there is no third case and no error for an
// unknown value.
bool IsMSSQLType(DatastoreType type) { return type == DatastoreMSSQL; }
// Copies the chosen form, so the caller may change or keep the string without touching the
// constant.
std::string Form(const DialectText& text, DatastoreType type) { return std::string(text.For(IsMSSQLType(type))); }
}  // namespace

// This getter and those below only pick a form; none of them checks whether the table exists, as
// the SQL text does that where needed.
std::string getCreatePolicyCloudAccountQuery(DatastoreType type) { return Form(kCreatePolicyCloudAccount, type); }
std::string getCreatePolicyAgentQuery(DatastoreType type) { return Form(kCreatePolicyAgent, type); }
std::string getCreatePoliciesQuery(DatastoreType type) { return Form(kCreatePolicies, type); }
std::string getCreatePolicyTierQuery(DatastoreType type) { return Form(kCreatePolicyTier, type); }
std::string getAlterPoliciesAgents(DatastoreType type) { return Form(kAlterPoliciesAgents, type); }
std::string getAlterPoliciesQuery(DatastoreType type) { return Form(kAlterPolicies, type); }
std::string getAlterPolicyTierQuery(DatastoreType type) { return Form(kAlterPolicyTier, type); }
std::string getCreatePolicyRunHistoryQuery(DatastoreType type) { return Form(kCreatePolicyRunHistory, type); }
// For MySQL this is the form that adds the foreign key, so it suits a table that has none yet.
std::string getAlterPolicyRunhistoryQuery(DatastoreType type) { return Form(kAlterPolicyRunhistory, type); }
std::string getCreateEncryptJournalQuery(DatastoreType type) { return Form(kCreateEncryptJournal, type); }
std::string getCreateEncryptPoolQuery(DatastoreType type) { return Form(kCreateEncryptPool, type); }
std::string getCreateEncryptPolicyQuery(DatastoreType type) { return Form(kCreateEncryptPolicy, type); }
std::string getCreateCoreObjJournalQuery(DatastoreType type) { return Form(kCreateCoreObjJournal, type); }
std::string getCreateCoreChunkJournalQuery(DatastoreType type) { return Form(kCreateCoreChunkJournal, type); }
std::string getCreateCoreFileJournalQuery(DatastoreType type) { return Form(kCreateCoreFileJournal, type); }
std::string getCreateCoreFileMonitorQuery(DatastoreType type) { return Form(kCreateCoreFileMonitor, type); }
std::string getCreateCoreMetadataJournalQuery(DatastoreType type) { return Form(kCreateCoreMetadataJournal, type); }
std::string getAlterCoreObjJournalQuery(DatastoreType type) { return Form(kAlterCoreObjJournal, type); }
// The text comes back with its %s still in place. FileJournalKeyReplacement gives one that is
// filled in and also restores the key.
std::string getAlterCoreFileJournalDropQuery(DatastoreType type) { return Form(kAlterCoreFileJournalDrop, type); }
std::string getAlterCoreFileJournalOffsetQuery(DatastoreType type) { return Form(kAlterCoreFileJournalOffset, type); }
// Takes the text from the prepared row, so this getter and the prepared statement cannot drift
// apart. The two below do the same.
std::string getUpdateEncryptionPolicy(DatastoreType type) {
  return Form(Row(Prepared::kEncryptUpdatePolicy).text, type);
}
// MySQL converts from the session's time zone. SQL Server adds the present gap between local time
// and UTC: on a server two hours ahead the gap is -7200 seconds, and a chunk time of 14:00 becomes
// 12:00. The gap is that of the moment of the query, not of the stored time, which matters across
// a change to or from summer time.
std::string selectFromCoreChunkByTimeQuery(DatastoreType type) {
  return Form(Row(Prepared::kChunkObjectUtc).text, type);
}
// On SQL Server the time comes as text in style 121, such as 2001-02-03 04:05:06.789; on MySQL it
// is the column itself. A file of several chunks gives one row for each.
std::string getTimeFromFileJournal(DatastoreType type) { return Form(Row(Prepared::kFileTime).text, type); }

// Makes any name usable as a single identifier by doubling the closing mark inside it. On SQL
// Server a]b becomes [a]]b], while a[b becomes [a[b], since an opening bracket needs no doubling.
// On MySQL a`b becomes `a``b`. The name must be raw: one that is already quoted would be quoted
// again. An empty name gives an empty pair of marks, which the servers reject.
std::string QuoteIdentifier(std::string_view name, bool mssql) {
  const char open = mssql ? '[' : '`';
  const char close = mssql ? ']' : '`';
  std::string out(1, open);
  for (const char c : name) {
    out.push_back(c);
    // Without the second mark the identifier would end here and the rest of the name would be read
    // as SQL.
    if (c == close) out.push_back(close);
  }
  out.push_back(close);
  return out;
}

// Builds the text that swaps a cascading key of the file journal for one without cascade; name is
// the constraint that kFileJournalCascadeLookup found. For fk_1 on MySQL it begins "ALTER TABLE
// core_file_journal DROP FOREIGN KEY `fk_1`, ADD FOREIGN KEY (chunkid)". On SQL Server the result
// is several statements to be sent as one text.
std::string FileJournalKeyReplacement(std::string_view name, bool mssql) {
  // A copy, because the placeholder is replaced in place and the constant is shared.
  std::string drop(kAlterCoreFileJournalDrop.For(mssql));
  // The 2 is the length of "%s". Only this first one is replaced, so a "%s" within the name itself
  // stays as it is. If the constant lost its placeholder, replace() would throw std::out_of_range.
  drop.replace(drop.find("%s"), 2, QuoteIdentifier(name, mssql));
  // MySQL commits at each ALTER TABLE, so a transaction around two of them would not hold them
  // together. SQL Server can roll such changes back, which is why its form uses one.
  if (!mssql) {
    // One ALTER TABLE: the server applies both clauses or neither.
    return drop + ", ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)";
  }
  // XACT_ABORT rolls the whole transaction back on any error, so the key is
  // never left dropped without its replacement.
  return "SET XACT_ABORT ON; BEGIN TRANSACTION; " + drop + "; " + std::string(kFileJournalKeyPutBack) +
         "; COMMIT TRANSACTION; SET XACT_ABORT OFF";
}

}  // namespace vyr::vtssql
