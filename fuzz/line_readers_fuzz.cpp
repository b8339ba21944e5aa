// Feeds arbitrary bytes to the line reader of the system's text files and
// to the parsers of their lines (mount-table fields and their escapes, the
// common name of a distinguished name). The first byte picks where the
// content is cut into pieces: the lines must not depend on the cut, and no
// line handed out may be as long as the reader's limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/lines.h"
#include "shared/vfs/vfs.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> Lines(std::string_view content, std::size_t step, bool& failed) {
  std::vector<std::string> lines;
  vyr::base::LineScanner scanner;
  const vyr::base::LineFunc keep = [&lines](std::string_view line) {
    Check(line.size() < vyr::base::kMaxLine);
    lines.emplace_back(line);
    return vyr::error();
  };
  failed = false;
  for (std::size_t i = 0; i < content.size() && !failed; i += step) {
    failed = scanner.Feed(content.substr(i, step), keep) != nullptr;
  }
  if (!failed) failed = scanner.Finish(keep) != nullptr;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t step = data[0] % 17 + 1;
  bool whole_failed = false;
  bool cut_failed = false;
  const std::vector<std::string> whole = Lines(content, content.size() + 1, whole_failed);
  const std::vector<std::string> cut = Lines(content, step, cut_failed);
  Check(whole_failed == cut_failed);
  if (!whole_failed) Check(whole == cut);
  for (const std::string& line : whole) {
    for (const std::string& field : vyr::base::SplitFields(line)) {
      Check(!field.empty());
      Check(vyr::vfs::DecodeMountField(field).size() <= field.size());
    }
    const std::string cn = vyr::vfs::GetCnFromDn(line);
    Check(cn.size() < line.size() || cn.empty());
  }
  return 0;
}
