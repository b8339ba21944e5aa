/*
 * Wraps base::FileLock::Take so that a failed attempt is logged here, while the lock or the error
 * reaches the caller unchanged.
 */
#include "tools/vyrmigrate/key_lock.h"

#include "shared/vlog/vlog.h"

namespace vyr::vyrmigrate {

Result<base::FileLock> LockKeys(const std::string& path) {
  Result<base::FileLock> lock = base::FileLock::Take(path, "vyrmigrate");
  if (!lock.ok()) {
    const vlog::LogFields log{vlog::kModEncrypt, vlog::kOpCrypt, nullptr};
    log.Errorf("Failed to lock the VYR keys, %v", lock.err);
  }
  return lock;
}

}  // namespace vyr::vyrmigrate
