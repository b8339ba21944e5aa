// Line-by-line reading of text files that the tools read from the system
// (the product's configuration file, the mount table, the directory
// service's configuration), holding no more than one line at a time.
//
// Lines end in "\n"; a "\r" just before it is dropped; a last line without
// line end counts. A line of kMaxLine bytes or more before its line end is a
// read error, so a line with its "\n" fits in 64 KiB.
//
// Thread-compatible.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace vyr::base {

// The longest line the readers take, line end included.
inline constexpr std::size_t kMaxLine = 65536;

// Called with each line; a non-null result ends the reading and is handed
// back by the scanner.
using LineFunc = std::function<error(std::string_view line)>;

class LineScanner {
 public:
  explicit LineScanner(std::string too_long_text = "line too long")
      : too_long_text_(std::move(too_long_text)) {}

  // The next piece of content. After an error, later calls do nothing and
  // return it again.
  error Feed(std::string_view piece, const LineFunc& line);
  // The end of the content.
  error Finish(const LineFunc& line);

 private:
  error Emit(std::string_view text, const LineFunc& line);

  const std::string too_long_text_;
  std::string pending_;  // the current line so far
  error err_;
};

// How reading a file line by line ended.
struct LinesRead {
  error open_err;  // the file could not be opened (missing, not allowed, a folder,
                   // not a regular file); nothing was read
  error err;       // a read error, a line too long, or what `line` returned
};

// Reads the file at `path` line by line; the file is closed on every path.
LinesRead ReadLines(const std::string& path, const LineFunc& line,
                    std::string too_long_text = "line too long");

// `line` split at runs of white space (blank, tab, "\n", "\v", "\f", "\r"),
// empty pieces left out.
std::vector<std::string> SplitFields(std::string_view line);

}  // namespace vyr::base
