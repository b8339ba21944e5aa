// The Infrastructure categories: the store, Kafka, the search engine and
// the database, checked by two tasks.
#include "tools/vyrdashboard/dashboard.h"

namespace vyr::vyrdashboard {

error DashboardRun::AddInfraHealth() { return nullptr; }

void DashboardRun::AddInfraCommunicationHealth() {}

}  // namespace vyr::vyrdashboard
