/*
 * Derives a small set of name/value facts from a machine record for one result, and turns such a
 * set into one text and back. traitsOf gathers the facts through put, which drops empty values, so
 * an unknown fact leaves no entry. Encoding walks the map in key order, so equal sets give equal
 * text. Nothing here keeps state between calls.
 */
#include "server/store/traits.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "result/link_rate.hpp"
#include "result/measured.hpp"

namespace pelmora::server {

namespace {

// The inventory disk a storage result measured: its Device, or for a file test without
// one the boot disk (the system disk's test folder) or the external USB drive.
const result::DiskInfo* measuredDisk(const result::Machine& m, const result::Result& r, const result::TestInfo& row) {
  // A Device is matched by the disk's ID; without one the first fitting disk wins. The pointer
  // leads into m.Disks and lives only as long as m.
  for (const auto& d : m.Disks) {
    if (r.Device ? d.ID == *r.Device : (row.Component == "usb" ? d.External && d.Tested : d.Boot)) return &d;
  }
  return nullptr;
}

bool virtualMachine(const result::Machine& m) {
  // One virtual part is enough; a record without memory details is judged by its disks alone.
  if (m.Memory && m.Memory->Virtual) return true;
  for (const auto& d : m.Disks)
    if (d.Virtual) return true;
  return false;
}

void put(Traits& t, std::string_view name, std::string value) {
  if (!value.empty()) t.emplace(std::string(name), std::move(value));
}

// Zero and negative counts stand for unknown: they become empty text, which put leaves out.
std::string positive(int64_t n) { return n > 0 ? std::to_string(n) : ""; }

void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    // '%' is escaped as well as the separators, or a value holding a literal "%3B" would come back
    // as ';'.
    if (c == ';' || c == '=' || c == '%') {
      out += '%';
      appendHexByte(out, static_cast<unsigned char>(c), true);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string kernelSeries(std::string_view release) {
  std::size_t i = 0;
  auto number = [&] {
    std::size_t from = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    return i > from;
  };
  if (!number() || i >= release.size() || release[i] != '.') return "";
  ++i;
  if (!number()) return "";
  // For "6.1.0-18-amd64" i stops at 3, after the second number, which leaves "6.1".
  return std::string(release.substr(0, i));
}

std::string deviceModelOf(const result::Machine& machine, const result::Result& result, const result::TestInfo& row) {
  if (row.isStorage() || row.Component == "gpu") return result::MeasuredModel(machine, row.Component, result);
  return machine.Disk.Model;
}

Traits traitsOf(const result::Machine& m, const result::Result& r, const result::TestInfo& row) {
  Traits t;
  if (row.Component == "cpu" || row.Component == "ram") {
    if (m.Memory && !m.Memory->Virtual) {
      put(t, kTraitChannels, positive(m.Memory->Channels));
      put(t, kTraitSpeed, positive(m.Memory->SpeedMTs));
      put(t, kTraitModules, positive(static_cast<int64_t>(m.Memory->Modules.size())));
    }
  }
  if (row.isStorage()) {
    if (const auto* d = measuredDisk(m, r, row); d && d->Link) {
      const auto& l = *d->Link;
      if (auto payload = result::LinkPayloadBytes(l)) put(t, kTraitLink, positive(std::llround(*payload)));
      // A maximum of 0 never exceeds the current figure. Lanes 2 with MaxLanes 4, Gen 4 and MaxGen
      // 0 passes on lanes alone, and std::max then keeps Gen at 4 for the best link.
      if (l.Gen > 0 && l.Lanes > 0 && (l.MaxGen > l.Gen || l.MaxLanes > l.Lanes)) {
        result::Link most = l;
        most.Gen = std::max(l.Gen, l.MaxGen);
        most.Lanes = std::max(l.Lanes, l.MaxLanes);
        put(t, kTraitLinkName, result::LinkName(l));
        put(t, kTraitLinkMost, result::LinkName(most));
      }
    }
    // The folder of a file test: the USB drive's, or the system disk's when the test
    // ran there. Direct reads and secondary drives have no folder of the run's summary.
    if (!row.Direct) {
      const auto* d = measuredDisk(m, r, row);
      const result::Disk* folder = row.Component == "usb"        ? (m.USB ? &*m.USB : nullptr)
                                   : !r.Device || (d && d->Boot) ? &m.Disk
                                                                 : nullptr;
      if (folder) {
        put(t, kTraitFilesystem, folder->Filesystem);
        // Known to be unencrypted gives "0"; not known gives no trait.
        if (folder->Encrypted) put(t, kTraitEncrypted, *folder->Encrypted ? "1" : "0");
      }
    }
  }
  put(t, kTraitVirtual, virtualMachine(m) ? "1" : "0");
  put(t, kTraitKernel, kernelSeries(m.Kernel));
  return t;
}

std::string encodeTraits(const Traits& t) {
  std::string out;
  for (const auto& [name, value] : t) {
    if (!out.empty()) out += ';';
    escapeInto(out, name);
    out += '=';
    escapeInto(out, value);
  }
  return out;
}

Traits decodeTraits(std::string_view text) {
  Traits t;
  if (text.empty()) return t;
  // Splitting comes before decoding: an escaped ';' or '=' inside a value is still hidden here.
  for (const auto& part : split(text, ';')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    t.emplace(percentDecode(std::string_view(part).substr(0, eq), false),
              percentDecode(std::string_view(part).substr(eq + 1), false));
  }
  return t;
}

}  // namespace pelmora::server
