#include "hw/gpu.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hw/pcie.hpp"
#include "result/json.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;

using namespace pelmora;
using namespace pelmora::hw;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& machine) { return std::string(PELMORA_FIXTURES) + "/" + machine; }

const std::string& database() {
  static const std::string db = readFile(fixture("desktop-intel-igpu-nvidia") + "/root/usr/share/hwdata/pci.ids");
  return db;
}

}  // namespace

// Each machine's graphics list is checked with its whole record by the fixture test.
TEST(ListGPUs, EmptyWithoutDisplayDevices) { EXPECT_TRUE(listGPUs(HostFs(fixture("no-such-machine"))).empty()); }

TEST(InventoryGPUs, NumbersAndCapsTheList) {
  // Ten identical display-class devices on the PCI bus, no cards.
  pelmora::TempDir rootDir("", "pelmora-gpus-");
  fs::path root = rootDir.path();
  for (int i = 0; i < 10; ++i) {
    std::string name = "0000:0" + std::to_string(i) + ":00.0";
    fs::path dev = root / "sys/devices/pci0000:00" / name;
    fs::create_directories(dev);
    std::ofstream(dev / "class") << "0x030000\n";
    std::ofstream(dev / "vendor") << "0x10de\n";
    std::ofstream(dev / "device") << "0x1eb8\n";
    fs::create_directories(root / "sys/bus/pci/devices");
    fs::create_directory_symlink("../../../devices/pci0000:00/" + name, root / "sys/bus/pci/devices" / name);
  }
  // A database entry with uneven spacing: the inventory cleans the model it gives.
  fs::create_directories(root / "usr/share/hwdata");
  std::ofstream(root / "usr/share/hwdata/pci.ids") << "10de  NVIDIA Corporation\n\t1eb8  TU104GL [Tesla  T4\x7f]\n";
  auto all = listGPUs(HostFs(root.string()));
  auto inv = inventoryGPUs(HostFs(root.string()));
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].Model, "NVIDIA Tesla  T4\x7f");
  ASSERT_EQ(inv.size(), result::kMaxGPUs);
  for (std::size_t i = 0; i < inv.size(); ++i) {
    EXPECT_EQ(inv[i].ID, static_cast<int>(i));
    EXPECT_EQ(inv[i].Model, "NVIDIA Tesla T4");
  }
}

TEST(PCIDatabase, FoundAtTheFirstReadablePathInOrder) {
  pelmora::TempDir rootDir("", "pelmora-pciids-");
  fs::path root = rootDir.path();
  fs::path dev = root / "sys/devices/pci0000:00/0000:00:02.0";
  fs::create_directories(dev);
  std::ofstream(dev / "class") << "0x030000\n";
  std::ofstream(dev / "vendor") << "0x8086\n";
  std::ofstream(dev / "device") << "0x3e92\n";
  fs::create_directories(root / "sys/bus/pci/devices");
  fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:02.0", root / "sys/bus/pci/devices/0000:00:02.0");
  fs::create_directories(root / "usr/share/misc");
  std::ofstream(root / "usr/share/pci.ids") << "8086  Intel Corporation\n\t3e92  third\n";
  std::ofstream(root / "usr/share/misc/pci.ids") << "8086  Intel Corporation\n\t3e92  second\n";
  std::string withMisc = listGPUs(HostFs(root.string())).at(0).Model;
  fs::create_directories(root / "usr/share/hwdata");
  std::ofstream(root / "usr/share/hwdata/pci.ids") << "8086  Intel Corporation\n\t3e92  first\n";
  std::string withHwdata = listGPUs(HostFs(root.string())).at(0).Model;
  EXPECT_EQ(withMisc, "Intel second");
  EXPECT_EQ(withHwdata, "Intel first");
}

TEST(PCIName, LooksUpVendorAndDevice) {
  struct Case {
    const char *vendor, *device, *wantVendor, *wantDevice;
  } cases[] = {
      {"10de", "2484", "NVIDIA Corporation", "GA104 [GeForce RTX 3070]"},
      {"10DE", "2484", "NVIDIA Corporation", "GA104 [GeForce RTX 3070]"},  // compared in lower case
      {"1002", "73bf", "Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
      {"8086", "a0c8", "Intel Corporation", "Tiger Lake-LP Smart Sound Technology Audio Controller"},
      {"1234", "1111", "Technical Corp.", ""},                         // vendor known, device not listed
      {"1002", "2484", "Advanced Micro Devices, Inc. [AMD/ATI]", ""},  // the next vendor's device
      {"1002", "1043", "Advanced Micro Devices, Inc. [AMD/ATI]", ""},  // only a subsystem line has it
      {"1002", "0e3a", "Advanced Micro Devices, Inc. [AMD/ATI]", ""},
      {"abcd", "0001", "", ""},
      {"", "2484", "", ""},
  };
  for (const auto& c : cases) {
    auto [v, d] = pciName(database(), c.vendor, c.device);
    EXPECT_EQ(v, c.wantVendor) << c.vendor << ":" << c.device;
    EXPECT_EQ(d, c.wantDevice) << c.vendor << ":" << c.device;
  }
}

TEST(PCIName, ALineOverOneMebibyteEndsTheScan) {
  std::string db = "1111  Before\n# " + std::string((1 << 20) + 1, 'x') + "\n10de  NVIDIA Corporation\n\t2484  GA104\n";
  EXPECT_EQ(pciName(db, "1111", "0000").first, "Before");
  EXPECT_EQ(pciName(db, "10de", "2484").first, "");
  std::string fits = "# " + std::string((1 << 20) - 3, 'x') + "\n10de  NVIDIA Corporation\n\t2484  GA104\n";
  EXPECT_EQ(pciName(fits, "10de", "2484").second, "GA104");
}

TEST(GPUNameFromPCI, ShortVendorAndMarketingName) {
  struct Case {
    const char *vendor, *device, *want;
  } cases[] = {
      {"NVIDIA Corporation", "GA104 [GeForce RTX 3070]", "NVIDIA GeForce RTX 3070"},
      {"Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
       "AMD Radeon RX 6800/6800 XT / 6900 XT"},
      {"Intel Corporation", "CoffeeLake-S GT2 [UHD Graphics 630]", "Intel UHD Graphics 630"},
      {"intel corporation", "Intel Iris Graphics", "Intel Iris Graphics"},  // already starts with the name
      {"Qualcomm Technologies, Inc", "Adreno 690", "Qualcomm Adreno 690"},
      {"Apple Inc.", "M1", "Apple M1"},
      {"ASPEED Technology, Inc.", "ASPEED Graphics Family", "ASPEED Technology, Inc. ASPEED Graphics Family"},
      {"Matrox Electronics Systems Ltd.", "G200eR2", "Matrox Electronics Systems Ltd. G200eR2"},
      {"NVIDIA Corporation", "", ""},
      {"NVIDIA Corporation", "GK208 ]weird[", "NVIDIA GK208 ]weird["},  // "[" after "]": kept whole
      {"", "Device", "Device"},
      {"NVIDIA Corporation", "TU104 []", ""},  // empty marketing name
  };
  for (const auto& c : cases) EXPECT_EQ(gpuNameFromPCI(c.vendor, c.device), c.want) << c.vendor << " / " << c.device;
}

TEST(GPUKind, Rules) {
  struct Case {
    const char *dir, *vendor, *model, *driver;
    uint64_t memory;
    const char* want;
  } cases[] = {
      {"/sys/devices/pci0000:00/0000:00:02.0", "8086", "Intel UHD Graphics 630", "i915", 0, "integrated"},
      {"/sys/devices/pci0000:00/0000:03:00.0", "8086", "Intel Arc A770", "i915", 0, ""},
      {"/sys/devices/pci0000:00/0000:03:00.0", "8086", "Intel ARC A380", "i915", 0, ""},
      {"/sys/devices/pci0000:00/0000:01:00.0", "10de", "NVIDIA GeForce RTX 3070", "nvidia", 0, "discrete"},
      {"/sys/devices/pci0000:00/0000:04:00.0", "1002", "AMD Radeon", "amdgpu", 2147483648, "discrete"},
      {"/sys/devices/pci0000:00/0000:04:00.0", "1002", "AMD Radeon", "amdgpu", 2147483647, "integrated"},
      {"/sys/devices/pci0000:00/0000:04:00.0", "1002", "AMD Radeon", "amdgpu", 536870912, "integrated"},
      {"/sys/devices/pci0000:00/0000:04:00.0", "1002", "AMD Radeon", "amdgpu", 0, "integrated"},
      {"/sys/devices/platform/v3dbus/fec00000.v3d", "", "v3d", "v3d", 0, "integrated"},
      {"/sys/devices/pci0000:00/0000:02:00.0", "1a03", "ASPEED Graphics Family", "ast", 0, ""},
      {"/sys/devices/pci0000:00/0000:00:0f.0", "15ad", "", "vmwgfx", 0, "virtual"},
      {"/sys/devices/pci0000:00/0000:00:02.0", "1af4", "", "virtio-pci", 0, "virtual"},
      {"/sys/devices/pci0000:00/0000:00:02.0", "1234", "", "bochs-drm", 0, "virtual"},
      {"/sys/devices/pci0000:00/0000:00:02.0", "80ee", "", "vboxvideo", 0, "virtual"},
      {"/sys/devices/LNXSYSTM:00/hyperv", "1414", "", "hyperv_drm", 0, "virtual"},
      {"/sys/devices/pci0000:00/0000:00:02.0", "1b36", "", "qxl", 0, "virtual"},
      {"/sys/devices/pci0000:00/0000:00:02.0", "10de", "llvmpipe (LLVM 15.0.7, 256 bits)", "", 0, "virtual"},
      {"/sys/devices/pci0000:00/0000:00:02.0", "1013", "Cirrus Logic GD 5446", "cirrus-qemu", 0, "virtual"},
  };
  for (const auto& c : cases) {
    result::GPUInfo g;
    g.VendorID = c.vendor;
    g.Model = c.model;
    g.Driver = c.driver;
    g.MemoryBytes = c.memory;
    EXPECT_EQ(gpuKindLinux(c.dir, g), c.want) << c.vendor << " " << c.model << " " << c.driver;
  }
}

TEST(GPUIsVirtual, VendorsAndNames) {
  EXPECT_TRUE(gpuIsVirtual("15AD", ""));
  EXPECT_TRUE(gpuIsVirtual("", "Red Hat VirtIO GPU"));
  EXPECT_TRUE(gpuIsVirtual("", "VMware SVGA II Adapter"));
  EXPECT_TRUE(gpuIsVirtual("", "Microsoft Basic Render Driver"));
  EXPECT_FALSE(gpuIsVirtual("10de", "NVIDIA GeForce RTX 3070 nvidia"));
  EXPECT_FALSE(gpuIsVirtual("", ""));
}

TEST(PCIeGen, Speeds) {
  struct Case {
    const char* text;
    int gen;
  } cases[] = {{"2.5 GT/s PCIe", 1},  {"5.0 GT/s PCIe", 2},  {"5 GT/s", 2},
               {"8.0 GT/s PCIe", 3},  {"16.0 GT/s PCIe", 4}, {"32.0 GT/s PCIe", 5},
               {"64.0 GT/s PCIe", 6}, {"Unknown", 0},        {"", 0},
               {"2.5GT/s", 0},        {"128.0 GT/s", 0}};
  for (const auto& c : cases) EXPECT_EQ(pcieGen(c.text), c.gen) << c.text;
}

class LinuxGPULink : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    fs::create_directories(root / dev);
  }
  void put(const std::string& path, const std::string& text) { std::ofstream(root / path.substr(1)) << text; }
  pelmora::TempDir tmp{"", "pelmora-gpulink-"};
  fs::path root;
  std::string port = "/sys/devices/pci0000:00/0000:00:01.0";
  std::string dev = "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
};

TEST_F(LinuxGPULink, CurrentGenerationAndLanes) {
  put("/" + dev + "/current_link_speed", "8.0 GT/s PCIe\n");
  put("/" + dev + "/current_link_width", "16\n");
  put("/" + dev + "/max_link_speed", "16.0 GT/s PCIe\n");
  put("/" + dev + "/max_link_width", "16\n");
  auto l = linuxGPULink(HostFs(root.string()), "/" + dev);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Gen, 3);
  EXPECT_EQ(l->Lanes, 16);
  EXPECT_EQ(l->Tunnel, "");
}

TEST_F(LinuxGPULink, ZeroWidthOrUnknownSpeedGivesNoLink) {
  put("/" + dev + "/current_link_speed", "8.0 GT/s PCIe\n");
  put("/" + dev + "/current_link_width", "0\n");
  EXPECT_FALSE(linuxGPULink(HostFs(root.string()), "/" + dev));
  put("/" + dev + "/current_link_speed", "Unknown\n");
  put("/" + dev + "/current_link_width", "16\n");
  EXPECT_FALSE(linuxGPULink(HostFs(root.string()), "/" + dev));
}

TEST_F(LinuxGPULink, RemovablePortAboveMeansExternal) {
  put("/" + dev + "/current_link_speed", "8.0 GT/s PCIe\n");
  put("/" + dev + "/current_link_width", "16\n");
  put(port + "/removable", "removable\n");
  auto l = linuxGPULink(HostFs(root.string()), "/" + dev);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Tunnel, "external");
  EXPECT_EQ(l->Gen, 0);
  EXPECT_EQ(l->Lanes, 0);
  put(port + "/removable", "fixed\n");
  EXPECT_EQ(linuxGPULink(HostFs(root.string()), "/" + dev).value_or(result::GPULink{}).Tunnel, "");
}

TEST_F(LinuxGPULink, TheClimbStaysBelowSysDevices) {
  // A "removable" file outside /sys/devices is never consulted.
  fs::create_directories(root / "sys");
  put("/sys/removable", "removable\n");
  put("/sys/devices/removable", "removable\n");
  EXPECT_FALSE(linuxGPULink(HostFs(root.string()), "/" + dev));
}

// virtio-gpu: the PCI function is bound to the transport driver (virtio-pci); the
// graphics driver is bound to the virtio device below it.
TEST(ListGPUs, VirtioGraphicsNamesTheGraphicsDriverNotItsTransport) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::path pci = root / "sys/devices/pci0000:00/0000:00:02.0";
  fs::create_directories(pci / "drm/card0");
  fs::create_directories(pci / "virtio0");
  fs::create_directories(root / "sys/bus/pci/drivers/virtio-pci");
  fs::create_directories(root / "sys/bus/virtio/drivers/virtio_gpu");
  fs::create_directories(root / "sys/class/drm");
  std::ofstream(pci / "vendor") << "0x1af4\n";
  std::ofstream(pci / "device") << "0x1050\n";
  std::ofstream(pci / "class") << "0x038000\n";
  fs::create_directory_symlink("../../../bus/pci/drivers/virtio-pci", pci / "driver");
  fs::create_directory_symlink("../../../../bus/virtio/drivers/virtio_gpu", pci / "virtio0/driver");
  fs::create_directory_symlink("../../../0000:00:02.0", pci / "drm/card0/device");
  fs::create_directory_symlink("../../devices/pci0000:00/0000:00:02.0/drm/card0", root / "sys/class/drm/card0");
  auto gpus = listGPUs(HostFs(root.string()));
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Driver, "virtio_gpu");
  EXPECT_EQ(gpus[0].Kind, "virtual");
}
