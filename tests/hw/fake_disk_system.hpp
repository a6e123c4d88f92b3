// A DiskSystem that answers status, file system and command queries from tables, for
// fixture machines.
#pragma once

#include <map>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

#include "hw/mounts.hpp"

namespace pelmora::hw::testing {

inline uint64_t dev(unsigned major, unsigned minor) { return makedev(major, minor); }

class FakeDiskSystem : public DiskSystem {
 public:
  std::map<std::string, Status> stats;
  std::map<std::string, Space> spaces;
  std::map<std::string, std::string> outputs;  // command line joined by spaces -> output
  mutable std::vector<std::string> commands;   // every command run

  Result<Status> stat(const std::string& path) const override {
    auto it = stats.find(path);
    if (it == stats.end()) return fail("stat " + path + ": no such file or directory");
    return it->second;
  }
  Result<Space> statfs(const std::string& path) const override {
    auto it = spaces.find(path);
    if (it == spaces.end()) return fail("statfs " + path + ": no such file or directory");
    return it->second;
  }
  Result<std::string> command(const std::vector<std::string>& argv) const override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    commands.push_back(line);
    auto it = outputs.find(line);
    if (it == outputs.end()) return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return it->second;
  }
};

}  // namespace pelmora::hw::testing
