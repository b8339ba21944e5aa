// gatereg: writes the gateway proxy's configuration for this gateway server.
#include "shared/base/command.h"
#include "shared/productfiles/paths.h"
#include "microservices/deploy/gateway-control-plane/gatereg/gatereg.h"

int main() {
  vyr::gatereg::Options options;
  options.status_file = vyr::productfiles::kConfigStatusFile;
  return vyr::gatereg::Run(options, vyr::base::SystemCommandRunner());
}
