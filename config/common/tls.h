// TLS helpers of the settings checks (package-internal); the PEM files are
// read with shared/base/pem.h.
//
// Thread-safe: no shared state.
#pragma once

#include <string>

namespace vyr::configcommon::internal {

// The Kafka and search-engine reading of a secure flag: "yes" in any case.
bool SecureFlagAnyCase(const std::string& flag);

}  // namespace vyr::configcommon::internal
