// Helpers for detection tests: temporary file trees, platform answers, and builders
// for SMBIOS tables and SPD EEPROM images.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "hw/capture.hpp"

namespace pelmora::hw::testing {

namespace fs = std::filesystem;

// A temporary folder that serves as a HostFs root; removed with everything in it.
class TempTree {
 public:
  TempTree() {
    if (!dir_.ok()) throw std::runtime_error("mkdtemp failed");
  }
  explicit TempTree(const std::map<std::string, std::string>& files) : TempTree() {
    for (const auto& [path, content] : files) write(path, content);
  }

  const std::string& root() const { return dir_.path(); }

  // Writes a host path (absolute, as the kernel shows it) below the root.
  void write(const std::string& hostPath, const std::string& content) const {
    fs::path p = fs::path(dir_.path()) / fs::path(hostPath).relative_path();
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  TempDir dir_{"", "pelmora-hw-"};
};

// Platform answers for a test; no kernel release stands for a failing uname.
inline TablePlatform FixturePlatform(std::optional<std::string> kernel, int threads) {
  TablePlatform p;
  p.release = std::move(kernel);
  p.count = threads;
  return p;
}

// Assembles SMBIOS structures the way firmware lays them out: formatted area, then
// NUL-terminated strings, then one more NUL.
class SMBIOSTable {
 public:
  // A structure with the given formatted bytes (type and length are filled in) and
  // strings (numbered from 1).
  SMBIOSTable& add(uint8_t type, std::vector<uint8_t> formatted, const std::vector<std::string>& strings = {}) {
    formatted[0] = type;
    formatted[1] = static_cast<uint8_t>(formatted.size());
    bytes_.insert(bytes_.end(), formatted.begin(), formatted.end());
    for (const auto& s : strings) {
      bytes_.insert(bytes_.end(), s.begin(), s.end());
      bytes_.push_back(0);
    }
    if (strings.empty()) bytes_.push_back(0);
    bytes_.push_back(0);
    return *this;
  }
  SMBIOSTable& raw(const std::string& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  SMBIOSTable& end() { return add(127, std::vector<uint8_t>(4)); }
  std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
};

inline void put16(std::vector<uint8_t>& b, std::size_t off, uint16_t v) {
  b.at(off) = static_cast<uint8_t>(v);
  b.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, std::size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v));
  put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}

// A type 16 physical memory array with the given number of device slots.
inline std::vector<uint8_t> memoryArray(uint16_t devices) {
  std::vector<uint8_t> b(23);
  b[4] = 0x03;  // location: system board
  b[5] = 0x03;  // use: system memory
  put16(b, 13, devices);
  return b;
}

// A type 17 memory device of the given formatted length (at most 0x5C). String
// references: 1 device locator, 2 bank locator, 3 manufacturer, 4 part number.
struct DeviceSpec {
  std::size_t length = 0x28;
  uint16_t sizeWord = 0;
  uint32_t extendedMiB = 0;
  uint8_t form = 0;
  uint8_t type = 0;
  uint16_t speed = 0;
  uint16_t configured = 0;
  uint8_t attributes = 0;  // rank in the low nibble
};

inline std::vector<uint8_t> memoryDevice(const DeviceSpec& d) {
  std::vector<uint8_t> b(d.length < 0x5C ? 0x5C : d.length);
  put16(b, 12, d.sizeWord);
  b[14] = d.form;
  b[16] = 1;
  b[17] = 2;
  b[18] = d.type;
  put16(b, 21, d.speed);
  b[23] = 3;
  b[26] = 4;
  b[27] = d.attributes;
  put32(b, 28, d.extendedMiB);
  put16(b, 32, d.configured);
  b.resize(d.length);
  return b;
}

// An SPD EEPROM image of the given size with a device type, part number and BCD date.
inline std::string spdImage(std::size_t size, uint8_t deviceType, std::size_t dateOff, uint8_t year, uint8_t week,
                            std::size_t partOff, std::size_t partLen, const std::string& part, char pad = ' ') {
  std::string b(size, '\0');
  if (b.size() > 2) b[2] = static_cast<char>(deviceType);
  if (dateOff + 1 < b.size()) {
    b[dateOff] = static_cast<char>(year);
    b[dateOff + 1] = static_cast<char>(week);
  }
  for (std::size_t i = 0; i < partLen && partOff + i < b.size(); ++i) b[partOff + i] = i < part.size() ? part[i] : pad;
  return b;
}

inline std::string ddr4SPD(const std::string& part, uint8_t year, uint8_t week) {
  return spdImage(512, 0x0C, 323, year, week, 329, 20, part);
}
inline std::string ddr5SPD(const std::string& part, uint8_t year, uint8_t week) {
  return spdImage(1024, 0x12, 515, year, week, 521, 30, part);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pelmora::hw::testing
