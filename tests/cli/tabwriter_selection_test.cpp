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

#include <sstream>
#include <sys/sysmacros.h>

#include "../hw/fake_disk_system.hpp"
#include "hw/storage.hpp"

namespace {
using pelmora::hw::testing::dev;

// The desktop fixture: sda holds / (boot), nvme0n1 is a second SSD, sdb a USB SSD.
struct Desktop {
  pelmora::HostFs fs{std::string(PELMORA_FIXTURES) + "/desktop-sata-nvme-usbssd/root"};
  pelmora::hw::testing::FakeDiskSystem sys;
  std::vector<pelmora::result::DiskInfo> disks;
  std::optional<pelmora::hw::Storage> storage;
  Desktop() {
    sys.stats = {{"/", {dev(8, 2), 0, false}},
                 {"/dev/sda", {dev(0, 5), dev(8, 0), true}},
                 {"/dev/nvme0n1", {dev(0, 5), dev(259, 0), true}},
                 {"/dev/sdb", {dev(0, 5), dev(8, 16), true}}};
    pelmora::hw::DriveCommands none{[] { return false; }, nullptr, nullptr};
    storage.emplace(pelmora::hw::inventoryDisks({fs, sys}, disks, none));
  }
};
}  // namespace

TEST(SelectDisks, AsksOnlyForCandidatesAndLowerCasesTheAnswer) {
  Desktop d;
  std::ostringstream out;
  int asked = 0;
  auto sel = selectDisks(*d.storage, {0}, true, "", out, [&] {
    ++asked;
    return std::string("2=/media/u/my disk,1");
  });
  ASSERT_TRUE(sel) << sel.error().text();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sel->indexes, (std::vector<int>{2, 1}));
  EXPECT_EQ(sel->folders.at(2), "/media/u/my disk");
  EXPECT_EQ(out.str(),
            "\nAlso test these drives?\n"
            "  [1] Samsung SSD 980 PRO 1TB (1 TB, NVME, PCIe 3.0 ×4 (can do 4.0 ×4))\n"
            "  [2] CT1000MX500SSD1 (1 TB, External SSD, USB 5 Gbps)\n"
            "Enter comma-separated numbers (N=FOLDER to choose the folder), 'all', or Enter to skip: ");
}

TEST(SelectDisks, OptionTextKeepsCaseAndNeverOffersTheBootOrSelectedDisk) {
  Desktop d;
  std::ostringstream out;
  auto never = []() -> std::string {
    ADD_FAILURE() << "asked";
    return "";
  };
  auto sel = selectDisks(*d.storage, {0, 2}, false, "all", out, never);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->indexes, std::vector<int>{1});
  EXPECT_EQ(out.str(), "");
  auto named = selectDisks(*d.storage, {0, 2}, false, "2", out, never);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "disk \"2\" is not an available secondary drive");
  EXPECT_FALSE(selectDisks(*d.storage, {}, false, "ALL", out, never));
  auto kept = selectDisks(*d.storage, {}, false, "1=/Data/Bench", out, never);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->folders.at(1), "/Data/Bench");
  // Nothing to offer: no question even when asking.
  auto empty = selectDisks(*d.storage, {0, 1, 2}, true, "", out, never);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->indexes.empty());
  EXPECT_EQ(out.str(), "");
}
