#include "result/memory_labels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmora::result {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(RAMLabel, Table) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {17179869184ULL, "16 GB"},
      {16000000000ULL, "16 GB"},
      {33285996544ULL, "32 GB"},
      {8589934592ULL, "8 GB"},
      {5497558138880ULL, "5120 GB"},
      {0, "1 GB"},
      {2 * GiB + GiB / 2, "3 GB"},
      {12 * GiB, "12 GB"},
      {uint64_t(12.3 * GiB), "16 GB"},  // more than 2% above 12: the next size
      {uint64_t(12.2 * GiB), "12 GB"},  // within 2% of 12
      {4096 * GiB, "4096 GB"},
      {4179 * GiB, "4096 GB"},  // 4179 * 0.98 is just under 4096
      {4180 * GiB, "4180 GB"},
      // Below 1 GiB, in MB (also powers of 1024); 0 is no size at all.
      {GiB / 2, "512 MB"},
      {480ULL << 20, "512 MB"},
      {GiB / 4, "256 MB"},
      {700ULL << 20, "768 MB"},
      {128ULL << 20, "128 MB"},
      {1000000000ULL, "1 GB"},
      {GiB, "1 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(RAMLabel(c.bytes), c.want) << c.bytes;
}

Memory memory(std::string type, int speed, std::vector<uint64_t> gib, std::string form = "") {
  Memory m;
  m.Type = std::move(type);
  m.SpeedMTs = speed;
  m.Form = std::move(form);
  for (uint64_t g : gib) {
    Module mod;
    mod.SizeBytes = g * GiB;
    m.Modules.push_back(mod);
  }
  return m;
}

Memory mib(std::string type, int speed, std::vector<uint64_t> sizes) {
  Memory m = memory(std::move(type), speed, {});
  for (uint64_t s : sizes) {
    Module mod;
    mod.SizeBytes = s << 20;
    m.Modules.push_back(mod);
  }
  return m;
}

TEST(RAMConfig, Table) {
  Memory vm = memory("DDR4", 3200, {16, 16});
  vm.Virtual = true;
  struct Case {
    std::optional<Memory> mem;
    std::string want;
  };
  const Case cases[] = {
      {memory("DDR4", 3200, {16, 16}), "DDR4-3200 \u00b7 2 \u00d7 16 GB"},
      {memory("DDR4", 3200, {16, 8, 16}), "DDR4-3200 \u00b7 16 GB + 16 GB + 8 GB"},
      {memory("DDR5", 4800, {8, 32, 8, 32}), "DDR5-4800 \u00b7 8 GB + 8 GB + 32 GB + 32 GB"},
      {memory("LPDDR5", 6400, {8, 8}, "soldered"), "LPDDR5-6400 \u00b7 16 GB soldered"},
      {memory("DDR4", 0, {16, 16}), "DDR4 \u00b7 2 \u00d7 16 GB"},
      {memory("DDR3", 1600, {4}), "DDR3-1600 \u00b7 1 \u00d7 4 GB"},
      {vm, ""},
      {std::nullopt, ""},
      {memory("", 3200, {16}), ""},
      {memory("DDR4", 3200, {}), ""},
      {mib("DDR2", 800, {512, 512}), "DDR2-800 \u00b7 2 \u00d7 512 MB"},
      {mib("DDR2", 667, {1024, 512}), "DDR2-667 \u00b7 1 GB + 512 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(RAMConfig(c.mem), c.want) << c.want;
}

TEST(RAMConfig, SolderedSumDoesNotWrap) {
  Memory m = memory("LPDDR4X", 4266, {}, "soldered");
  Module huge;
  huge.SizeBytes = UINT64_MAX;
  m.Modules = {huge, huge};
  // A wrapped sum would be a tiny size; saturating keeps it the largest label.
  EXPECT_EQ(RAMConfig(m), "LPDDR4X-4266 \u00b7 17179869184 GB soldered");
}

}  // namespace
}  // namespace pelmora::result
