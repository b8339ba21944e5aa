#include "tools/vyrmigrate/update_entry.h"

#include <cstdio>

#include "tools/vyrmigrate/update.h"

namespace vyr::vyrmigrate {

int RunUpdate(const std::string& zkUri, const std::string& prefixPath) {
  const error err = updateCoreServices(zkUri, prefixPath);
  // Its last text may end no line: it still reaches the terminal.
  std::fflush(stdout);
  return err ? 1 : 0;
}

}  // namespace vyr::vyrmigrate
