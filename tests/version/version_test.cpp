#include "version/version.hpp"

#include <gtest/gtest.h>

namespace pelmora::version {
namespace {

TEST(Compare, Order) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.31.0", "0.30.1", 1},
      {"0.30.1", "0.31.0", -1},
      {"0.30.1", "0.30.1", 0},
      {"v0.30.1", "0.30.1", 0},
      {"0.30.1", "v0.30.1", 0},
      {"v0.29.0", "0.30.1", -1},
      // Numeric, not text order.
      {"0.30.10", "0.30.9", 1},
      {"0.30.9", "0.30.10", -1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.0", "0.0.99", 1},
      // Pre-release and build suffixes are ignored.
      {"1.0.0-beta", "1.0.0", 0},
      {"1.0.0+build5", "1.0.0", 0},
      {"1.0.0-rc.1+build.2", "1.0.0", 0},
      {"1.0.1+x-y", "1.0.0", 1},
      // Leading zeros read as the number.
      {"01.0.0", "1.0.0", 0},
      {"0.030.1", "0.30.1", 0},
      // Wrong number of parts: invalid, older than any valid version.
      {"1.0", "1.0.0", -1},
      {"1.0.0", "1.0", 1},
      {"1.0.0.0", "1.0.0", -1},
      {"1.0.0", "1.0.0.0", 1},
      // Other invalid forms.
      {"V1.0.0", "0.0.1", -1},
      {"vv1.0.0", "0.0.1", -1},
      {"", "0.0.1", -1},
      {"0.0.1", "", 1},
      {"1..0", "0.0.1", -1},
      {"1.0.", "0.0.1", -1},
      {".1.0", "0.0.1", -1},
      {"1.a.0", "0.0.1", -1},
      {"1. 0.0", "0.0.1", -1},
      {" 1.0.0", "0.0.1", -1},
      {"1.0.0 ", "0.0.1", -1},
      {"-1.0.0", "0.0.1", -1},
      {"1.+2.0", "0.0.1", -1},
      {"1.-2.0", "0.0.1", -1},
      {"9223372036854775808.0.0", "0.0.1", -1},
      {"9223372036854775807.0.0", "0.0.1", 1},
      {"v", "0.0.1", -1},
      // Two invalid versions compare equal.
      {"", "", 0},
      {"1.0", "garbage", 0},
      {"V1.0.0", "1.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(Parse, Numbers) {
  auto p = parse("v12.034.5-beta");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0], 12);
  EXPECT_EQ((*p)[1], 34);
  EXPECT_EQ((*p)[2], 5);
  EXPECT_FALSE(parse("1.2"));
  EXPECT_FALSE(parse("1.2.3.4"));
  EXPECT_FALSE(parse(""));
}

}  // namespace
}  // namespace pelmora::version
