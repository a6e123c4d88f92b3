// Facts about the running system that are not files: the kernel release reported by
// uname and the processors this process may run on. Detection asks them through this
// interface so that tests can answer from a fixture.
#pragma once

#include <optional>
#include <string>

namespace pelmora::hw {

class Platform {
 public:
  virtual ~Platform() = default;
  // The running kernel's release string as uname reports it; none when the query fails.
  virtual std::optional<std::string> kernelRelease() const = 0;
  // The number of logical processors this process may run on (always at least 1).
  virtual int threads() const = 0;
};

// The real system: uname(2) and the affinity set counted once at process start.
const Platform& hostPlatform();

}  // namespace pelmora::hw
