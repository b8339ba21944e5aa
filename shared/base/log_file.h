// The files the tools keep a log in: opened without waiting, and appended to
// one whole line at a time, every writer of the project under the same lock.
//
// Thread-safety: the lock below belongs to an open file, so it parts
// processes (and separate opens), not the threads that share one
// descriptor; those hand their lines over one at a time (vlog does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/unique_fd.h"

namespace vyr::base {

// How long a line waits for the log's lock, or for a FIFO's reader to take
// it, before it is dropped. Each holder of the lock keeps it for one write.
inline constexpr std::chrono::milliseconds kLogWait{5000};

// Opens `path` for appending: write-only, O_APPEND, created with `mode` less
// the umask when it is missing, never truncated, close-on-exec. The open
// never waits (O_NONBLOCK) and fails only where the open itself fails,
// "open <path>: <reason>": a folder ("is a directory"), a FIFO without a
// reader or a socket ("no such device or address"). Whatever opens is
// written to: a regular file, a FIFO with a reader, a device such as
// /dev/null. A regular file is made blocking again; any other kind stays
// non-blocking, so that a reader that stops taking lines holds a writer no
// longer than AppendLogLine's wait.
Result<UniqueFd> OpenLogFile(const std::string& path, mode_t mode);

// Writes `line` (one line, its line end included) to the log open at `fd`.
// Null when all of it was written; else the reason, in the system's words
// ("No space left on device"), "short write" or "the log file stayed
// locked".
//
// A regular file gets the line with one write call, under an exclusive
// flock of the file taken for this line alone. A write that falls short (a
// full disk) is taken back: the file is cut to the size it had before the
// line, so the line is in the file whole or not at all, and the file ends on
// a whole line. Every writer of a log in this project takes the lock around
// its write and its cut, so a cut never takes another process's line; the
// cut is also made only while the fragment is the file's tail, which spares
// a line that a writer without the lock appended meanwhile. The lock is
// waited for at most `wait`; a line that does not get it in time is dropped.
// On a file system that has no such lock, the line is written without it and
// a short write is not cut back.
//
// Anything else (a FIFO, a device, a terminal) takes the line as a stream:
// the rest of a partial write follows, and a non-blocking one that takes
// nothing is waited on for at most `wait` in all. No lock, no cut.
error AppendLogLine(int fd, std::string_view line, std::chrono::milliseconds wait = kLogWait);

}  // namespace vyr::base
