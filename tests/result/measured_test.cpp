#include "result/measured.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelmora::result {
namespace {

DiskInfo disk(int id, std::string model, std::string bridge = "", uint64_t bytes = 0) {
  DiskInfo d;
  d.ID = id;
  d.Model = std::move(model);
  d.Bridge = std::move(bridge);
  d.CapacityBytes = bytes;
  return d;
}

GPUInfo gpu(int id, std::string model, std::string vendor, std::string device) {
  GPUInfo g;
  g.ID = id;
  g.Model = std::move(model);
  g.VendorID = std::move(vendor);
  g.DeviceID = std::move(device);
  return g;
}

Result on(std::optional<int> device) {
  Result r;
  r.Device = device;
  return r;
}

Machine machine() {
  Machine m;
  m.Disk.Model = "  Samsung SSD 980 PRO 1TB ";
  m.Disks = {disk(0, "Samsung SSD 980 PRO 1TB"),
             disk(1, "CT1000MX 500SSD1"),
             disk(2, "  "),
             disk(3, "USB DISK 3.0", "0781:5581", 64000000000ULL),
             disk(4, "Cruzer Blade", "0781:5567", 1),
             disk(5, "", "346d:5678", 0),
             disk(6, "ST1000LM 035-1RK172")};
  m.GPUs = {gpu(0, "AMD Radeon(TM) Graphics", "1002", "1506"), gpu(1, "", "10de", "1c82"),
            gpu(2, "NVIDIA GeForce RTX 3060", "10de", "2504")};
  return m;
}

TEST(ModelFor, Table) {
  Machine m = machine();
  Machine bare;
  Machine withUSB;
  withUSB.USB = Disk{};
  withUSB.USB->Model = " SanDisk(R)  Extreme ";
  struct Case {
    const Machine* m;
    const char* component;
    const char* want;
  };
  const Case cases[] = {
      {&m, "gpu", ""},
      {&m, "", ""},
      {&m, "cpu", ""},
      {&m, "disk", "Samsung SSD 980 PRO 1TB"},
      {&m, "usb", "Unidentified USB drive"},
      {&bare, "disk", "Unidentified disk"},
      {&withUSB, "usb", "SanDisk Extreme"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelFor(*c.m, c.component), c.want) << c.component;
}

TEST(MeasuredModel, Table) {
  Machine m = machine();
  struct Case {
    const char* component;
    std::optional<int> device;
    const char* want;
  };
  const Case cases[] = {
      {"gpu", 0, "AMD Radeon 610M"},
      {"gpu", 1, "Graphics 10de:1c82"},
      {"gpu", 2, "NVIDIA GeForce RTX 3060"},
      {"gpu", 3, ""},  // no such entry: ModelFor("gpu")
      {"gpu", std::nullopt, ""},
      {"disk", 0, "Samsung SSD 980 PRO 1TB"},
      {"disk", 1, "CT1000MX500SSD1"},          // repaired split, not renamed
      {"disk", 2, "Samsung SSD 980 PRO 1TB"},  // empty model: the system disk's name
      {"disk", 6, "ST1000LM 035-1RK172"},
      {"disk", 9, "Samsung SSD 980 PRO 1TB"},
      {"disk", std::nullopt, "Samsung SSD 980 PRO 1TB"},
      {"usb", 3, "SanDisk USB drive 64GB (0781:5581)"},
      {"usb", 4, "Cruzer Blade"},
      {"usb", 5, "Unbranded USB drive (346d:5678)"},
      {"usb", 2, "Unidentified USB drive"},  // white-space model, no bridge
      {"disk", 3, "USB DISK 3.0"},           // generic names only for the usb component
      {"cpu", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MeasuredModel(m, c.component, on(c.device)), c.want)
        << c.component << " " << (c.device ? std::to_string(*c.device) : "none");
}

TEST(MeasuredModel, EmptyDiskModelWithoutSystemDiskName) {
  Machine m;
  m.Disks = {disk(0, "")};
  EXPECT_EQ(MeasuredModel(m, "disk", on(0)), "Unidentified disk");
}

TEST(MeasuredModel, FirstEntryWithTheIndexWins) {
  Machine m;
  m.GPUs = {gpu(1, "First", "1", "2"), gpu(1, "Second", "3", "4")};
  EXPECT_EQ(MeasuredModel(m, "gpu", on(1)), "First");
}

}  // namespace
}  // namespace pelmora::result
