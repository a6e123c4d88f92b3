#include "hw/sysfs.hpp"

#include "base/text.hpp"

namespace pelmora::hw {

std::string readTrim(const HostFs& fs, std::string_view path) {
  auto text = fs.read(path);
  if (!text) return "";
  std::string_view v = *text;
  while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  return trim(v);
}

}  // namespace pelmora::hw
