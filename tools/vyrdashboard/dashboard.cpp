#include "tools/vyrdashboard/dashboard.h"

#include <utility>

#include "shared/base/clock.h"

namespace vyr::vyrdashboard {

ServiceHealth& ServiceHealth::AddChild(ServiceHealth child) {
  Children.push_back(std::make_unique<ServiceHealth>(std::move(child)));
  return *Children.back();
}

Result<std::string> EncodeStatusTree(const ServiceHealth&) {
  return {"", NewError("status tree: not encoded yet")};
}

DashboardRun::DashboardRun(Paths paths, base::CommandRunner& runner,
                           probes::Requester& requester, probes::Backends& backends,
                           std::chrono::milliseconds wait_bound)
    : paths_(std::move(paths)),
      runner_(runner, wait_bound),
      requester_(requester),
      backends_(backends),
      wait_bound_(wait_bound) {}

DashboardRun::~DashboardRun() = default;

int DashboardRun::Main() {
  InitFromConfiguration();
  getCurrentServerIp();
  if (root_.Status != kUnhealthy) {
    AddConfigHealth();
    if (role_ == "standalone" || role_ == "infraHA") {
      (void)AddInfraHealth();
    } else if (role_ == "core") {
      AddInfraCommunicationHealth();
    }
    if (role_ == "core" || role_ == "standalone") {
      AddGatewayHealth();
      AddCoreHealth();
    }
    if (role_ == "scale") AddDataGatewayScaleHealth();
    // Roll-up: an unhealthy category makes the root unhealthy; otherwise a
    // partially healthy Core category makes it partially healthy.
    bool unhealthy = false, core_partial = false;
    for (const auto& category : root_.Children) {
      if (category->Status == kUnhealthy) unhealthy = true;
      if (category->ServiceName == kCoreCategory && category->Status == kPartiallyHealthy) {
        core_partial = true;
      }
    }
    if (unhealthy) {
      root_.Status = kUnhealthy;
    } else if (core_partial) {
      root_.Status = kPartiallyHealthy;
    }
  }
  return toDashboardView() ? 0 : 1;
}

void DashboardRun::InitFromConfiguration() {}

void DashboardRun::getCurrentServerIp() {}

int64_t DashboardRun::GetUpTime(std::string_view unit) {
  const std::optional<int64_t> elapsed = probes::UnitElapsedSeconds(runner_, unit);
  if (!elapsed) return 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          base::Now().time_since_epoch())
                          .count();
  return now - *elapsed;
}

bool DashboardRun::toDashboardView() { return false; }

int RunProgram(std::chrono::milliseconds wait_bound) {
  (void)wait_bound;
  return 1;
}

}  // namespace vyr::vyrdashboard
