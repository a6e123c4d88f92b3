#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fuzz.hpp"

namespace pelmora::fuzz {

namespace {
constexpr Target kTargets[] = {
    {"json", json},
    {"memory", memory},
    {"disk_rules", diskRules},
    {"names", names},
    {"kernel_text", kernelText},
    {"client_text", clientText},
    {"command_line", commandLine},
    {"drive_logs", driveLogs},
    {"fake_root", fakeRoot},
#ifdef PELMORA_FUZZ_SERVICE
    {"service_input", serviceInput},
#endif
};
bool throwFaults = false;
}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* findTarget(std::string_view name) {
  for (const auto& t : kTargets)
    if (name == t.name) return &t;
  return nullptr;
}

void faultsThrow(bool on) { throwFaults = on; }

void fault(const std::string& what) {
  if (throwFaults) throw std::runtime_error(what);
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace pelmora::fuzz
