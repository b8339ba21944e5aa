// The lock that separate runs of a tool take so that only one of them at a
// time changes what the lock guards (nodeswap's node list, vyrmigrate's
// key files and product key).
//
// FileLock::Take(path, who, wait): opens the lock file and takes an
// exclusive lock (flock) on that descriptor. The lock file is made with
// mode 0600 (less the umask) when missing and kept afterwards; it is opened
// as base::OpenDataFile opens a data file, never through a symbolic link at
// `path` (O_NOFOLLOW): anything but a regular file fails at once, and the
// open never waits. While another process holds the lock, Take tries again
// every `wait.poll`, sleeping through base::Sleep (tests replace it), until
// it has slept `wait.limit`; then it fails with "another <who> run holds
// the lock <path>; gave up after <limit in whole seconds> s". Other
// failures read "open <path>: <reason>" or "lock <path>: <reason>".
//
// The lock is held for as long as the FileLock lives (moved or not) and is
// let go when its descriptor closes: at its destruction, or when the
// process ends, however it ends. The descriptor is close-on-exec, so no
// program the holder runs keeps the lock after it.
//
// Thread-safety: a FileLock is one owner's; Take may run on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/unique_fd.h"

namespace vyr::base {

struct LockWait {
  // How long a second run waits for the first, and how often it looks.
  std::chrono::milliseconds limit{60000};
  std::chrono::milliseconds poll{100};
};

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  static Result<FileLock> Take(const std::string& path, std::string_view who,
                               const LockWait& wait = {});

  bool held() const { return fd_.get() >= 0; }

 private:
  UniqueFd fd_;
};

}  // namespace vyr::base
