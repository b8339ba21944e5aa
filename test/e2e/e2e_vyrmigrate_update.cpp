// e2e_vyrmigrate_update ZK_URI PREFIX_PATH: the migration tool's update
// action with everything real (its store, keys, search engine, broker,
// storage-server files and fixed paths), as the command line runs it:
// status 1 when it fails, 0 when it succeeds.
#include <cstdio>

#include "tools/vyrmigrate/update.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: e2e_vyrmigrate_update ZK_URI PREFIX_PATH\n");
    return 2;
  }
  const vyr::error err = vyr::vyrmigrate::updateCoreServices(argv[1], argv[2]);
  std::fflush(stdout);
  return err ? 1 : 0;
}
