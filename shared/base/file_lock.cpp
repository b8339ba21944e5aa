#include "shared/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "shared/base/clock.h"
#include "shared/base/files.h"

namespace vyr::base {

namespace {
constexpr mode_t kLockFileMode = 0600;
}  // namespace

Result<FileLock> FileLock::Take(const std::string& path, std::string_view who,
                                const LockWait& wait) {
  DataFileOpen file = OpenDataFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, kLockFileMode);
  if (file.err) return file.err;
  FileLock lock;
  lock.fd_ = std::move(file.fd);
  // The sleeps are counted, not the clock read: a fake sleeper ends the
  // wait at once. A poll of zero still ends it, after one look.
  const auto poll = std::max(wait.poll, std::chrono::milliseconds(1));
  auto slept = std::chrono::milliseconds(0);
  for (;;) {
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return PathError("lock", path, errno);
    if (slept >= wait.limit) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count();
      return NewError(fmt::format("another {} run holds the lock {}; gave up after {} s", who,
                                  path, seconds));
    }
    Sleep(poll);
    slept += poll;
  }
}

}  // namespace vyr::base
