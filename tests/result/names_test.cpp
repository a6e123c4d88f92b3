#include "result/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::result {
namespace {

struct NormalizeCase {
  std::string in;
  std::string want;
};

TEST(NormalizeModel, Table) {
  const NormalizeCase cases[] = {
      {"  Samsung   SSD 970 EVO(R)  ", "Samsung SSD 970 EVO"},
      {"", ""},
      {"   ", ""},
      {"Intel(R) Core(TM) i7", "Intel Core i7"},
      {"Intel(r) Core(tm) i7", "Intel Core i7"},
      {"WD\u00ae Blue\u2122 SN570", "WD Blue SN570"},
      {"a\t\n b", "a b"},
      {"(TM)Samsung", "Samsung"},
      {"KINGSTON (RR) x", "KINGSTON (RR) x"},  // only the exact marks go
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeModel(c.in), c.want) << "input: " << c.in;
}

TEST(NormalizeModel, CutsAt120BytesAfterCleaning) {
  std::string model(200, 'x');
  EXPECT_EQ(NormalizeModel(model), std::string(120, 'x'));
  // Marks and doubled spaces are removed before the cut, so more text survives.
  std::string marked = "(R)" + std::string(118, 'a') + "  bcd";
  EXPECT_EQ(NormalizeModel(marked), std::string(118, 'a') + " b");
  EXPECT_EQ(NormalizeModel(std::string(120, 'y')).size(), 120u);
}

struct GPUCase {
  std::string model, vendor, device, want;
};

TEST(CanonicalGPU, Table) {
  const GPUCase cases[] = {
      {"AMD Radeon(TM) Graphics", "1002", "1506", "AMD Radeon 610M"},
      {"AMD Radeon(TM) Graphics", "1002", "164e", "AMD Radeon Graphics"},
      {"", "1002", "1506", "AMD Radeon 610M"},
      {"amd radeon graphics", "1002", "1506", "AMD Radeon 610M"},
      {"AMD   Radeon(tm)  Graphics ", "1002", "1506", "AMD Radeon 610M"},
      {"AMD Radeon RX 6600", "1002", "1506", "AMD Radeon RX 6600"},
      {"NVIDIA GeForce(R) RTX  3060", "10de", "2504", "NVIDIA GeForce RTX 3060"},
      {"AMD Radeon Graphics", "1002", "1506", "AMD Radeon 610M"},
      {"", "10de", "2504", ""},
      {"AMD Radeon(TM) Graphics", "1002", "1506 ", "AMD Radeon Graphics"},
      {"Intel\u00ae Graphics", "8086", "46a6", "Intel\u00ae Graphics"},  // only four spellings go
  };
  for (const auto& c : cases) {
    GPUInfo g;
    g.Model = c.model;
    g.VendorID = c.vendor;
    g.DeviceID = c.device;
    EXPECT_EQ(CanonicalGPU(g), c.want) << c.model << " " << c.vendor << ":" << c.device;
  }
}

}  // namespace
}  // namespace pelmora::result
