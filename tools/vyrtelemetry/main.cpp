// vyrtelemetry: writes the installation's telemetry data file when the
// administrator has opted in. Arguments are ignored.
#include "tools/vyrtelemetry/telemetry.h"

int main() {
  const vyr::vyrtelemetry::Options options;
  vyr::vyrtelemetry::Backends backends = vyr::vyrtelemetry::Backends::Real();
  backends.store = &vyr::vyrtelemetry::ProductStore();
  return vyr::vyrtelemetry::Run(options, backends);
}
