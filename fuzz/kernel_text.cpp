// Readers of single kernel texts: mount table and udev unescaping, the leading-number
// reader behind the link speeds, the integer readers, device numbers, the zpool device
// listing and NVMe controller names.
#include <cmath>

#include "fuzz.hpp"
#include "hw/mounts.hpp"
#include "hw/pcie.hpp"
#include "hw/power_on.hpp"
#include "hw/storage.hpp"
#include "hw/kernel_text.hpp"

namespace pelmora::fuzz {

namespace {
// The run of digits at the start of s, without leading zeros ("0" for zeros only).
std::string_view digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  std::string_view d = s.substr(0, n);
  while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
  return d;
}
}  // namespace

void kernelText(std::string_view input) {
  switch (select(input, 7)) {
    case 0: {
      std::string out = hw::unescapeMount(input);
      check(out.size() <= input.size(), "mount unescaping made the text longer");
      return;
    }
    case 1: {
      std::string out = hw::udevUnescape(input);
      check(out.size() <= input.size(), "udev unescaping made the text longer");
      return;
    }
    case 2: {
      double v = hw::leadingNumber(input);
      check(std::isfinite(v), "leadingNumber returned a number that is not finite");
      int gen = hw::pcieGen(input);
      check(gen >= 0 && gen <= 6, "pcieGen out of range");
      return;
    }
    case 3: {
      if (auto v = hw::parseInt(input)) check(hw::parseInt(std::to_string(*v)) == v, "parseInt does not read back");
      if (auto v = hw::parseUint(input)) check(hw::parseUint(std::to_string(*v)) == v, "parseUint does not read back");
      int i = hw::intOrZero(input);
      check(i == 0 || hw::parseInt(input) == i, "intOrZero differs from parseInt");
      return;
    }
    case 4: {
      // A device number is two plain decimal numbers that fit, and nothing else.
      std::string_view major = digits(input);
      std::size_t colon = input.find(':');
      std::string_view minor = colon == std::string_view::npos ? std::string_view() : digits(input.substr(colon + 1));
      if (auto d = hw::scanDev(input)) {
        check(std::to_string(d->major) == major && std::to_string(d->minor) == minor,
              "scanDev read numbers that are not in the text");
      } else {
        check(major.empty() || minor.empty() || major.size() > 9 || minor.size() > 9 ||
                  !(input[0] >= '0' && input[0] <= '9') || input[colon + 1] < '0' || input[colon + 1] > '9' ||
                  input.find_first_not_of("0123456789") != colon,
              "scanDev refused a plain device number");
      }
      return;
    }
    case 5: {
      std::string dev = hw::singleZpoolDevice(input);
      check(dev.empty() || dev.starts_with("/dev/"), "zpool device outside /dev");
      return;
    }
    default: {
      std::string node = hw::nvmeControllerNode(std::string(input));
      check(node.empty() || node.starts_with("/dev/nvme"), "controller node outside /dev/nvme");
      return;
    }
  }
}

}  // namespace pelmora::fuzz
