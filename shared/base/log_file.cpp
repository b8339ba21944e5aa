#include "shared/base/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "shared/base/files.h"

namespace vyr::base {
namespace {

using Clock = std::chrono::steady_clock;

// The reason of `errno_value` as the system words it.
error SystemReason(int errno_value) {
  char buf[256];
  return NewError(strerror_r(errno_value, buf, sizeof buf));  // GNU form
}

// The exclusive lock of one line's write, let go when it ends.
class LineLock {
 public:
  enum class State { kHeld, kTimedOut, kUnsupported };

  // Tries until `deadline`; short pauses, since a holder keeps the lock
  // for one write only.
  LineLock(int fd, Clock::time_point deadline) : fd_(fd) {
    auto pause = std::chrono::microseconds(100);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::kHeld;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        state_ = State::kUnsupported;
        return;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        state_ = State::kTimedOut;
        return;
      }
      std::this_thread::sleep_for(
          std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
  }
  ~LineLock() {
    if (state_ == State::kHeld) (void)::flock(fd_, LOCK_UN);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  State state() const { return state_; }

 private:
  int fd_;
  State state_ = State::kUnsupported;
};

// One write call; the rest of a short one is never written after it (it
// would follow another process's line), the part written is taken back.
error AppendToRegularFile(int fd, std::string_view line, Clock::time_point deadline) {
  const LineLock lock(fd, deadline);
  if (lock.state() == LineLock::State::kTimedOut) return NewError("the log file stayed locked");
  const int flags = ::fcntl(fd, F_GETFL);
  const bool append = flags >= 0 && (flags & O_APPEND) != 0;
  struct stat st {};
  // Where the line begins; -1: unknown, so nothing is cut.
  const off_t start = ::fstat(fd, &st) != 0 ? -1 : append ? st.st_size : ::lseek(fd, 0, SEEK_CUR);

  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);  // nothing written yet
  if (n >= 0 && static_cast<size_t>(n) == line.size()) return nullptr;
  const int err = n < 0 ? errno : 0;

  if (n > 0 && lock.state() == LineLock::State::kHeld && start >= 0 &&
      ::fstat(fd, &st) == 0 && st.st_size == start + n) {
    if (::ftruncate(fd, start) == 0 && !append) (void)::lseek(fd, start, SEEK_SET);
  }
  return err != 0 ? SystemReason(err) : NewError("short write");
}

// A stream: what a partial write leaves follows; a full FIFO is waited on.
error AppendToStream(int fd, std::string_view line, Clock::time_point deadline) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return SystemReason(EAGAIN);
      pollfd ready{fd, POLLOUT, 0};
      (void)::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
      continue;
    }
    return n < 0 ? SystemReason(errno) : NewError("short write");
  }
  return nullptr;
}

}  // namespace

Result<UniqueFd> OpenLogFile(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     mode));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return PathError("open", path, errno);
    }
  }
  return fd;
}

error AppendLogLine(int fd, std::string_view line, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemReason(errno);
  if (S_ISREG(st.st_mode)) return AppendToRegularFile(fd, line, deadline);
  return AppendToStream(fd, line, deadline);
}

}  // namespace vyr::base
