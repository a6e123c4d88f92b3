#include "result/link_rate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelmora::result {
namespace {

Link sata(double gbps) { return Link{.SATAGbps = gbps}; }
Link usb(int mbps) { return Link{.USBMbps = mbps}; }
Link pcie(int gen, int lanes) { return Link{.Gen = gen, .Lanes = lanes, .MaxGen = gen, .MaxLanes = lanes}; }

std::string cache(const std::string& link) {
  return "faster than its " + link + " link can carry, so this figure measured a cache, not the drive";
}

// Each link with its payload ceiling (bytes per second) and figures either side of the
// 5 % margin above it.
TEST(LinkCeiling, FiguresAgainstEachLink) {
  struct Case {
    Link link;
    double payload;     // bytes per second
    std::string name;   // as the warning names it
    double honest;      // MiB/s, within the margin
    double impossible;  // MiB/s, beyond it
  } cases[] = {
      {sata(1.5), 150e6, "SATA 1.5 Gb/s", 150, 151},
      {sata(3), 300e6, "SATA 3 Gb/s", 300, 301},
      {sata(6), 600e6, "SATA 6 Gb/s", 560, 601},
      {usb(480), 60e6, "USB 2.0", 60, 60.2},
      {usb(5000), 500e6, "USB 5 Gbps", 450, 501},
      {usb(10000), 10e9 * 128 / 132 / 8, "USB 10 Gbps", 1213, 1214},
      {usb(20000), 20e9 * 128 / 132 / 8, "USB 20 Gbps", 2427, 2428},
      {pcie(3, 4), 32e9 * 128 / 130 / 8, "PCIe 3.0 \u00d74", 3500, 3945},
      {pcie(4, 4), 64e9 * 128 / 130 / 8, "PCIe 4.0 \u00d74", 7000, 7889},
      {pcie(1, 1), 250e6, "PCIe 1.0 \u00d71", 250, 250.4},
  };
  for (const Case& c : cases) {
    auto payload = LinkPayloadBytes(c.link);
    ASSERT_TRUE(payload) << c.name;
    EXPECT_NEAR(*payload, c.payload, 1) << c.name;
    EXPECT_EQ(LinkName(c.link), c.name);
    for (const char* test : {"disk.seqread/v1", "disk.seqwrite/v1", "usb.raw.seqread/v1"}) {
      Result r{.Device = 0, .Test = test, .Value = c.honest, .Unit = "MiB/s"};
      EXPECT_EQ(LinkCeilingWarning(c.link, r), std::nullopt) << c.name << " " << c.honest;
      r.Value = c.impossible;
      EXPECT_EQ(LinkCeilingWarning(c.link, r), cache(c.name)) << c.name << " " << c.impossible;
    }
    // A random-read figure counts 4 KiB per read.
    Result rand{.Device = 0, .Test = "disk.rand4k/v1", .Value = c.impossible * 256, .Unit = "IOPS"};
    EXPECT_EQ(LinkCeilingWarning(c.link, rand), cache(c.name)) << c.name;
    rand.Value = c.honest * 256;
    EXPECT_EQ(LinkCeilingWarning(c.link, rand), std::nullopt) << c.name;
  }
}

// A link that runs below what it can do is judged, and named, as it runs.
TEST(LinkCeiling, ALinkAsItRuns) {
  Link slowed{.Gen = 1, .Lanes = 4, .MaxGen = 4, .MaxLanes = 4};
  EXPECT_EQ(LinkName(slowed), "PCIe 1.0 \u00d74");
  Result r{.Device = 2, .Test = "disk.raw.seqread/v1", .Value = 1100, .Unit = "MiB/s"};
  EXPECT_EQ(LinkCeilingWarning(slowed, r), cache("PCIe 1.0 \u00d74"));
}

// Without a known ceiling nothing is claimed.
TEST(LinkCeiling, UnknownLinksAreNotJudged) {
  const Result r{.Device = 0, .Test = "disk.seqread/v1", .Value = 50000, .Unit = "MiB/s"};
  const std::optional<Link> unknown[] = {std::nullopt, Link{}, Link{.Gen = 3}, Link{.Gen = 6, .Lanes = 4},
                                         Link{.MaxGen = 4, .MaxLanes = 4}};
  for (const auto& l : unknown) {
    EXPECT_EQ(LinkPayloadBytes(l), std::nullopt);
    EXPECT_EQ(LinkCeilingWarning(l, r), std::nullopt);
  }
  // A figure in another unit is not a transfer rate.
  EXPECT_EQ(LinkCeilingWarning(sata(1.5), Result{.Test = "mem.latency/v1", .Value = 1e9, .Unit = "ns"}), std::nullopt);
}

}  // namespace
}  // namespace pelmora::result
