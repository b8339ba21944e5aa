// Whole-file reading and the one atomic replace for every file the tools
// rewrite.
//
// Errors read "<operation> <path>: <system reason>" with the reason in lower
// case, e.g. "open /x: no such file or directory", "read /d: is a
// directory".
//
// ReadFile(path): the whole content.
//
// WriteFileAtomic(path, data, default_mode): replaces the file so that a
// reader sees either the old content or the new one, never a mix or a
// truncated file, even across a crash:
//   1. a new temporary file in the same folder, with an unpredictable name,
//      created exclusively and close-on-exec;
//   2. all of `data` written, then fsync;
//   3. the existing file's permission bits and owner/group given to it; a
//      file that does not exist yet gets `default_mode` (less the umask);
//   4. renamed over `path`, then the folder synced.
// A symbolic link at `path` is followed: the file it points to is replaced
// and the link stays (a link that leads nowhere is replaced by the file). On any failure before the rename the temporary file
// is removed, `path` is untouched and the error is returned. The owner is
// never changed silently: when it cannot be kept (a caller without the
// right to give files away) the write fails. Extended attributes and ACLs
// are not copied.
//
// FileExists(path): false only when the look-up says the path does not
// exist (ENOENT, or ENOTDIR for a component that is not a folder); any other
// failure, such as a folder that cannot be searched, counts as existing.
//
// All functions are thread-safe; concurrent replaces of one path each
// succeed and the last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace vyr::base {

Result<std::string> ReadFile(const std::string& path);
error WriteFileAtomic(const std::string& path, std::string_view data, mode_t default_mode = 0644);
bool FileExists(const std::string& path);

// "<op> <path>: <reason of errno_value>", the form of the errors above.
error PathError(std::string_view op, std::string_view path, int errno_value);

}  // namespace vyr::base
