// The product's SQL journal store behind the tool's TelemetryStore: the
// process's one store handle, started by Init and shut down by Fini, and the
// three row counts the data file carries.
#include <cstdlib>
#include <string>

#include "microservices/common/db/freetds.h"
#include "microservices/common/db/vtssql/db_instance.h"
#include "microservices/common/db/vtssql/vtssql.h"
#include "shared/base/error.h"
#include "shared/vzk/vzk.h"
#include "tools/vyrtelemetry/telemetry.h"

namespace vyr::vyrtelemetry {

namespace {

// An encrypted SQL Server connection verifies its server only through the
// FreeTDS trust, which has to be in place before the store's first
// connection and is set up here, on the main task. Only the store's address
// and secure flag are read for that (the address from the environment when
// the store has none, as the store itself does); the password is left to
// the store. Whatever fails here shows up as the store's own start-up
// failure, with its own message.
void PrepareSqlServerTrust() {
  std::string address;
  auto uri = vzk::GetConfigParam("dburi");
  if (uri.ok() && !uri.value.empty()) {
    address = uri.value;
  } else if (const char* env = std::getenv("DB_URI"); env != nullptr) {
    address = env;
  }
  auto secure = vzk::GetConfigParam("dbsecure");
  if (!secure.ok() || !db::NeedsFreeTdsTrust(address, secure.value)) return;
  (void)db::SetUpFreeTdsTrust();  // the platform's trust store
}

class VtssqlStore final : public TelemetryStore {
 public:
  error Init() override {
    PrepareSqlServerTrust();
    return vtssql::Instance().Init();
  }
  void Fini() override { db::Instance().Fini(); }
  Result<int64_t> GetPolicyCount() override { return db::Instance().GetPolicyCount(); }
  Result<int64_t> GetCountInRHist() override { return db::Instance().GetCountInRHist(); }
  Result<uint64_t> GetCountFromFileJournal() override {
    return db::Instance().GetCountFromFileJournal();
  }
};

}  // namespace

TelemetryStore& ProductStore() {
  static VtssqlStore store;
  return store;
}

}  // namespace vyr::vyrtelemetry
