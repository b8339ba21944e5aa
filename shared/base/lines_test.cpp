#include "shared/base/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vyr::base {
namespace {

// The lines of `content` fed in pieces of `step` bytes.
Result<std::vector<std::string>> Lines(const std::string& content, std::size_t step) {
  std::vector<std::string> lines;
  LineScanner scanner;
  const LineFunc keep = [&lines](std::string_view l) {
    lines.emplace_back(l);
    return error();
  };
  for (std::size_t i = 0; i < content.size(); i += step) {
    if (error err = scanner.Feed(std::string_view(content).substr(i, step), keep)) return err;
  }
  if (error err = scanner.Finish(keep)) return err;
  return lines;
}

TEST(LinesTest, SplitsAtLineEndsWhateverThePieces) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"only\r", {"only"}},
      {"x\r\r\n", {"x\r"}},  // one "\r" only
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1, 2, 1000}) {
      SCOPED_TRACE(c.content + " step " + std::to_string(step));
      auto got = Lines(c.content, step);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value, c.lines);
    }
  }
}

TEST(LinesTest, LongLines) {
  const std::string fits(kMaxLine - 1, 'x');
  for (std::size_t step : {4096, 100000}) {
    auto ok = Lines(fits + "\nnext", step);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value.size(), 2u);
    EXPECT_EQ(ErrorText(Lines(fits + "x\nnext", step).err), "line too long");
    EXPECT_EQ(ErrorText(Lines("a\n" + fits + "x", step).err), "line too long");
  }
}

TEST(LinesTest, ReadLinesStopsWhereTheCallbackSays) {
  char path[] = "/tmp/lines_testXXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "one\ntwo\nthree\n";
  std::vector<std::string> seen;
  const error stop = NewError("stop");
  LinesRead read = ReadLines(path, [&](std::string_view l) {
    seen.emplace_back(l);
    return l == "two" ? stop : error();
  });
  EXPECT_EQ(read.open_err, nullptr);
  EXPECT_EQ(read.err, stop);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  ::unlink(path);
  read = ReadLines(path, [](std::string_view) { return error(); });
  EXPECT_EQ(ErrorText(read.open_err), std::string("open ") + path + ": no such file or directory");
}

TEST(LinesTest, SplitFields) {
  EXPECT_EQ(SplitFields(" a\t b  c \v"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

}  // namespace
}  // namespace vyr::base
