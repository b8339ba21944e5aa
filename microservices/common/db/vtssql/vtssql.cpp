// The journal store's handle, start-up and shutdown.
#include "microservices/common/db/vtssql/vtssql.h"

#include <mutex>

#include "microservices/common/db/vtssql/db_instance.h"
#include "microservices/common/db/vtssql/journals.h"

namespace vyr::vtssql {

SqlDB::SqlDB() : journals(std::make_unique<JournalState>()) {}
SqlDB::~SqlDB() = default;

namespace {
std::once_flag g_once;
SqlDB* g_instance = nullptr;
}  // namespace

SqlDB& Instance() {
  std::call_once(g_once, [] { g_instance = new SqlDB(); });
  return *g_instance;
}

error SqlDB::Init() { return NewError("not built yet"); }
void SqlDB::Fini() {}

}  // namespace vyr::vtssql

namespace vyr::db {
vtssql::SqlDB& Instance() { return vtssql::Instance(); }
}  // namespace vyr::db
