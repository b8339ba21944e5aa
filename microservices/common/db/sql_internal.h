// Shared errors of the SQL back ends.
#pragma once

#include "shared/base/error.h"

namespace vyr::db::internal {

const error& ErrDBClosed();
const error& ErrStmtClosed();
const error& ErrTxDone();

}  // namespace vyr::db::internal
