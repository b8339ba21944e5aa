// The dashboard's requests and its two fan-out categories: the gateway's
// view of each service cluster, and the core services probed directly.
#include "tools/vyrdashboard/dashboard.h"

namespace vyr::vyrdashboard {

void DashboardRun::AddGatewayHealth() {}

void DashboardRun::AddCoreHealth() {}

}  // namespace vyr::vyrdashboard
