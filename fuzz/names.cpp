// The name rules applied to model strings from the kernel and the firmware: the
// embedded disk rules, the split-ATA repair, generic USB names, model normalisation,
// graphics names and the text clean-up.
#include "fuzz.hpp"
#include "hw/kernel_text.hpp"
#include "result/disks.hpp"
#include "result/names.hpp"

namespace pelmora::fuzz {

namespace {
// Two fields at the first NUL byte.
std::pair<std::string_view, std::string_view> two(std::string_view in) {
  auto nul = in.find('\0');
  if (nul == std::string_view::npos) return {in, {}};
  return {in.substr(0, nul), in.substr(nul + 1)};
}
}  // namespace

void names(std::string_view input) {
  switch (select(input, 6)) {
    case 0: {
      std::string name = result::DiskName(input);
      (void)name;
      std::string joined = result::JoinSplitATA(input);
      check(joined == input || joined.size() + 1 == input.size(), "JoinSplitATA did more than drop one space");
      return;
    }
    case 1: {
      auto [model, bridge] = two(input);
      uint64_t capacity = 0;
      for (char c : bridge.substr(0, 8)) capacity = capacity << 8 | static_cast<unsigned char>(c);
      auto [name, ok] = result::GenericUSBName(model, bridge, capacity);
      check(ok != name.empty(), "GenericUSBName's flag does not match its name");
      return;
    }
    case 2: {
      std::string n = result::NormalizeModel(input);
      check(n.size() <= 120, "NormalizeModel longer than 120 bytes");
      return;
    }
    case 3: {
      auto [model, ids] = two(input);
      result::GPUInfo gpu;
      gpu.Model = std::string(model);
      auto [vendor, device] = two(ids);
      gpu.VendorID = std::string(vendor);
      gpu.DeviceID = std::string(device);
      std::string n = result::CanonicalGPU(gpu);
      (void)n;
      return;
    }
    case 4: {
      std::string c = hw::clean(input);
      check(c.size() <= 120, "clean longer than 120 bytes");
      for (char ch : c) check(static_cast<unsigned char>(ch) >= 32 && ch != 127, "clean left a control character");
      check(c.empty() || (c.front() != ' ' && c.find("  ") == std::string::npos), "clean left doubled spaces");
      return;
    }
    default: {
      std::string j = result::joinFields(input);
      check(result::joinFields(j) == j, "joinFields is not stable");
      return;
    }
  }
}

}  // namespace pelmora::fuzz
