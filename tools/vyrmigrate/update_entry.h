// The entry of the update action ("--update"): prepares the store, the
// message topic and the search indices for a new release. Returns the
// program's exit status for the action: 0 on success, 1 after a failure
// (whose messages the action has printed itself).
#pragma once

#include <string>

namespace vyr::vyrmigrate {

int RunUpdate(const std::string& zkUri, const std::string& prefixPath);

}  // namespace vyr::vyrmigrate
