// vyrdashboard: checks this server of the product in one pass and writes
// the status file for the product's web dashboard. Arguments are ignored.
#include "tools/vyrdashboard/dashboard.h"

int main() { return vyr::vyrdashboard::RunProgram(vyr::vyrdashboard::kWaitBound); }
