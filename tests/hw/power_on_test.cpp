#include "hw/power_on.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace pelmora::hw;
using pelmora::result::DiskInfo;

namespace {
// A SMART data block with the given attribute ids and raw values, checksum fixed up.
Block512 smartBlock(std::vector<std::pair<int, std::array<uint8_t, 6>>> attrs, bool goodSum = true) {
  Block512 b{};
  b[0] = 0x10;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    uint8_t* e = &b[2 + i * 12];
    e[0] = static_cast<uint8_t>(attrs[i].first);
    std::memcpy(e + 5, attrs[i].second.data(), 6);
  }
  unsigned sum = 0;
  for (int i = 0; i < 511; ++i) sum += b[i];
  b[511] = static_cast<uint8_t>((256 - sum % 256) % 256 + (goodSum ? 0 : 1));
  return b;
}

Block512 nvmePage(uint64_t low, uint64_t high) {
  Block512 p{};
  std::memcpy(&p[128], &low, 8);
  std::memcpy(&p[136], &high, 8);
  return p;
}

struct Fake {
  bool admin = true;
  std::optional<Block512> nvme, ata;
  std::vector<std::string> calls;
  DriveCommands commands() {
    return {[this] { return admin; },
            [this](const std::string& n) {
              calls.push_back("nvme " + n);
              return nvme;
            },
            [this](const std::string& p) {
              calls.push_back("ata " + p);
              return ata;
            }};
  }
};
}  // namespace

TEST(PowerOn, NvmeCounterUsesLowHalfOnly) {
  Fake f;
  DiskInfo nvme{.Kind = "nvme", .Bus = "pcie"};
  f.nvme = nvmePage(12345, 0);
  EXPECT_EQ(diskPowerOnHours("/dev/nvme0n1", nvme, f.commands()), 12345);
  EXPECT_EQ(f.calls, std::vector<std::string>{"nvme /dev/nvme0"});
  f.nvme = nvmePage(12345, 1);
  EXPECT_FALSE(diskPowerOnHours("/dev/nvme10n2", nvme, f.commands()));
  EXPECT_EQ(f.calls.back(), "nvme /dev/nvme10");
  f.nvme = std::nullopt;
  EXPECT_FALSE(diskPowerOnHours("/dev/nvme0n1", nvme, f.commands()));
}

TEST(PowerOn, SmartAttribute9RulesAndBound) {
  struct Case {
    const char* name;
    Block512 block;
    std::optional<int64_t> want;
  } cases[] = {
      {"plain", smartBlock({{1, {1, 0, 0, 0, 0, 0}}, {9, {0xE8, 0x03, 0, 0, 0, 0}}}), 1000},
      {"vendor byte makes it implausible", smartBlock({{9, {0xE8, 0x03, 0, 0, 0x02, 0}}}), std::nullopt},
      {"exactly 200000 accepted", smartBlock({{9, {0x40, 0x0D, 0x03, 0, 0, 0}}}), 200000},
      {"200001 refused", smartBlock({{9, {0x41, 0x0D, 0x03, 0, 0, 0}}}), std::nullopt},
      {"bad checksum", smartBlock({{9, {10, 0, 0, 0, 0, 0}}}, false), std::nullopt},
      {"no attribute 9", smartBlock({{5, {10, 0, 0, 0, 0, 0}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    Fake f;
    f.ata = c.block;
    EXPECT_EQ(diskPowerOnHours("/dev/sda", DiskInfo{.Kind = "ssd", .Bus = "sata"}, f.commands()), c.want) << c.name;
  }
  EXPECT_EQ(smartAttribute9(smartBlock({{9, {0xE8, 0x03, 0, 0, 0x02, 0}}})), 8589935592ULL);
}

TEST(PowerOn, ThirtiethEntryIsReadThirtyFirstIsNot) {
  std::vector<std::pair<int, std::array<uint8_t, 6>>> attrs(29, {1, {}});
  attrs.push_back({9, {7, 0, 0, 0, 0, 0}});
  EXPECT_EQ(smartAttribute9(smartBlock(attrs)), 7u);
  Block512 b = smartBlock(std::vector<std::pair<int, std::array<uint8_t, 6>>>(30, {1, {}}));
  b[2 + 30 * 12] = 9;  // a 31st entry, beyond the table
  b[2 + 30 * 12 + 5] = 7;
  b[511] = static_cast<uint8_t>(b[511] - 16);
  EXPECT_FALSE(smartAttribute9(b));
}

TEST(PowerOn, NoCommandWithoutRightsOrForOtherBuses) {
  struct Case {
    const char* name;
    bool admin;
    std::string raw;
    DiskInfo disk;
  } cases[] = {
      {"ordinary user", false, "/dev/sda", {.Kind = "ssd", .Bus = "sata"}},
      {"no raw path", true, "", {.Kind = "ssd", .Bus = "sata"}},
      {"virtio", true, "/dev/vda", {.Bus = "virtio", .Virtual = true}},
      {"mmc", true, "/dev/mmcblk0", {.Bus = "mmc"}},
      {"scsi", true, "/dev/sdc", {.Kind = "hdd", .Bus = "scsi"}},
      {"nvme over tcp", true, "/dev/nvme1n1", {.Kind = "nvme", .Bus = "tcp"}},
      {"nvme without namespace", true, "/dev/nvme0", {.Kind = "nvme", .Bus = "pcie"}},
  };
  for (const auto& c : cases) {
    Fake f;
    f.admin = c.admin;
    f.ata = smartBlock({{9, {5, 0, 0, 0, 0, 0}}});
    f.nvme = nvmePage(5, 0);
    EXPECT_FALSE(diskPowerOnHours(c.raw, c.disk, f.commands())) << c.name;
    EXPECT_TRUE(f.calls.empty()) << c.name;
  }
}

TEST(PowerOn, CommandLayouts) {
  auto c = nvmeGetLogCommand(0x1122334455667788ULL);
  EXPECT_EQ(c[0], 0x02);
  EXPECT_EQ((std::vector<uint8_t>(c.begin() + 4, c.begin() + 8)), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(c[24], 0x88);
  EXPECT_EQ(c[31], 0x11);
  EXPECT_EQ(c[36], 0x00);
  EXPECT_EQ(c[37], 0x02);  // 512
  EXPECT_EQ((std::vector<uint8_t>(c.begin() + 40, c.begin() + 44)), (std::vector<uint8_t>{0x02, 0x00, 0x7f, 0x00}));
  EXPECT_EQ(c[64], 0xdc);  // 1500 = 0x05dc
  EXPECT_EQ(c[65], 0x05);
  auto cdb = ataSmartReadCdb();
  EXPECT_EQ(cdb[0], 0x85);
  EXPECT_EQ(cdb[4], 0xD0);
  EXPECT_EQ(cdb[14], 0xB0);
  EXPECT_EQ(nvmeControllerNode("/dev/nvme0n1"), "/dev/nvme0");
  EXPECT_EQ(nvmeControllerNode("/dev/nvme0"), "");
}
