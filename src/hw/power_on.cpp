#include "hw/power_on.hpp"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.hpp"

namespace pelmora::hw {

namespace {
constexpr unsigned long kNvmeAdminCmd = 0xC0484E41;  // NVME_IOCTL_ADMIN_CMD
constexpr unsigned long kSgIo = 0x2285;              // SG_IO
constexpr uint64_t kMaxHours = 200000;

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::optional<Block512> nvmeHealthLogIoctl(const std::string& node) {
  Fd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  alignas(4096) Block512 page{};
  auto cmd = nvmeGetLogCommand(reinterpret_cast<uint64_t>(page.data()));
  int rc = ::ioctl(fd.get(), kNvmeAdminCmd, cmd.data());
  // A positive answer is an NVMe status: the command was refused.
  if (rc != 0) return std::nullopt;
  return page;
}

std::optional<Block512> ataSmartIoctl(const std::string& rawPath) {
  Fd fd(::open(rawPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Block512 data{};
  uint8_t sense[32] = {};
  auto cdb = ataSmartReadCdb();
  sg_io_hdr_t hdr{};
  static_assert(sizeof(sg_io_hdr_t) == 88);
  hdr.interface_id = 'S';
  hdr.dxfer_direction = SG_DXFER_FROM_DEV;
  hdr.cmd_len = 16;
  hdr.mx_sb_len = sizeof sense;
  hdr.iovec_count = 0;
  hdr.dxfer_len = data.size();
  hdr.dxferp = data.data();
  hdr.cmdp = cdb.data();
  hdr.sbp = sense;
  hdr.timeout = 1500;
  if (::ioctl(fd.get(), kSgIo, &hdr) != 0) return std::nullopt;
  if ((hdr.info & SG_INFO_OK_MASK) != SG_INFO_OK || hdr.resid != 0) return std::nullopt;
  return data;
}
}  // namespace

const DriveCommands& realDriveCommands() {
  static const DriveCommands cmds{[] { return ::geteuid() == 0; }, nvmeHealthLogIoctl, ataSmartIoctl};
  return cmds;
}

std::array<uint8_t, 72> nvmeGetLogCommand(uint64_t dataAddress) {
  std::array<uint8_t, 72> c{};
  c[0] = 0x02;                 // Get Log Page
  put32(&c[4], 0xFFFFFFFF);    // all namespaces
  put64(&c[24], dataAddress);  // data buffer
  put32(&c[36], 512);          // data length
  put32(&c[40], 0x007F0002);   // log page 0x02, 128 dwords
  put32(&c[64], 1500);         // timeout in milliseconds
  return c;
}

std::array<uint8_t, 16> ataSmartReadCdb() {
  return {0x85, 0x08, 0x0E, 0x00, 0xD0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};
}

std::optional<uint64_t> nvmeLogHours(const Block512& page) {
  if (get64(&page[136]) != 0) return std::nullopt;
  return get64(&page[128]);
}

std::optional<uint64_t> smartAttribute9(const Block512& data) {
  unsigned sum = 0;
  for (uint8_t b : data) sum += b;
  if (sum % 256 != 0) return std::nullopt;
  for (std::size_t i = 0; i < 30; ++i) {
    const uint8_t* e = &data[2 + i * 12];
    if (e[0] != 9) continue;
    uint64_t v = 0;
    for (int k = 5; k >= 0; --k) v = (v << 8) | e[5 + k];
    return v;
  }
  return std::nullopt;
}

std::string nvmeControllerNode(const std::string& rawPath) {
  auto slash = rawPath.rfind('/');
  std::string base = slash == std::string::npos ? rawPath : rawPath.substr(slash + 1);
  if (base.starts_with("nvme")) base.erase(0, 4);
  auto n = base.find('n');
  if (n == std::string::npos) return "";
  return "/dev/nvme" + base.substr(0, n);
}

std::optional<uint64_t> ataPowerOnHours(const std::string& rawPath, const DriveCommands& cmds) {
  auto data = cmds.ataSmartData(rawPath);
  if (!data) return std::nullopt;
  return smartAttribute9(*data);
}

std::optional<int64_t> diskPowerOnHours(const std::string& rawPath, const result::DiskInfo& disk,
                                        const DriveCommands& cmds, const std::string& nvmeNode) {
  if (!cmds.isAdmin() || rawPath.empty() || disk.Virtual) return std::nullopt;
  std::optional<uint64_t> hours;
  if (disk.Kind == "nvme" && disk.Bus == "pcie") {
    auto node = nvmeNode.empty() ? nvmeControllerNode(rawPath) : nvmeNode;
    if (node.empty()) return std::nullopt;
    auto page = cmds.nvmeHealthLog(node);
    if (!page) return std::nullopt;
    hours = nvmeLogHours(*page);
  } else if (disk.Bus == "sata" || disk.Bus == "ata" || disk.Bus == "usb") {
    hours = ataPowerOnHours(rawPath, cmds);
  }
  if (!hours || *hours > kMaxHours) return std::nullopt;
  return static_cast<int64_t>(*hours);
}

}  // namespace pelmora::hw
