// vyrmigrate: prepares a server for a new release, verifies and generates
// its key pair, registers a scale-out server with the main server, and
// answers the scripts' questions (search document count, Java version).
#include <string>
#include <vector>

#include "shared/base/http.h"
#include "tools/vyrmigrate/cli.h"

int main(int argc, char** argv) {
  vyr::base::HttpGlobalInit();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vyr::vyrmigrate::RunCli(args, vyr::vyrmigrate::RealActions());
}
