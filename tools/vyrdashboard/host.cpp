// The Configuration and Scale categories: the server's own set-up, checked
// with host programs in the main task.
#include "tools/vyrdashboard/dashboard.h"

namespace vyr::vyrdashboard {

void DashboardRun::AddConfigHealth() {}

void DashboardRun::AddDataGatewayScaleHealth() {}

}  // namespace vyr::vyrdashboard
