// The product's SQL journal store behind the tool's TelemetryStore: the
// process's one store handle, started by Init and shut down by Fini, and the
// three row counts the data file carries.
//
// The store package is not part of this build yet: until it is linked here,
// the store cannot start, so a "core" or "standalone" server logs the
// start-up failure and writes no data file.
#include "shared/base/error.h"
#include "tools/vyrtelemetry/telemetry.h"

namespace vyr::vyrtelemetry {

namespace {

constexpr char kNotLinked[] = "SQL journal store not available in this build";

class VtssqlStore final : public TelemetryStore {
 public:
  error Init() override { return NewError(kNotLinked); }
  void Fini() override {}
  Result<int64_t> GetPolicyCount() override { return Result<int64_t>(0, NewError(kNotLinked)); }
  Result<int64_t> GetCountInRHist() override { return Result<int64_t>(0, NewError(kNotLinked)); }
  Result<uint64_t> GetCountFromFileJournal() override {
    return Result<uint64_t>(0, NewError(kNotLinked));
  }
};

}  // namespace

TelemetryStore& ProductStore() {
  static VtssqlStore store;
  return store;
}

}  // namespace vyr::vyrtelemetry
