#include "result/measured.hpp"

#include "base/text.hpp"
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

namespace {
// A drive tested without an inventory index (a virtual disk, a folder on no listed
// disk): named after the run's summary, so the system disk and the USB drive differ.
std::string unindexedDrive(const Machine& m, std::string_view component) {
  if (component == "usb") return m.USB && !m.USB->Model.empty() ? m.USB->Model : "USB drive";
  return m.Disk.Model.empty() ? "System disk" : m.Disk.Model;
}
}  // namespace

std::string ResultName(const Machine& machine, const Result& result) {
  auto [row, found] = Lookup(result.Test);
  if (result.Device)
    return format("%s [%d] · %s", MeasuredModel(machine, row.Component, result).c_str(), *result.Device,
                  row.Label.c_str());
  if (row.isStorage()) return unindexedDrive(machine, row.Component) + " · " + row.Label;
  return row.Label;
}

}  // namespace pelmora::result
