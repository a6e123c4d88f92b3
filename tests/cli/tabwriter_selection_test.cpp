#include <gtest/gtest.h>

#include <sstream>

#include "cli/selection.hpp"
#include "cli/tabwriter.hpp"

using namespace pelmora::cli;

namespace {
std::string tab(const std::string& in, TabWriter::Align a) {
  std::ostringstream out;
  TabWriter w(out, a);
  w << in;
  w.flush();
  return out.str();
}
}  // namespace

TEST(TabWriter, AlignsBlocksAndCountsCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string in, want;
    TabWriter::Align align;
  } cases[] = {
      {"left, width is widest plus two", "  Processor\tX\n  Memory\t16 GB\n", "  Processor  X\n  Memory     16 GB\n",
       TabWriter::Align::Left},
      {"a line without a tab splits the blocks", "  Disks\t[0] a\n\t[1] b\nhint\n  Graphics\t[0] g\n",
       "  Disks  [0] a\n         [1] b\nhint\n  Graphics  [0] g\n", TabWriter::Align::Left},
      {"right alignment, every cell tab-ended", "  a\t1\tMiB/s\t\n  longer · name\t1234\tns\t\n",
       "                a     1  MiB/s\n    longer · name  1234     ns\n", TabWriter::Align::Right},
      {"empty cells are full-width spaces", "x\t\ty\n\tz\t\n", "x     y\n   z  \n", TabWriter::Align::Left},
      {"nested blocks: column 1 width only where column 1 exists", "a\tb\tc\naa\td\nbbb\te\tf\n",
       "a    b  c\naa   d\nbbb  e  f\n", TabWriter::Align::Left},
  };
  for (const auto& c : cases) EXPECT_EQ(tab(c.in, c.align), c.want) << c.name;
}

TEST(DiskSelection, ParsesItemsInFirstMentionOrder) {
  struct Case {
    std::string text;
    std::vector<int> want;
    std::map<int, std::string> folders;
  } cases[] = {
      {"", {}, {}},
      {"  none ", {}, {}},
      {"all", {1, 2, 4}, {}},
      {"1,1=/data/x,1", {1}, {{1, "/data/x"}}},
      {"2,1", {2, 1}, {}},
      {" 1 = /srv ", {1}, {{1, "/srv"}}},
      {"4=/a,4=/b", {4}, {{4, "/b"}}},
      {"+2", {2}, {}},
      {"1=/Mixed Case", {1}, {{1, "/Mixed Case"}}},
  };
  for (const auto& c : cases) {
    auto r = parseDiskSelection(c.text, {1, 2, 4});
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->indexes, c.want) << c.text;
    EXPECT_EQ(r->folders, c.folders) << c.text;
  }
}

TEST(DiskSelection, Errors) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"1,", "disk \"\" is not an available secondary drive"},
      {"7", "disk \"7\" is not an available secondary drive"},
      {"1 =", "disk 1: empty folder after ="},
      {"1=  ", "disk 1: empty folder after ="},
      {"ALL", "disk \"ALL\" is not an available secondary drive"},
      {"x=/data", "disk \"x\" is not an available secondary drive"},
      {"2 x=/d", "disk \"2 x\" is not an available secondary drive"},
      {"1,0", "disk \"0\" is not an available secondary drive"},
  };
  for (const auto& c : cases) {
    auto r = parseDiskSelection(c.text, {1, 2});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.err);
  }
}
