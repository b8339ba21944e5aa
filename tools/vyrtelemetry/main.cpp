// vyrtelemetry: writes the installation's telemetry data file when the
// administrator has opted in. Arguments are ignored.
#include "shared/productfiles/paths.h"
#include "tools/vyrtelemetry/telemetry.h"

int main() {
  vyr::vyrtelemetry::Options options;
  options.status_file = vyr::productfiles::kConfigStatusFile;
  vyr::vyrtelemetry::Backends backends = vyr::vyrtelemetry::Backends::Real();
  backends.store = &vyr::vyrtelemetry::ProductStore();
  return vyr::vyrtelemetry::Run(options, backends);
}
