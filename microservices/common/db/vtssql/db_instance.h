// Package db's handle on the journal store: the same one as vtssql's.
#pragma once

#include "microservices/common/db/vtssql/vtssql.h"

namespace vyr::db {

// The same handle as vtssql::Instance().
vtssql::SqlDB& Instance();

}  // namespace vyr::db
