// The graphics inventory: display devices found through the kernel's DRM cards and the
// PCI bus, named from the system's PCI id database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hostfs.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

// Every graphics device in discovery order: devices with a DRM card first, in card
// order, then display-class PCI devices without one. Not limited in length.
std::vector<result::GPUInfo> listGPUs(const HostFs& fs);

// The inventory's graphics list: the first result::kMaxGPUs devices of listGPUs, each with ID
// set to its position and Model and Driver passed through clean.
std::vector<result::GPUInfo> inventoryGPUs(const HostFs& fs);

// Vendor name and device name of a PCI id pair in a pci.ids database text; either is
// empty when not found.
std::pair<std::string, std::string> pciName(std::string_view db, std::string_view vendorID, std::string_view deviceID);

// The model name from the database's vendor and device names: the short vendor name
// (or the full one) in front of the device's marketing name.
std::string gpuNameFromPCI(std::string_view vendorName, std::string_view deviceName);

// Whether a vendor id or a name/driver text belongs to an emulated or software adapter.
bool gpuIsVirtual(std::string_view vendorID, std::string_view text);

// "virtual", "integrated", "discrete" or empty, from the device directory (host path)
// and the record's ids, model, driver and memory.
std::string gpuKindLinux(std::string_view dir, const result::GPUInfo& g);

// Tunnel "external" for a device behind a removable (hot-pluggable) port, else the
// current PCIe generation and lanes; none when neither is known.
std::optional<result::GPULink> linuxGPULink(const HostFs& fs, std::string_view dir);

}  // namespace pelmora::hw
