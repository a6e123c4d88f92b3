#include "result/memory_labels.hpp"

#include <cstdint>
#include <map>
#include <vector>

#include "base/text.hpp"

namespace pelmora::result {

namespace {

// Standard memory sizes in GiB, ascending.
constexpr double kRAMSizes[] = {1,  2,  3,   4,   6,   8,   12,  16,  20,   24,   32,   36,   48,
                                64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096};

// Standard sizes below 1 GiB in MiB, ascending, for old machines, small boards and
// modules.
constexpr double kSmallRAMSizes[] = {32, 64, 128, 256, 384, 512, 768};

constexpr const char* kDot = " \u00b7 ";  // space, middle dot, space

}  // namespace

std::string RAMLabel(uint64_t bytes) {
  // No size at all keeps the smallest GB label rather than a made-up MB one.
  const double m = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 20);
  if (bytes > 0)
    for (double s : kSmallRAMSizes)
      if (s >= 0.98 * m) return shortestG(s) + " MB";
  double g = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30);
  for (double s : kRAMSizes)
    if (s >= 0.98 * g) return shortestG(s) + " GB";
  return format("%.0f GB", g);
}

std::string RAMConfig(const std::optional<Memory>& memory) {
  if (!memory || memory->Virtual || memory->Type.empty() || memory->Modules.empty()) return "";
  std::string t = memory->Type;
  if (memory->SpeedMTs > 0) t += format("-%d", memory->SpeedMTs);
  if (memory->Form == "soldered") {
    uint64_t total = 0;
    // Saturate rather than wrap on absurd sizes from a damaged firmware table.
    for (const Module& m : memory->Modules) total = m.SizeBytes > UINT64_MAX - total ? UINT64_MAX : total + m.SizeBytes;
    return t + kDot + RAMLabel(total) + " soldered";
  }
  std::vector<std::string> order;
  std::map<std::string, int> count;
  for (const Module& m : memory->Modules) {
    std::string label = RAMLabel(m.SizeBytes);
    if (count[label]++ == 0) order.push_back(label);
  }
  if (order.size() == 1) return format("%s%s%d \u00d7 %s", t.c_str(), kDot, count[order[0]], order[0].c_str());
  std::string list;
  for (const std::string& label : order)
    for (int i = 0; i < count[label]; ++i) {
      if (!list.empty()) list += " + ";
      list += label;
    }
  return t + kDot + list;
}

}  // namespace pelmora::result
