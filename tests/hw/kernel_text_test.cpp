/*
 * These tests pin down the helpers that turn text from kernel files into clean strings and
 * numbers. Most are tables of input and expected result, where the refused inputs matter as much
 * as the accepted ones. Only the readTrim test touches files, through a temporary tree.
 */
#include "hw/kernel_text.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace pelmora::hw {
namespace {

using testing::TempTree;

// The whole first field must be a plain decimal number, so "16GT/s" gives 0 although it starts
// with digits. A result of 0 therefore also means that there was no number.
TEST(LeadingNumber, FirstFieldAsADecimalNumber) {
  struct Case {
    std::string in;
    double want;
  } cases[] = {{"6.0 Gbps", 6}, {"8.0 GT/s PCIe", 8}, {"2.5 GT/s", 2.5}, {"1.5", 1.5},
               {" 480\n", 480}, {"<unknown>", 0},     {"Unknown", 0},    {"", 0},
               {"0x10", 0},     {"inf", 0},           {"16GT/s PCIe", 0}};
  for (const auto& c : cases) EXPECT_EQ(leadingNumber(c.in), c.want) << c.in;
}

TEST(Clean, Rules) {
  struct Case {
    // Some literals are split because a hex escape takes in all hex digits that follow: "\x7fdel"
    // would swallow the "de".
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"Intel(R) Core(TM)\ti7-8700K  CPU @ 3.70GHz", "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz"},
      {"  padded  ", "padded"},
      {"line\nbreak\rand\x7f"
       "del",
       "line break and del"},
      {std::string("nul\0inside", 10), "nul inside"},
      {"\x01\x02x\x1f", "x"},
      {"no\xc2\xa0"
       "break",
       "no break"},                                // NO-BREAK SPACE
      {"ideo\xe3\x80\x80space", "ideo space"},     // IDEOGRAPHIC SPACE
      {"thin\xe2\x80\x89space", "thin space"},     // THIN SPACE
      {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},  // other UTF-8 is kept
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},            // ZERO WIDTH SPACE is not white space
      {std::string(130, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + "\xc3\xa9", std::string(119, 'a') + "\xc3"},  // cut by bytes
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << ::testing::PrintToString(c.in);
}

// The comparison is exact, so callers must trim and lower-case the value first. An empty value
// counts as a placeholder.
TEST(Placeholder, WholeLowerCaseValuesOnly) {
  for (auto v : {"", "none", "o.e.m.", "unknown", "default string", "not applicable", "system manufacturer",
                 "system product name", "to be filled by o.e.m."})
    EXPECT_TRUE(placeholder(v)) << v;
  for (auto v : {"default string 2", "Default string", " none", "lenovo", "o.e.m", "unknown vendor"})
    EXPECT_FALSE(placeholder(v)) << v;
}

TEST(ReadTrim, NulAndWhiteSpace) {
  // The explicit length of 31 keeps the NUL that ends the 30 characters of text.
  TempTree t({{"/a", "  LENOVO \n"}, {"/dt", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31)}, {"/e", "\n"}});
  HostFs fs(t.root());
  EXPECT_EQ(readTrim(fs, "/a"), "LENOVO");
  EXPECT_EQ(readTrim(fs, "/dt"), "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(readTrim(fs, "/e"), "");
  EXPECT_EQ(readTrim(fs, "/missing"), "");
}

TEST(ParseNumbers, DecimalOnly) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-3"), -3);
  EXPECT_EQ(parseInt("+7"), 7);
  for (auto bad : {"", "+", "-", "+-1", "4.0", " 4", "4 ", "0x10", "99999999999999999999"})
    EXPECT_FALSE(parseInt(bad).has_value()) << bad;
  // intOrZero stops at the 32-bit maximum: one more gives 0, not a wrapped negative number.
  EXPECT_EQ(intOrZero("2147483647"), 2147483647);
  EXPECT_EQ(intOrZero("2147483648"), 0);
  EXPECT_EQ(intOrZero("x"), 0);
  // Unlike parseInt, parseUint refuses a plus sign. The last refused value is 2^64, one past the
  // largest that fits.
  EXPECT_EQ(parseUint("17179869184"), 17179869184ULL);
  for (auto bad : {"", "+1", "-1", "1k", "18446744073709551616"}) EXPECT_FALSE(parseUint(bad).has_value()) << bad;
}

}  // namespace
}  // namespace pelmora::hw
