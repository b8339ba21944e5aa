#include "shared/base/strings.h"

#include <gtest/gtest.h>

namespace vyr::base {
namespace {

TEST(Strings, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (V{""}));
  EXPECT_EQ(Split("a,", ','), (V{"a", ""}));
  EXPECT_EQ(Join(Split("x\ny\n", '\n'), "\n"), "x\ny\n");
}

TEST(Strings, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Strings, ToLowerTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(ToLower("UID=Ab;PWD"), "uid=ab;pwd");
  EXPECT_EQ(ToLower("\xc3\x84z@[`{"), "\xc3\x84z@[`{");
}

}  // namespace
}  // namespace vyr::base
