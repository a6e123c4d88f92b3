#include "hw/platform.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace pelmora::hw {

namespace {

int countAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // More processors than a fixed cpu_set_t holds, or no answer: ask with a larger set,
  // then fall back to the online count.
  for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* dyn = CPU_ALLOC(cpus);
    if (!dyn) break;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, dyn);
    int n = ::sched_getaffinity(0, size, dyn) == 0 ? CPU_COUNT_S(size, dyn) : 0;
    CPU_FREE(dyn);
    if (n > 0) return n;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Counted when the program starts, before any thread changes its own affinity.
const int kStartThreads = countAffinity();

class HostPlatform final : public Platform {
 public:
  std::optional<std::string> kernelRelease() const override {
    struct utsname u;
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
  }
  int threads() const override { return kStartThreads; }
};

}  // namespace

const Platform& hostPlatform() {
  static const HostPlatform p;
  return p;
}

}  // namespace pelmora::hw
