// PEM helpers of the settings checks (package-internal).
//
// Thread-safe: no shared state.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace vyr::configcommon::internal {

// The Kafka and search-engine reading of a secure flag: "yes" in any case.
bool SecureFlagAnyCase(const std::string& flag);

// The number of certificates in the PEM text that parse; blocks of other
// types and certificates that do not parse are skipped.
int CountPEMCertificates(const std::string& pem);

// Loads the certificate chain of `cert_file` and the private key of
// `key_file` (PEM) and checks that the key belongs to the first certificate.
error LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace vyr::configcommon::internal
