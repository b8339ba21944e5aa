// The journals of the product database: what their set-ups and clean-ups
// (SqlDB's init...Journal and fini...Journal) keep, the operations that
// make the SQL Server triggers, indexes and the views, and the counts the
// telemetry tool reads. The statements themselves are data
// (journal_statements.h).
//
// The set-ups run at start-up inside Init, the clean-ups inside Fini, both
// on one task; in between the prepared statements may be used by any task.
#pragma once

#include <array>
#include <cstdint>

#include "microservices/common/db/sql.h"
#include "microservices/common/db/vtssql/journal_statements.h"
#include "microservices/common/db/vtssql/vtssql.h"

namespace vyr::vtssql {

struct JournalState {
  // The prepared statements, indexed by Prepared; null until prepared and
  // again once closed.
  std::array<db::StmtPtr, kPreparedCount> stmts;

  const db::StmtPtr& operator[](Prepared id) const { return stmts[static_cast<std::size_t>(id)]; }
  db::StmtPtr& operator[](Prepared id) { return stmts[static_cast<std::size_t>(id)]; }
};

// The statement builders: each statement in the form of the dialect (SQL
// Server for DatastoreMSSQL, MySQL for every other value). The creates;
// the upgrades (getAlterCoreObjJournalQuery: empty for SQL Server, no
// upgrade; getAlterPolicyRunhistoryQuery: MySQL's form with its foreign-key
// clause, which a start runs only while the key is missing); the drop
// format of the cascading file key ("%s": the key's name as a quoted
// identifier); the rename of `offset`.
std::string getCreatePolicyCloudAccountQuery(DatastoreType type);
std::string getCreatePolicyAgentQuery(DatastoreType type);
std::string getCreatePoliciesQuery(DatastoreType type);
std::string getCreatePolicyTierQuery(DatastoreType type);
std::string getAlterPoliciesAgents(DatastoreType type);
std::string getAlterPoliciesQuery(DatastoreType type);
std::string getAlterPolicyTierQuery(DatastoreType type);
std::string getCreatePolicyRunHistoryQuery(DatastoreType type);
std::string getAlterPolicyRunhistoryQuery(DatastoreType type);
std::string getCreateEncryptJournalQuery(DatastoreType type);
std::string getCreateEncryptPoolQuery(DatastoreType type);
std::string getCreateEncryptPolicyQuery(DatastoreType type);
std::string getCreateCoreObjJournalQuery(DatastoreType type);
std::string getCreateCoreChunkJournalQuery(DatastoreType type);
std::string getCreateCoreFileJournalQuery(DatastoreType type);
std::string getCreateCoreFileMonitorQuery(DatastoreType type);
std::string getCreateCoreMetadataJournalQuery(DatastoreType type);
std::string getAlterCoreObjJournalQuery(DatastoreType type);
std::string getAlterCoreFileJournalDropQuery(DatastoreType type);
std::string getAlterCoreFileJournalOffsetQuery(DatastoreType type);
// The encrypt journal's update-policy statement, the chunk statement with
// the chunk's time in UTC and the file-time statement, in the dialect's form.
std::string getUpdateEncryptionPolicy(DatastoreType type);
std::string selectFromCoreChunkByTimeQuery(DatastoreType type);
std::string getTimeFromFileJournal(DatastoreType type);

// SQL Server: drop the table's update trigger when present, then create it;
// the first failing statement's error. MySQL: nothing runs, null.
error managePolicyCloudAccountTriggers(db::DB& handle);
error managePolicyAgentTriggers(db::DB& handle);
error managePoliciesTriggers(db::DB& handle);
error managePolicyTierTriggers(db::DB& handle);
error manageCoreChunkTriggers(db::DB& handle);
error manageCoreMetadataJournalTriggers(db::DB& handle);

// SQL Server: the guarded index statements in order, stopping at the first
// failure. MySQL: nothing runs (the creates declare the indexes), null.
error manageObjectIndexes(db::DB& handle);
error manageFileIndexes(db::DB& handle);

// SQL Server: drop the view when present, then create it. MySQL: one
// CREATE OR REPLACE VIEW. The first failing statement's error.
error managePolicyTierView(db::DB& handle);
error managePolicyRunHistoryView(db::DB& handle);

// The row counts: the count, or 0 and the query's (or the read's) error
// unchanged. Policies count soft-deleted ones too; the file journal counts
// rows, that is chunks of files.
Result<int64_t> GetPolicyCount(const SqlDB& handle);
Result<int64_t> GetCountInRHist(const SqlDB& handle);
Result<uint64_t> GetCountFromFileJournal(const SqlDB& handle);

}  // namespace vyr::vtssql
