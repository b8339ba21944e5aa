// Opening a pool through the dialect's real driver.
#include "microservices/common/db/sql.h"

namespace vyr::db {

Result<DBPtr> Open(const ConnConfig&, const PoolOptions&) { return NewError("sql: no driver yet"); }

}  // namespace vyr::db
