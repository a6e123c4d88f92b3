#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace pelmora;

TEST(Text, ShortestG) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{16, "16"},         {1.5, "1.5"},       {10000.0 / 1000, "10"}, {6, "6"},       {0.1, "0.1"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456, "123456"},     {1e6, "1e+06"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(shortestG(c.v), c.want) << c.v;
}

TEST(Text, GroupedThousands) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0"},
               {7, "7"},
               {999, "999"},
               {1000, "1,000"},
               {212, "212"},
               {1200, "1,200"},
               {100000, "100,000"},
               {1234567, "1,234,567"},
               {-1200, "-1,200"},
               {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(grouped(c.n), c.want) << c.n;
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

TEST(Text, PrintableReplacesEveryControlCharacter) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text stays", "Samsung SSD 980 PRO 1TB", "Samsung SSD 980 PRO 1TB"},
      {"letters beyond ASCII stay", "Rödl · 東芝 — ✓", "Rödl · 東芝 — ✓"},
      {"escape sequence", "bad\x1b]0;owned\x07run", "bad" + r + "]0;owned" + r + "run"},
      {"clear screen", "\x1b[2J\x1b[H", r + "[2J" + r + "[H"},
      {"newline, return, tab", "a\nb\rc\td", "a" + r + "b" + r + "c" + r + "d"},
      {"NUL", std::string("a\0b", 3), "a" + r + "b"},
      {"DEL",
       "a\x7f"
       "b",
       "a" + r + "b"},
      {"C1 CSI as UTF-8",
       "a\xc2\x9b"
       "31mb",
       "a" + r + "31mb"},
      {"C1 NEL and the last C1", "\xc2\x85\xc2\x9f", r + r},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"stray byte that is CSI in 8-bit terminals",
       "a\x9b"
       "31m",
       "a" + r + "31m"},
      {"cut sequence", "ok\xe2\x80", "ok" + r + r},
      {"overlong slash", "\xc0\xaf", r + r},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.name;
}

TEST(Text, RedactURLMasksOnlyThePassword) {
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"https://user:secret@example.invalid/api", "https://user:xxxxx@example.invalid/api"},
           {"postgres://u:p@h:5432/db?sslmode=require", "postgres://u:xxxxx@h:5432/db?sslmode=require"},
           {"https://user@example.invalid/", "https://user@example.invalid/"},
           {"https://example.invalid/a:b@c", "https://example.invalid/a:b@c"},
           {"/var/lib/pelmora/runs.db", "/var/lib/pelmora/runs.db"},
       })
    EXPECT_EQ(redactURL(in), out) << in;
}

TEST(Text, ErrnoTextStartsLowerCase) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EROFS, "read-only file system"},    {EIO, "input/output error"},
      {EACCES, "permission denied"},         {ENOSPC, "no space left on device"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
}

TEST(Text, HexAndPercentDecoding) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexString(bytes, sizeof bytes), "000fa5ff");
  std::string upper;
  appendHexByte(upper, 0xa5, true);
  EXPECT_EQ(upper, "A5");
  struct Case {
    std::string_view in;
    bool plus;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"a%20b+c", true, "a b c"},
           {"a%20b+c", false, "a b+c"},
           {"%4a%4A", true, "JJ"},
           {"100%", true, "100%"},     // nothing after the sign
           {"%2", true, "%2"},         // one digit only
           {"%zz%2g", true, "%zz%2g"}  // not hexadecimal digits
       })
    EXPECT_EQ(percentDecode(c.in, c.plus), c.want) << c.in;
}
