// The journals' state inside SqlDB: the statements each set-up prepares
// and its clean-up closes. The journals own this header.
#pragma once

#include <map>
#include <string>

#include "microservices/common/db/sql.h"
#include "microservices/common/db/vtssql/vtssql.h"

namespace vyr::vtssql {

struct JournalState {
  // Prepared statements by name ("policy.insert", ...).
  std::map<std::string, db::StmtPtr> stmts;
};

}  // namespace vyr::vtssql
