// The lock of the key material (productfiles::kKeysLockFile): the RSA key
// pair, the wrapped product key ("vyrkey", the product-key file) and the
// store's "rsa". Every run that may change them holds it while it does:
//   --standalone  its whole run;
//   --generate, --scale  from the second look at the missing private key
//                file to the last key file written (a run that finds the
//                private key file changes nothing and takes no lock);
//   --update     while it loads the pair and the product key and clears
//                "rsa".
// So two runs never load, generate and re-wrap over each other: the second
// waits for the first (up to 60 s, base::FileLock), then goes on with what
// the first left. A run that cannot take the lock changes nothing: the
// reason is logged at error level and the action prints the message of the
// step it could not do.
#pragma once

#include <string>

#include "shared/base/error.h"
#include "shared/base/file_lock.h"

namespace vyr::vyrmigrate {

// Takes the lock at `path`, or logs why it could not ("Failed to lock the
// VYR keys, <error>") and returns that error.
Result<base::FileLock> LockKeys(const std::string& path);

}  // namespace vyr::vyrmigrate
