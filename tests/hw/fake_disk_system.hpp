// The table-answered DiskSystem of machine captures, under the name the detection
// tests use, and device numbers as the C library encodes them.
#pragma once

#include <sys/sysmacros.h>

#include "hw/capture.hpp"

namespace pelmora::hw::testing {

inline uint64_t dev(unsigned major, unsigned minor) { return makedev(major, minor); }

using FakeDiskSystem = TableDiskSystem;

// The disk-system table of a fixture machine, to change in a test.
inline TableDiskSystem fixtureDiskSystem(const std::string& name) {
  auto c = Capture::open(std::string(PELMORA_FIXTURES) + "/" + name);
  if (!c) throw std::runtime_error(c.error().text());
  return (*c)->facts().disks;
}

}  // namespace pelmora::hw::testing
