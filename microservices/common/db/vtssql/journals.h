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
