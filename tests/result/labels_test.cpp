#include "result/labels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmora::result {
namespace {

TEST(Median, Table) {
  struct Case {
    std::vector<double> in;
    double want;
  };
  const Case cases[] = {
      {{5, 1, 3}, 3}, {{4, 1, 3, 2}, 2.5}, {{}, 0}, {{7.25}, 7.25}, {{2, 2, 9, 9}, 5.5}, {{-1, -3, 10}, -1},
  };
  for (const auto& c : cases) {
    std::vector<double> copy = c.in;
    EXPECT_EQ(Median(copy), c.want);
    EXPECT_EQ(copy, c.in) << "the caller's list keeps its order";
  }
}

TEST(GraphicsMemoryLabel, Table) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {256ULL << 20, "256 MB"},      {512ULL << 20, "512 MB"},
      {(1ULL << 30) - 1, "1023 MB"}, {1ULL << 30, "1 GB"},
      {3ULL << 29, "1.5 GB"},        {10ULL << 30, "10 GB"},
      {8176ULL << 20, "8 GB"},  // 7.98 GiB: one decimal rounds to a whole number
      {24560ULL << 20, "24 GB"},     {(12ULL << 30) + (300ULL << 20), "12.3 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(GraphicsMemoryLabel(c.bytes), c.want) << c.bytes;
}

TEST(DiskSizeLabel, Table) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {512110190592ULL, "512 GB"},
      {1000204886016ULL, "1 TB"},
      {1920383410176ULL, "1.9 TB"},
      {15360000000000ULL, "15 TB"},
      {999900000000ULL, "1000 GB"},  // rounds up to the boundary
      {1960000000000ULL, "2.0 TB"},  // fraction above 0.05 keeps a tenth, which rounds up
      {500000000ULL, "500 MB"},
      {0, "0 MB"},
      {1000000000ULL, "1 GB"},
      {999999999ULL, "1000 MB"},
      {2500000000ULL, "2 GB"},  // an exact half rounds to even, as printf does
      {3500000000ULL, "4 GB"},
      {1049000000000ULL, "1 TB"},    // fraction below 0.05
      {1050000000000ULL, "1.1 TB"},  // 1.05 is just above 0.05 as a double and prints as 1.1
      {10000000000000ULL, "10 TB"},
      {9950000000000ULL, "9.9 TB"},
      {18446744073709551615ULL, "18446744 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskSizeLabel(c.bytes), c.want) << c.bytes;
}

Link pcie(int gen, int lanes, int maxGen, int maxLanes) {
  Link l;
  l.Gen = gen;
  l.Lanes = lanes;
  l.MaxGen = maxGen;
  l.MaxLanes = maxLanes;
  return l;
}

TEST(LinkLabel, Table) {
  Link sata6;
  sata6.SATAGbps = 6;
  Link sata15;
  sata15.SATAGbps = 1.5;
  auto usb = [](int mbps) {
    Link l;
    l.USBMbps = mbps;
    return l;
  };
  Link both = pcie(3, 4, 3, 4);
  both.SATAGbps = 6;
  struct Case {
    std::optional<Link> link;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {Link{}, ""},
      {pcie(4, 4, 4, 4), "PCIe 4.0 \u00d74"},
      {pcie(3, 4, 4, 4), "PCIe 3.0 \u00d74 (can do 4.0 \u00d74)"},
      {pcie(4, 2, 3, 4), "PCIe 4.0 \u00d72 (can do 4.0 \u00d74)"},
      {pcie(2, 0, 0, 0), "PCIe 2.0"},
      {pcie(3, 0, 4, 0), "PCIe 3.0 (can do 4.0 \u00d70)"},
      {pcie(5, 8, 4, 4), "PCIe 5.0 \u00d78"},
      {sata6, "SATA 6 Gb/s"},
      {sata15, "SATA 1.5 Gb/s"},
      {usb(12), "USB 1.1"},
      {usb(1), "USB 1.1"},
      {usb(13), "USB 2.0"},
      {usb(480), "USB 2.0"},
      {usb(481), "USB 0.481 Gbps"},
      {usb(5000), "USB 5 Gbps"},
      {usb(10000), "USB 10 Gbps"},
      {usb(20000), "USB 20 Gbps"},
      {both, "PCIe 3.0 \u00d74"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkLabel(c.link), c.want) << c.want;
}

}  // namespace
}  // namespace pelmora::result
