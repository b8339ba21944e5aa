// The statements of the journals of the product database as data: every
// table, view, trigger, index and upgrade, the prepared statements and the
// counts, each in the form of both dialects, and for every set-up step the
// rule its failure follows (the error returned, the log entry written).
//
// The set-ups (journals_engine.cpp, journals_core.cpp) walk these rows in
// their fixed orders; nothing here touches a database.
//
// Thread-safety: constant data, read from any task.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/vlog/vlog.h"

namespace vyr::vtssql {

// A statement in the forms of the two dialects. An empty form means that
// the step runs nothing in that dialect.
struct DialectText {
  std::string_view mysql;
  std::string_view mssql;

  // The form of the dialect: the SQL Server form for `mssql`, else MySQL's.
  std::string_view For(bool mssql) const { return mssql ? this->mssql : mysql; }
};

// What the returned error of a failed step is.
enum class Outcome {
  // A new error of code ErrInitDBFailed with `message` (its "%s", when it
  // has one, filled with the statement's text) and the failure as cause.
  kWrap,
  // The same, `message`'s "%v" filled with the failure's text.
  kWrapWithCauseText,
  // The driver's error, unchanged.
  kPassOn,
  // Nothing: the failure is logged and the set-up goes on.
  kGoOn,
};

// What a log entry carries as its one operand.
enum class LogArg {
  kNone,      // the format alone
  kCause,     // the failure, as the format's "%v"
  kNewError,  // the returned new error, as the format's "%v"
  kMessage,   // a plain call whose one operand is the new error's message
};

// One log entry through LogFields (operation "INIT").
struct LogRule {
  std::optional<vlog::Level> level;  // none: nothing is logged
  std::string_view module;
  std::string_view format;
  LogArg arg = LogArg::kNone;
  bool status = false;  // the returned error as the entry's status
};

// How one step's failure ends.
struct FailRule {
  Outcome outcome = Outcome::kPassOn;
  std::string_view message;  // kWrap, kWrapWithCauseText
  LogRule log;               // written where the failure happens
};

// ---- Tables, views, triggers, indexes and upgrades ----

// Creates.
extern const DialectText kCreatePolicyCloudAccount;
extern const DialectText kCreatePolicyAgent;
extern const DialectText kCreatePolicies;
extern const DialectText kCreatePolicyTier;
extern const DialectText kCreatePolicyRunHistory;
extern const DialectText kCreateEncryptJournal;
extern const DialectText kCreateEncryptPool;
extern const DialectText kCreateEncryptPolicy;
extern const DialectText kCreateCoreObjJournal;
extern const DialectText kCreateCoreChunkJournal;
extern const DialectText kCreateCoreFileJournal;
extern const DialectText kCreateCoreFileMonitor;
extern const DialectText kCreateCoreMetadataJournal;

// Upgrades. The MySQL run-history upgrade comes in two forms: with its
// foreign-key clause while `policy_runhistory` has no key from `policyid`
// to `policy_policies` (kRunHistoryPolicyKeyCount says whether it has), and
// without it once the key is there, so a start neither adds a second key
// nor copies the table.
extern const DialectText kAlterPoliciesAgents;
extern const DialectText kAlterPolicies;
extern const DialectText kAlterPolicyTier;
extern const DialectText kAlterPolicyRunhistory;
extern const std::string_view kAlterPolicyRunhistoryWithoutKeyMySQL;
extern const std::string_view kRunHistoryPolicyKeyCountMySQL;
extern const DialectText kAlterCoreObjJournal;  // SQL Server: none
extern const DialectText kAlterCoreFileJournalOffset;

// The cascading foreign key of an earlier file journal: the look-up (MySQL:
// only the current database's key, joined on schema and name), the drop
// format ("%s": the name found, as a quoted identifier) and the put-back.
extern const DialectText kFileJournalCascadeLookup;
extern const DialectText kAlterCoreFileJournalDrop;
extern const std::string_view kFileJournalKeyPutBack;

// The update triggers of SQL Server: drop when present, then create.
struct TriggerRow {
  std::string_view operation;
  std::string_view drop;
  std::string_view create;
};
extern const TriggerRow kCloudAccountTrigger;
extern const TriggerRow kAgentTrigger;
extern const TriggerRow kPoliciesTrigger;
extern const TriggerRow kTierTrigger;
extern const TriggerRow kChunkTrigger;
extern const TriggerRow kMetadataTrigger;

// The indexes SQL Server creates apart from the tables, in their order.
extern const std::array<std::string_view, 5> kObjectIndexesMSSQL;
extern const std::array<std::string_view, 2> kFileIndexesMSSQL;

// Views: SQL Server drops and creates, MySQL replaces in one statement.
struct ViewRow {
  std::string_view drop_mssql;
  std::string_view create_mssql;
  std::string_view replace_mysql;
};
// The columns it takes from `policy_tiers` are qualified with the table:
// `region` (and `name`) is also a column of the joined tables, and MySQL
// refuses an unqualified one (error 1052, ambiguous column).
extern const ViewRow kPolicyTierView;
extern const ViewRow kPolicyRunHistoryView;

// The counts the telemetry tool reads.
extern const std::string_view kPolicyCountQuery;
extern const std::string_view kRunHistoryCountQuery;
extern const std::string_view kFileJournalCountQuery;

// ---- Prepared statements ----

// The 27 prepared statements, in the order their set-ups prepare them.
enum class Prepared : std::size_t {
  kCloudAccountDeleteById,
  kAgentInsert,
  kAgentDeleteById,
  kPolicyInsert,
  kPolicySoftDeleteById,
  kPolicyUpdateById,
  kTierDeleteById,
  kRunHistoryInsert,
  kRunHistoryById,
  kRunHistoryRunningOfTier,
  kRunHistoryStoppedOfTier,
  kRunHistoryChangeStatus,
  kEncryptInsertKey,
  kEncryptKeyById,
  kEncryptCountOfKey,
  kEncryptInsertPolicy,
  kEncryptUpdatePolicy,
  kEncryptReadPolicy,
  kObjectTargetBucket,
  kChunkObject,
  kChunkObjectUtc,
  kFileChunks,
  kFileTime,
  kMetadataInsert,
  kMetadataOfFile,
  kMetadataUpdate,
  kMetadataNameOfFile,
};
inline constexpr std::size_t kPreparedCount = 27;

struct PreparedRow {
  Prepared id;
  std::string_view journal;
  std::string_view name;
  DialectText text;  // the same text in both dialects unless the row differs
  FailRule fail;
};

// Every prepared statement, indexed by Prepared.
const std::array<PreparedRow, kPreparedCount>& PreparedStatements();
const PreparedRow& Row(Prepared id);

// ---- Set-up steps other than prepares ----

// Every step of the set-ups with its failure rule (prepares: their rows).
enum class Step {
  kCloudAccountCreate,
  kCloudAccountTriggers,
  kAgentCreate,
  kAgentAlter,
  kAgentTriggers,
  kPolicyCreate,
  kPolicyAlter,
  kTierCreate,
  kTierAlter,
  kTierView,
  kRunHistoryCreate,
  kRunHistoryAlter,
  kRunHistoryView,
  kEncryptJournalCreate,
  kEncryptPoolCreate,
  kEncryptPolicyCreate,
  kObjectCreate,
  kObjectAlter,
  kObjectIndexes,
  kChunkCreate,
  kFileCreate,
  kFileCascadeLookup,
  kFileCascadeReplace,
  kFileOffsetRename,
  kFileIndexes,
  kFileMonitorCreate,
  kMetadataCreate,
};
const FailRule& Rule(Step step);

// The on-the-way-out entries of the set-ups that have one, written when the
// set-up returns an error (the error as status, no operand).
extern const LogRule kCloudAccountOnExit;
extern const LogRule kAgentOnExit;
extern const LogRule kPolicyOnExit;
extern const LogRule kTierOnExit;
extern const LogRule kRunHistoryOnExit;
extern const LogRule kMetadataOnExit;

// The entry after the encrypt journal's key insert is prepared.
extern const LogRule kEncryptInsertKeyPrepared;
// The entry naming the cascading key the file set-up replaces ("%s").
extern const LogRule kFileCascadeFound;

// `name` as an identifier of the dialect, whatever it holds: MySQL
// `name` with "`" doubled, SQL Server [name] with "]" doubled.
std::string QuoteIdentifier(std::string_view name, bool mssql);

// The statement that replaces the cascading key `name` with the plain one
// in one step: MySQL one ALTER TABLE with the drop and the put-back;
// SQL Server both in one transaction that any failure rolls back whole.
std::string FileJournalKeyReplacement(std::string_view name, bool mssql);

}  // namespace vyr::vtssql
