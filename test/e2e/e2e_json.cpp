// e2e_json: compares a JSON document a tool wrote with the one a scenario
// expects, written by hand (json_match.h says what counts; "<time>" and
// "<any>" in the expected document are placeholders).
//
//   e2e_json WRITTEN EXPECTED
//
// Exit 0 when they match; 1 when they do not, one line per difference on
// standard output, or when a file cannot be read; 2 on a bad command line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "test/e2e/json_match.h"

namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: e2e_json WRITTEN EXPECTED\n", stderr);
    return 2;
  }
  const std::optional<std::string> written = ReadFile(argv[1]);
  if (!written) {
    std::printf("cannot read %s\n", argv[1]);
    return 1;
  }
  const std::optional<std::string> expected = ReadFile(argv[2]);
  if (!expected) {
    std::printf("cannot read %s\n", argv[2]);
    return 1;
  }
  const auto differences = vyr::teste2e::JsonDifferences(*written, *expected);
  for (const std::string& line : differences) std::printf("%s\n", line.c_str());
  return differences.empty() ? 0 : 1;
}
