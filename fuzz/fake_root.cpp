// A fake root read through HostFs as detection reads the real one. The input holds the
// files, separated by lines "=====": the mount table, the udev DMI record, the raw
// SMBIOS table, a DDR4 and a DDR5 SPD EEPROM, and the udev record of disk 8:0 (an ATA
// disk whose kernel model is fixed). A missing part leaves its file absent.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/context.hpp"
#include "base/hostfs.hpp"
#include "fuzz.hpp"
#include "hw/memory.hpp"
#include "hw/mounts.hpp"
#include "hw/storage.hpp"

namespace pelmora::fuzz {

namespace {
namespace fs = std::filesystem;

constexpr std::array<const char*, 6> kFiles = {
    "/proc/self/mountinfo",
    "/run/udev/data/+dmi:id",
    "/sys/firmware/dmi/tables/DMI",
    "/sys/bus/i2c/drivers/ee1004/0-0050/eeprom",
    "/sys/bus/i2c/drivers/spd5118/1-0050/eeprom",
    "/run/udev/data/b8:0",
};

// One folder per process, removed when the process ends normally.
class Root {
 public:
  Root() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (const char* f : kFiles) fs::create_directories(path(f).parent_path());
    fs::create_directories(path("/home/user"));
    fs::create_directories(path("/sys/block/sda"));
    std::ofstream(path("/sys/block/sda/dev")) << "8:0\n";
    fs::create_directories(path("/sys/block/sda/device"));
    std::ofstream(path("/sys/block/sda/device/vendor")) << "ATA     \n";
    std::ofstream(path("/sys/block/sda/device/model")) << "CT1000MX500SSD1\n";
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path(std::string_view hostPath) const { return fs::path(dir_) / fs::path(hostPath).relative_path(); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};
}  // namespace

void fakeRoot(std::string_view input) {
  static const Root root;
  constexpr std::string_view kSep = "\n=====\n";
  for (const char* f : kFiles) {
    std::error_code ec;
    if (input.data() == nullptr) {
      fs::remove(root.path(f), ec);
      continue;
    }
    auto sep = input.find(kSep);
    std::string_view part = input.substr(0, sep);
    std::ofstream(root.path(f), std::ios::binary | std::ios::trunc).write(part.data(), std::streamsize(part.size()));
    input = sep == std::string_view::npos ? std::string_view() : input.substr(sep + kSep.size());
  }

  HostFs host(root.dir());
  for (const auto& m : hw::mounts(host)) check(!m.point.empty(), "a mount without a mount point");
  auto [fstype, source] = hw::mountFor(host, "/home/user");
  check(!fstype.empty() || source.empty(), "a mount source without a file system type");
  for (const auto& d : hw::mountedDiskDirs(host)) check(d != "/", "the root among the other mounted disks");

  auto mem = hw::finishMemory(hw::detectMemory(Context::background(), host));
  if (mem) roundTrip(*mem, "memory from a fake root");

  // An ATA disk whose kernel model the udev record may complete.
  auto disk = hw::linuxDisk(host, "/sys/block/sda");
  check(disk.Model.starts_with("CT1000MX500SSD1"), "the udev record renamed the disk");
  roundTrip(disk, "disk from a fake root");
}

}  // namespace pelmora::fuzz
