// Whole-file reading and the one atomic replace for every file the tools
// rewrite.
//
// Errors read "<operation> <path>: <system reason>" with the reason in lower
// case, e.g. "open /x: no such file or directory", "read /d: is a
// directory".
//
// ReadFile(path): the whole content of a file read as data (keys,
// certificates, configuration, status files). Only a regular file is read,
// links followed: the open never waits (a FIFO without a writer, a device)
// and anything else fails at once, "read <path>: is a directory" or
// "read <path>: not a regular file". A file of more than kMaxDataFileSize
// bytes (64 MiB) is not read: "read <path>: file too large".
//
// IsOpenFailure(err): whether a failure of ReadFile (or OpenDataFile) came
// from opening the file (missing, not allowed, not a regular file, a
// folder) rather than from reading it, for callers whose messages tell the
// two apart.
//
// OpenDataFile(path, flags, mode): that open, for readers of their own
// (line by line): the same rule with `flags` (O_RDONLY, or a writer's
// O_WRONLY | O_APPEND | O_CREAT with `mode`); a writer's failures read
// "open <path>: ...". The caller closes the descriptor. (A log, which may
// be a FIFO or a device, is opened by OpenLogFile of log_file.h.)
//
// WriteFileAtomic(path, data, default_mode): replaces the file so that a
// reader sees either the old content or the new one, never a mix or a
// truncated file, even across a crash:
//   1. a new temporary file ".<name>.tmp<16 hex digits>" (the name cut to
//      200 bytes) in the same folder, created exclusively and close-on-exec,
//      and locked (flock) by the writer for as long as it exists;
//   2. all of `data` written;
//   3. the existing file's owner/group, extended attributes (its ACL
//      included) and permission bits given to it; a file that does not
//      exist yet gets `default_mode` (less the umask, or as the folder's
//      default ACL says);
//   4. fsync, renamed over `path`, then the folder synced.
// A symbolic link at `path`, or on the way to it, is followed as the kernel
// follows links with its guard for shared folders (fs.protected_symlinks)
// on, whatever the machine's own setting: in a sticky, world-writable
// folder (/tmp) only a link owned by the caller or by the folder's owner is
// followed; any other fails the write with "stat <path>: permission denied"
// and nothing is touched. The file a link leads to is replaced and the link
// stays; a link that leads nowhere has its target made (`default_mode`, as
// any new file), and a missing folder for that target is the failure to
// create the temporary file. A link of /proc (/dev/stdout leads to
// /proc/self/fd/1) is no path: it is opened for writing as the kernel
// resolves it, without waiting (a FIFO without a reader fails at once); a
// pipe, a terminal or another device is written to, a regular file (even a
// deleted one) rewritten in place.
// The look-up holds the folder it ends in and the file it finds, and every
// later step works from them (openat, renameat, fstat, f*xattr), never from
// the path again: a name swapped meanwhile is never written through, and
// the file rewritten in place must still be the one found (else "open
// <path>: replaced by another file meanwhile").
// An existing file is refused, with "open <path>: permission denied" and
// nothing touched, when
//   - it is in a sticky, world-writable folder and owned by neither the
//     caller nor the folder's owner (the kernel's fs.protected_regular,
//     whatever the machine's own setting);
//   - the caller may not write it (root may), whatever its folder allows.
// On any failure before the rename the temporary file is removed, `path` is
// untouched and the error is returned; a full disk is such a failure. The
// owner is never changed silently: when it cannot be kept (a caller without
// the right to give files away) the write fails. An ACL is never dropped nor
// added: one that cannot be carried over fails the write, and the new file
// loses an ACL inherited from the folder when the old file had none. A
// security label ("security.*") that the caller may not set is left as the
// system gives it to the new file; any other extended attribute that cannot
// be carried over fails the write.
//
// Where a rename cannot do the job, the existing file is rewritten in place
// (opened for writing, written whole, cut to length, fsync), so it keeps its
// inode, links, mount, owner, mode and extended attributes (less what the
// system itself clears on any write: file capabilities, and set-user-ID bits
// for a writer without the right to keep them):
//   - a file with more than one hard link (a rename would split them),
//     except in a sticky, world-writable folder: there its other name may
//     be anywhere, so it is replaced by a rename as any other file;
//   - a file that is itself a mount point, e.g. one file bind-mounted into a
//     container (a rename fails with "device or resource busy");
//   - a folder that refuses the temporary file (permission denied, read-only)
//     while the file itself is writable; when it is not, the refusal to
//     create the temporary file is the error.
// In place a reader can see a mix of new and old bytes, and so can anyone
// after a failure or crash part-way. The space the new content needs is
// reserved before the first byte is written, so on a full disk the write
// fails with the old content whole; a file system that cannot reserve
// space, or that copies on write (btrfs, say), can still run out part-way.
//
// Each replace also removes the temporary files of the same path that a
// killed run left behind (names of the form above, not locked); nothing else
// is touched.
//
// FileExists(path): false only when the look-up says the path does not
// exist (ENOENT, or ENOTDIR for a component that is not a folder); any other
// failure, such as a folder that cannot be searched, counts as existing.
//
// LookUpPath(path): what a look-up of `path`, links followed as the replace
// follows them (a link it would refuse is kFailed), finds. Only
// "no such file or folder" (ENOENT) is kAbsent; every other failure of the
// look-up, a path through something that is no folder included, is
// kFailed. The status and data files the tools write are looked up this
// way before their replace.
//
// All functions are thread-safe; concurrent replaces of one path each
// succeed and the last rename wins. Rewrites in place take turns within one
// process; separate processes rewriting one file in place at once can mix
// their contents.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/unique_fd.h"

namespace vyr::base {

// The most a data file holds; far beyond any key, certificate,
// configuration or status file.
inline constexpr size_t kMaxDataFileSize = size_t{64} << 20;

Result<std::string> ReadFile(const std::string& path);
bool IsOpenFailure(const error& err);
// The open of a data file: `fd` (blocking, close-on-exec) and the size the
// file had, or the failure (`err`, marked as the open's: the open itself,
// "open <path>: ...", or what was opened, no regular file).
struct DataFileOpen {
  UniqueFd fd;
  off_t size = 0;
  error err;
};
DataFileOpen OpenDataFile(const std::string& path, int flags = O_RDONLY, mode_t mode = 0);
error WriteFileAtomic(const std::string& path, std::string_view data, mode_t default_mode = 0644);
bool FileExists(const std::string& path);
enum class PathLookUp { kPresent, kAbsent, kFailed };
PathLookUp LookUpPath(const std::string& path);

// "<op> <path>: <reason of errno_value>", the form of the errors above.
error PathError(std::string_view op, std::string_view path, int errno_value);

}  // namespace vyr::base
