// The texts of OpenSSL's errors, for every user of OpenSSL. OpenSSL queues
// its errors per thread; both functions read the calling thread's queue and
// leave it empty. Thread-safe.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace vyr::base {

// The reason of the last queued error ("no start line", "certificate
// verify failed"), "error <n>" for a reason without a text, or "unknown
// error" when nothing is queued.
std::string OpenSslReason();

// `what`, followed by ": " and every queued error as OpenSSL prints it
// ("error:0680007B:asn1 encoding routines::header too long"), joined by
// "; "; just `what` when nothing is queued. Never carries key material.
error OpenSslError(const std::string& what);

}  // namespace vyr::base
