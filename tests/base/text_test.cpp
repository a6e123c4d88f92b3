#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace pelmora;

TEST(Text, ShortestG) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{16, "16"}, {1.5, "1.5"}, {10000.0 / 1000, "10"}, {6, "6"}, {0.1, "0.1"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456, "123456"}, {1e6, "1e+06"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(shortestG(c.v), c.want) << c.v;
}

TEST(Text, QuoteLikeGo) {
  EXPECT_EQ(quote("maybe"), "\"maybe\"");
  EXPECT_EQ(quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(quote("·"), "\"·\"");
}

TEST(Text, TrimSplitFold) {
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(equalFold("ZFS", "zfs"));
  EXPECT_FALSE(equalFold("zfs", "zfs "));
  EXPECT_EQ(toLower("YES"), "yes");
}
