#include "cli/report.hpp"

#include <cmath>

#include "base/text.hpp"
#include "cli/tabwriter.hpp"
#include "result/catalogue.hpp"
#include "result/labels.hpp"
#include "result/measured.hpp"
#include "result/memory_labels.hpp"

namespace pelmora::cli {

namespace {
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string gpuLabel(const result::GPUInfo& g) {
  std::string s = g.Model.empty() ? format("[%d] unidentified (%s:%s)", g.ID, g.VendorID.c_str(), g.DeviceID.c_str())
                                  : format("[%d] %s", g.ID, g.Model.c_str());
  if (!g.Kind.empty()) s += ", " + g.Kind;
  if (g.MemoryBytes >= 268435456ULL) s += ", " + result::GraphicsMemoryLabel(g.MemoryBytes);
  return printable(s);
}
}  // namespace

std::string memoryLine(const result::Machine& m) {
  std::string s = result::RAMLabel(m.MemoryBytes);
  if (!m.Memory || m.Memory->Modules.empty()) return s;
  if (auto cfg = result::RAMConfig(m.Memory); !cfg.empty()) s += " " + cfg;
  if (!m.Memory->Form.empty() && m.Memory->Form != "soldered") s += " " + m.Memory->Form;
  if (m.Memory->Slots > 0) s += format(" · %zu of %d slots", m.Memory->Modules.size(), m.Memory->Slots);
  if (m.Memory->Channels == 2) s += " · dual channel";
  return printable(s);
}

std::string diskLabel(const result::Disk& d) {
  std::string s = d.Model.empty() ? "not identified" : d.Model;
  if (!d.Kind.empty()) s += ", " + upper(d.Kind);
  if (!d.Filesystem.empty()) s += ", " + d.Filesystem;
  if (d.FreePct) s += format(", %d%% free", *d.FreePct);
  if (d.Encrypted && *d.Encrypted) s += ", encrypted";
  return printable(s);
}

std::string inventoryDiskLine(const result::DiskInfo& d) {
  std::vector<std::string> details;
  if (d.CapacityBytes != 0) details.push_back(result::DiskSizeLabel(d.CapacityBytes));
  if (!d.Form.empty())
    details.push_back(d.Form);
  else if (!d.Kind.empty())
    details.push_back(upper(d.Kind));
  if (auto link = result::LinkLabel(d.Link); !link.empty()) details.push_back(link);
  if (d.Boot) details.push_back("system disk");
  if (!d.Raid.empty()) details.push_back("in " + d.Raid);
  std::string name = d.Model.empty() ? "not identified" : d.Model;
  if (details.empty()) return printable(name);
  std::string joined;
  for (const auto& x : details) joined += (joined.empty() ? "" : ", ") + x;
  return printable(name + " (" + joined + ")");
}

void printWarning(std::ostream& out, std::string_view text) {
  out << "  warning: " << printable(text) << "\n";
  out.flush();
}

void printMachine(std::ostream& out, const result::Machine& m, bool administrator) {
  TabWriter w(out, TabWriter::Align::Left);
  w << format("  Processor\t%s (%d cores, %d threads)\n", printable(m.CPU.Model).c_str(), m.CPU.Cores, m.CPU.Threads);
  w << "  Memory\t" + memoryLine(m) + "\n";
  if (m.Disks.empty()) w << "  Disk\t" + diskLabel(m.Disk) + "\n";
  bool anyHours = false;
  for (std::size_t i = 0; i < m.Disks.size(); ++i) {
    const auto& d = m.Disks[i];
    anyHours = anyHours || d.PowerOnHours.has_value();
    w << std::string(i == 0 ? "  Disks" : "") + "\t" + format("[%d] ", d.ID) + inventoryDiskLine(d) + "\n";
  }
  if (!m.Disks.empty() && !anyHours && !administrator)
    w << "  In use for: run as administrator to read how long your drives have been powered on.\n";
  for (std::size_t i = 0; i < m.GPUs.size(); ++i)
    w << std::string(i == 0 ? "  Graphics" : "") + "\t" + gpuLabel(m.GPUs[i]) + "\n";
  if (m.Board && !m.Board->Integrated)
    w << "  Board\t" + printable(trim(m.Board->Vendor + " " + m.Board->Model)) + "\n";
  if (!m.Vendor.empty() || !m.Product.empty()) w << "  System\t" + printable(trim(m.Vendor + " " + m.Product)) + "\n";
  if (!m.OSName.empty()) w << "  OS\t" + printable(m.OSName) + "\n";
  w.flush();
}

void printResults(std::ostream& out, const std::vector<result::Result>& results, const result::Machine& m) {
  TabWriter w(out, TabWriter::Align::Right);
  for (const auto& r : results) {
    auto [row, found] = result::Lookup(r.Test);
    w << "  " + printable(result::ResultName(m, r)) + "\t" + formatValue(r.Value) + "\t" + row.Unit + "\t\n";
  }
  w.flush();
  for (const auto& g : m.GPUs)
    if (!g.Note.empty())
      out << "  " << (g.Model.empty() ? "Graphics" : printable(g.Model)) << ": not tested — " << printable(g.Note)
          << "\n";
  out.flush();
}

}  // namespace pelmora::cli
