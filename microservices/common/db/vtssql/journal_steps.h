// How a journal set-up runs its steps: one statement or prepare at a time,
// a failure turned into the step's error and log entry by its FailRule,
// and the on-the-way-out entry of the set-ups that have one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "microservices/common/db/vtssql/journal_statements.h"
#include "microservices/common/db/vtssql/journals.h"
#include "microservices/common/db/vtssql/vtssql.h"
#include "shared/vlog/vlog.h"

namespace vyr::vtssql::internal {

inline bool IsMSSQL(const SqlDB& handle) { return handle.dbType == DatastoreMSSQL; }
inline bool IsMSSQL(const db::DB& handle) { return handle.dialect() == db::Dialect::SQLServer; }

// The error of a step run on a handle that holds no pool.
inline error NotOpen() { return NewError("sql: database is closed"); }

// Writes the entry of `rule` (nothing when it has no level). `status` is
// the entry's status when the rule asks for one; `operand` fills the
// format's verb.
// `where` is the set-up's own position, which a debug-level entry names.
void Log(const LogRule& rule, const error& status, const std::optional<std::string>& operand = std::nullopt,
         vlog::SourceLocation where = vlog::SourceLocation::current());

// The failed step's error, after its log entry: null when the set-up goes
// on. `statement` fills the "%s" of a "query: %s" message.
error Fail(const FailRule& rule, const error& cause, std::string_view statement = {},
           vlog::SourceLocation where = vlog::SourceLocation::current());

// Runs `text` (no arguments) on the handle's pool; an empty text runs
// nothing. A failure ends as `step`'s rule says.
error RunStep(SqlDB& handle, Step step, std::string_view text,
              vlog::SourceLocation where = vlog::SourceLocation::current());

// Prepares statement `id` in the handle's dialect and keeps it; a failure
// ends as the statement's rule says.
error PrepareStmt(SqlDB& handle, Prepared id, vlog::SourceLocation where = vlog::SourceLocation::current());

// Closes statement `id` when it was prepared, dropping the close error.
void CloseStmt(SqlDB& handle, Prepared id);

// The on-the-way-out entry of a set-up: when `err` (what the set-up
// returns) is an error, writes `on_exit` with it as status. Returns `err`.
error ExitEntry(const LogRule& on_exit, error err, vlog::SourceLocation where = vlog::SourceLocation::current());

// Runs `texts` in order on `handle`, stopping at the first failure.
error RunAll(db::DB& handle, std::initializer_list<std::string_view> texts);

// SQL Server only: drops and makes `trigger` again (nothing on MySQL).
error ManageTrigger(db::DB& handle, const TriggerRow& trigger);
// SQL Server only: runs the index statements in order (nothing on MySQL).
error ManageIndexes(db::DB& handle, std::span<const std::string_view> indexes);
// Replaces `view` in the handle's dialect.
error ManageView(db::DB& handle, const ViewRow& view);

// A manage operation as a step: its error ends as `step`'s rule says.
error ManageStep(SqlDB& handle, Step step, error (*manage)(db::DB&),
                 vlog::SourceLocation where = vlog::SourceLocation::current());
// A manage operation whose failure the set-up does not mind.
void ManageIgnored(SqlDB& handle, error (*manage)(db::DB&));

// Runs a count query as a one-row query: the count, or 0 and the query's
// (or the read's) error unchanged.
template <class T>
Result<T> Count(const SqlDB& handle, std::string_view query) {
  if (!handle.db) return NotOpen();
  auto row = handle.db->QueryRow(query);
  if (!row.ok()) return row.err;
  auto count = row.value.Int64(0);
  if (!count.ok()) return count.err;
  return static_cast<T>(count.value);
}

}  // namespace vyr::vtssql::internal
