#include "result/measured.hpp"

#include "result/catalogue.hpp"
#include "result/disks.hpp"
#include "result/names.hpp"

namespace pelmora::result {

std::string ModelFor(const Machine& machine, std::string_view component) {
  if (component == "usb") {
    std::string name = NormalizeModel(machine.USB ? machine.USB->Model : std::string());
    return name.empty() ? "Unidentified USB drive" : name;
  }
  if (component == "disk") {
    std::string name = NormalizeModel(machine.Disk.Model);
    return name.empty() ? "Unidentified disk" : name;
  }
  return "";
}

std::string MeasuredModel(const Machine& machine, std::string_view component, const Result& result) {
  if (result.Device && component == "gpu") {
    for (const GPUInfo& gpu : machine.GPUs) {
      if (gpu.ID != *result.Device) continue;
      std::string name = CanonicalGPU(gpu);
      if (!name.empty()) return name;
      return "Graphics " + gpu.VendorID + ":" + gpu.DeviceID;
    }
  }
  if (result.Device && storageComponent(component)) {
    for (const DiskInfo& disk : machine.Disks) {
      if (disk.ID != *result.Device) continue;
      std::string name = JoinSplitATA(NormalizeModel(disk.Model));
      if (component == "usb") {
        auto [generic, made] = GenericUSBName(name, disk.Bridge, disk.CapacityBytes);
        if (made) return generic;
      }
      if (!name.empty()) return name;
      return ModelFor(machine, component);
    }
  }
  return ModelFor(machine, component);
}

}  // namespace pelmora::result
