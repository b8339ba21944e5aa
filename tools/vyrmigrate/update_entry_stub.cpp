// Stand-in for the update action until it is linked in: prints nothing and
// reports a failure, so a run of "--update" never claims work it did not do.
#include "tools/vyrmigrate/update_entry.h"

namespace vyr::vyrmigrate {

int RunUpdate(const std::string& /*zkUri*/, const std::string& /*prefixPath*/) { return 1; }

}  // namespace vyr::vyrmigrate
