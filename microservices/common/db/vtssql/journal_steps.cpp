#include "microservices/common/db/vtssql/journal_steps.h"

#include "shared/base/format.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::vtssql::internal {

namespace {

error NotOpen() { return NewError("sql: database is closed"); }

}  // namespace

void Log(const LogRule& rule, const error& status, const std::optional<std::string>& operand) {
  if (!rule.level) return;
  const std::string message =
      operand ? base::Sprintf(rule.format, *operand) : std::string(rule.format);
  const vlog::LogFields fields{std::string(rule.module), vlog::kOpInit, rule.status ? status : nullptr};
  switch (*rule.level) {
    case vlog::Level::kError:
      fields.Error(message);
      break;
    case vlog::Level::kInfo:
      fields.Info(message);
      break;
    case vlog::Level::kDebug:
      fields.Debug(message);
      break;
    default:
      fields.Warnf("%s", message);
      break;
  }
}

error Fail(const FailRule& rule, const error& cause, std::string_view statement) {
  error result;
  switch (rule.outcome) {
    case Outcome::kWrap: {
      std::string message(rule.message);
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
    case Outcome::kGoOn:
      break;
  }
  switch (rule.log.arg) {
    case LogArg::kNone:
      Log(rule.log, result);
      break;
    case LogArg::kCause:
      Log(rule.log, result, ErrorText(cause));
      break;
    case LogArg::kNewError:
      Log(rule.log, result, ErrorText(result));
      break;
    case LogArg::kMessage: {
      const auto own = vtserr::AsError(result);
      LogRule plain = rule.log;
      plain.format = {};
      const std::string text = own ? own->Message() : ErrorText(result);
      plain.format = text;
      Log(plain, result);
      break;
    }
  }
  return result;
}

error RunStep(SqlDB& handle, Step step, std::string_view text) {
  if (text.empty()) return nullptr;
  if (!handle.db) return Fail(Rule(step), NotOpen(), text);
  if (auto res = handle.db->Exec(text); !res.ok()) return Fail(Rule(step), res.err, text);
  return nullptr;
}

error PrepareStmt(SqlDB& handle, Prepared id) {
  const PreparedRow& row = Row(id);
  const std::string_view text = row.text.For(IsMSSQL(handle));
  if (!handle.db) return Fail(row.fail, NotOpen(), text);
  auto stmt = handle.db->Prepare(text);
  if (!stmt.ok()) return Fail(row.fail, stmt.err, text);
  (*handle.journals)[id] = std::move(stmt.value);
  return nullptr;
}

void CloseStmt(SqlDB& handle, Prepared id) {
  db::StmtPtr& stmt = (*handle.journals)[id];
  if (!stmt) return;
  (void)stmt->Close();
  stmt.reset();
}

error WithExitEntry(const LogRule& on_exit, const std::function<error()>& body) {
  error err = body();
  if (err) Log(on_exit, err);
  return err;
}

error RunAll(db::DB& handle, std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    if (auto res = handle.Exec(text); !res.ok()) return res.err;
  }
  return nullptr;
}

}  // namespace vyr::vtssql::internal
