/*
 * Runs the set-up statements of the journals and turns each failure into an error plus a log entry
 * by looking up a rule. RunStep, PrepareStmt and ManageStep send failures through Fail, which
 * builds the result first and logs second, so that the entry can carry the new error. The helpers
 * that take a bare db::DB return the driver's error as it is, and ManageStep puts the step's rule
 * on it. A null result means go on.
 */
#include "microservices/common/db/vtssql/journal_steps.h"

#include "shared/base/format.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::vtssql::internal {

// The format is expanded only when there is an operand. Without one it is copied as it stands, so
// a percent sign in it is plain text.
void Log(const LogRule& rule, const error& status, const std::optional<std::string>& operand,
         vlog::SourceLocation where) {
  if (!rule.level) return;
  const std::string message =
      operand ? base::Sprintf(rule.format, *operand) : std::string(rule.format);
  const vlog::LogFields fields{std::string(rule.module), vlog::kOpInit, rule.status ? status : nullptr};
  const vlog::OperandAt at(message, where);
  switch (*rule.level) {
    case vlog::Level::kError:
      fields.Error(at);
      break;
    case vlog::Level::kInfo:
      fields.Info(at);
      break;
    default:
      fields.Debug(at);
      break;
  }
}

error Fail(const FailRule& rule, const error& cause, std::string_view statement, vlog::SourceLocation where) {
  error result;
  switch (rule.outcome) {
    case Outcome::kWrap: {
      std::string message(rule.message);
      // Replaces text instead of formatting, so percent signs in the SQL are not read as verbs. In
      // "query: %s" the verb is found at 7, and its two characters give way to the statement.
      if (const auto at = message.find("%s"); at != std::string::npos) {
        message.replace(at, 2, statement);
      }
      result = vtserr::New(vtserr::ErrInitDBFailed, std::move(message), cause);
      break;
    }
    case Outcome::kWrapWithCauseText:
      result = vtserr::New(vtserr::ErrInitDBFailed, base::Sprintf(rule.message, cause), cause);
      break;
    case Outcome::kPassOn:
      result = cause;
      break;
    // The result stays null, so the caller takes the failed step as done.
    case Outcome::kGoOn:
      break;
  }
  switch (rule.log.arg) {
    case LogArg::kNone:
      Log(rule.log, result, std::nullopt, where);
      break;
    case LogArg::kCause:
      Log(rule.log, result, ErrorText(cause), where);
      break;
    case LogArg::kNewError:
      Log(rule.log, result, ErrorText(result), where);
      break;
    case LogArg::kMessage: {
      // A plain entry whose one operand is the new error's message.
      const auto own = vtserr::AsError(result);
      const std::string text = own ? own->Message() : ErrorText(result);
      // The message may quote SQL with percent signs; as a format without an operand it is printed
      // unchanged.
      LogRule plain = rule.log;
      plain.format = text;
      Log(plain, result, std::nullopt, where);
      break;
    }
  }
  return result;
}

error RunStep(SqlDB& handle, Step step, std::string_view text, vlog::SourceLocation where) {
  // Tested before the pool, so an empty text succeeds even on a closed handle.
  if (text.empty()) return nullptr;
  if (!handle.db) return Fail(Rule(step), NotOpen(), text, where);
  if (auto res = handle.db->Exec(text); !res.ok()) return Fail(Rule(step), res.err, text, where);
  return nullptr;
}

error PrepareStmt(SqlDB& handle, Prepared id, vlog::SourceLocation where) {
  const PreparedRow& row = Row(id);
  const std::string_view text = row.text.For(IsMSSQL(handle));
  if (!handle.db) return Fail(row.fail, NotOpen(), text, where);
  auto stmt = handle.db->Prepare(text);
  if (!stmt.ok()) return Fail(row.fail, stmt.err, text, where);
  (*handle.journals)[id] = std::move(stmt.value);
  return nullptr;
}

// The slot is null afterwards, so a second call does nothing, and a clean-up can follow a set-up
// that stopped halfway.
void CloseStmt(SqlDB& handle, Prepared id) {
  db::StmtPtr& stmt = (*handle.journals)[id];
  if (!stmt) return;
  (void)stmt->Close();
  stmt.reset();
}

error ExitEntry(const LogRule& on_exit, error err, vlog::SourceLocation where) {
  if (err) Log(on_exit, err, std::nullopt, where);
  return err;
}

error RunAll(db::DB& handle, std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    if (auto res = handle.Exec(text); !res.ok()) return res.err;
  }
  return nullptr;
}

error ManageTrigger(db::DB& handle, const TriggerRow& trigger) {
  if (!IsMSSQL(handle)) return nullptr;
  return RunAll(handle, {trigger.drop, trigger.create});
}

error ManageIndexes(db::DB& handle, std::span<const std::string_view> indexes) {
  if (!IsMSSQL(handle)) return nullptr;
  for (const std::string_view text : indexes) {
    if (auto res = handle.Exec(text); !res.ok()) return res.err;
  }
  return nullptr;
}

// On SQL Server the view is absent between the two statements, and stays so if the create fails.
error ManageView(db::DB& handle, const ViewRow& view) {
  if (!IsMSSQL(handle)) return RunAll(handle, {view.replace_mysql});
  return RunAll(handle, {view.drop_mssql, view.create_mssql});
}

error ManageStep(SqlDB& handle, Step step, error (*manage)(db::DB&), vlog::SourceLocation where) {
  if (!handle.db) return Fail(Rule(step), NotOpen(), {}, where);
  if (error err = manage(*handle.db)) return Fail(Rule(step), err, {}, where);
  return nullptr;
}

void ManageIgnored(SqlDB& handle, error (*manage)(db::DB&)) {
  if (handle.db) (void)manage(*handle.db);
}

}  // namespace vyr::vtssql::internal
