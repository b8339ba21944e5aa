#include "shared/base/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "shared/base/files.h"

namespace vyr::base {

error LineScanner::Emit(std::string_view text, const LineFunc& line) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return line(text);
}

error LineScanner::Feed(std::string_view piece, const LineFunc& line) {
  if (err_) return err_;
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + piece.size() >= kMaxLine) return err_ = NewError(too_long_text_);
      pending_.append(piece);
      return nullptr;
    }
    if (pending_.size() + nl >= kMaxLine) return err_ = NewError(too_long_text_);
    error err;
    if (pending_.empty()) {
      err = Emit(piece.substr(0, nl), line);
    } else {
      pending_.append(piece.substr(0, nl));
      err = Emit(pending_, line);
      pending_.clear();
    }
    if (err) return err_ = err;
    piece.remove_prefix(nl + 1);
  }
  return nullptr;
}

error LineScanner::Finish(const LineFunc& line) {
  if (err_) return err_;
  if (!pending_.empty()) {
    err_ = Emit(pending_, line);
    pending_.clear();
  }
  return err_;
}

LinesRead ReadLines(const std::string& path, const LineFunc& line, std::string too_long_text) {
  LinesRead read;
  const DataFileOpen file = OpenDataFile(path);
  if (file.err) {
    // A file that is no regular file is refused by the open as well.
    read.open_err = file.err;
    return read;
  }
  const int fd = file.fd.get();
  LineScanner scanner(std::move(too_long_text));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      read.err = PathError("read", path, errno);
      break;
    }
    if (n == 0) {
      read.err = scanner.Finish(line);
      break;
    }
    read.err = scanner.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), line);
    if (read.err) break;
  }
  return read;
}

std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t from = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > from) fields.emplace_back(line.substr(from, i - from));
  }
  return fields;
}

}  // namespace vyr::base
