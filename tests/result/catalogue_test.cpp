/*
 * Guards the table of benchmark tests: exact lookup by ID, the rows at both ends, and flags that
 * must agree with the text of each ID. Lookup reports a miss through a flag beside a blank row,
 * MustLookup through an error. Adding a row means updating the count of 20 here.
 */
#include "result/catalogue.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace pelmora::result;

TEST(Catalogue, LookupIsExact) {
  auto [row, ok] = Lookup("cpu.multi.flate/v1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(row.Component, "cpu");
  EXPECT_EQ(row.Label, "Compression, all threads");
  EXPECT_EQ(row.Unit, "MiB/s");
  EXPECT_EQ(row.Min, 0.5);
  EXPECT_EQ(row.Max, 200000);
  for (const char* miss : {"CPU.MULTI.FLATE/V1", "cpu.multi.flate/v1 ", "", "cpu.multi.flate"}) {
    auto [r, found] = Lookup(miss);
    EXPECT_FALSE(found) << miss;
    EXPECT_TRUE(r.ID.empty() && r.Label.empty() && r.Max == 0 && !r.HigherIsBetter);
  }
}

TEST(Catalogue, RowsAndFlags) {
  auto rows = Catalogue();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().ID, "cpu.multi.flate/v1");
  EXPECT_EQ(rows.back().ID, "usb.raw.rand4k/v1");
  std::map<std::string, int> headlines;
  for (const auto& r : rows) {
    // Adding the bool creates an entry even for a component without a headline, so the check for
    // exactly one below also catches zero.
    headlines[r.Component] += r.Headline;
    // Latency is the one figure where less is better.
    EXPECT_EQ(r.HigherIsBetter, r.ID != "mem.latency/v1") << r.ID;
    EXPECT_EQ(r.Direct, r.ID.find(".raw.") != std::string::npos) << r.ID;
    EXPECT_EQ(r.HostTransfer, r.ID == "gpu.upload/v1") << r.ID;
    EXPECT_EQ(r.AllThreads, r.ID.starts_with("cpu.multi.")) << r.ID;
    EXPECT_LT(r.Min, r.Max) << r.ID;
  }
  for (const auto& [comp, n] : headlines) EXPECT_EQ(n, 1) << comp;
  auto [lat, ok] = Lookup("mem.latency/v1");
  EXPECT_EQ(lat.Unit, "ns");
  EXPECT_EQ(Lookup("usb.raw.rand4k/v1").first.Label, "Direct random 4K read, QD1");
  EXPECT_EQ(Lookup("gpu.upload/v1").first.Min, 0.01);
}

TEST(Catalogue, MissingIdInOwnCodeIsAnError) {
  auto missing = MustLookup("cpu.nothing/v9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "test not in the catalogue: cpu.nothing/v9");
  auto found = MustLookup("mem.copy/v1");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->Label, "Copy bandwidth");
}
