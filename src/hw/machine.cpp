#include "hw/machine.hpp"

#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "base/text.hpp"
#include "hw/kernel_text.hpp"

namespace pelmora::hw {

namespace {

// "key : value" lines as in /proc/cpuinfo and /proc/meminfo.
bool splitColon(std::string_view line, std::string_view& key, std::string_view& value) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = trimView(line.substr(0, colon));
  value = trimView(line.substr(colon + 1));
  return true;
}

// The value of an os-release assignment: quotes removed, backslash escapes undone.
std::string unquote(std::string_view v) {
  v = trimView(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// The processor sets of one topology file kind (core_cpus_list or its older name
// thread_siblings_list), one per logical processor: each distinct set is one core.
int countCoreSets(const HostFs& fs, std::string_view file) {
  std::set<std::string> sets;
  for (const auto& name : fs.list("/sys/devices/system/cpu")) {
    if (name.size() < 4 || !startsWith(name, "cpu") || name[3] < '0' || name[3] > '9') continue;
    auto text = fs.read("/sys/devices/system/cpu/" + name + "/topology/" + std::string(file));
    if (!text) continue;
    auto lines = split(trim(*text), '\n');
    if (lines.size() != 1 || lines[0].empty()) continue;
    sets.insert(lines[0]);
  }
  return static_cast<int>(sets.size());
}

// Without topology files: the "cpu cores" of each distinct "physical id" in /proc/cpuinfo.
int coresFromCpuinfo(const HostFs& fs) {
  auto text = fs.read("/proc/cpuinfo", 16 << 20);
  if (!text) return 0;
  std::map<long long, long long> perPackage;
  std::optional<long long> id, cores;
  auto flush = [&] {
    if (id && cores) perPackage[*id] = *cores;
    id.reset();
    cores.reset();
  };
  for (const auto& raw : split(*text, '\n')) {
    std::string_view line = trimView(raw);
    if (line.empty()) {
      flush();
      continue;
    }
    std::string_view key, value;
    if (!splitColon(line, key, value)) continue;
    if (equalFold(key, "physical id")) id = parseInt(value);
    if (equalFold(key, "cpu cores")) cores = parseInt(value);
  }
  flush();
  long long total = 0;
  for (auto& [_, n] : perPackage) {
    if (n <= 0 || n > std::numeric_limits<int>::max() - total) return 0;
    total += n;
  }
  return static_cast<int>(total);
}

}  // namespace

std::string cpuModel(const HostFs& fs) {
  auto text = fs.read("/proc/cpuinfo", 16 << 20);
  if (!text) return "";
  for (const auto& line : split(*text, '\n')) {
    std::string_view key, value;
    if (splitColon(line, key, value) && key == "model name") return std::string(value);
  }
  return "";
}

std::optional<int> physicalCores(const HostFs& fs) {
  for (auto file : {"core_cpus_list", "thread_siblings_list"})
    if (int n = countCoreSets(fs, file); n > 0) return n;
  if (int n = coresFromCpuinfo(fs); n > 0) return n;
  return std::nullopt;
}

std::optional<uint64_t> totalMemory(const HostFs& fs) {
  auto text = fs.read("/proc/meminfo");
  if (!text) return std::nullopt;
  for (const auto& line : split(*text, '\n')) {
    std::string_view key, value;
    if (!splitColon(line, key, value) || key != "MemTotal") continue;
    auto parts = split(value, ' ');
    auto kib = parseUint(parts.empty() ? "" : parts[0]);
    if (!kib || *kib > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::string osName(const HostFs& fs) {
  auto text = fs.read("/etc/os-release");
  if (!text) text = fs.read("/usr/lib/os-release");
  std::string id, version;
  if (text) {
    for (const auto& raw : split(*text, '\n')) {
      std::string_view line = trimView(raw);
      auto eq = line.find('=');
      if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
      auto key = line.substr(0, eq);
      if (key == "ID") id = toLower(unquote(line.substr(eq + 1)));
      if (key == "VERSION_ID") version = unquote(line.substr(eq + 1));
    }
  }
  // The os-release default when the file or the field is missing.
  if (id.empty()) id = "linux";
  // Debian's os-release carries only the major release; the point release is here.
  if (id == "debian") {
    auto lines = split(readTrim(fs, "/etc/debian_version"), '\n');
    if (!lines.empty() && !lines[0].empty() && lines[0][0] >= '0' && lines[0][0] <= '9') version = trim(lines[0]);
  }
  return trim(id + " " + version);
}

std::pair<std::string, std::string> systemModel(const HostFs& fs) {
  std::string vendor = readTrim(fs, "/sys/class/dmi/id/sys_vendor");
  std::string product = readTrim(fs, "/sys/class/dmi/id/product_name");
  if (product.empty()) product = readTrim(fs, "/proc/device-tree/model");
  return {vendor, product};
}

std::optional<result::Board> detectBoard(const HostFs& fs) {
  result::Board b;
  b.Vendor = readTrim(fs, "/sys/class/dmi/id/board_vendor");
  b.Model = readTrim(fs, "/sys/class/dmi/id/board_name");
  if (b.Vendor.empty() && b.Model.empty()) return std::nullopt;
  return b;
}

std::optional<result::Board> cleanBoard(std::optional<result::Board> board) {
  if (!board) return board;
  for (std::string* f : {&board->Vendor, &board->Model}) {
    *f = clean(*f);
    if (placeholder(toLower(*f))) f->clear();
  }
  if (board->Vendor.empty() && board->Model.empty() && !board->Integrated) return std::nullopt;
  return board;
}

result::Machine Detect(const Context&, std::string_view folder, const HostFs& fs, const Platform& sys,
                       const DiskSystem& disks) {
  result::Machine m;
  m.CPU.Model = cpuModel(fs);
  if (trimView(m.CPU.Model).empty()) m.CPU.Model.clear();

  m.CPU.Threads = sys.threads();
  m.CPU.Cores = m.CPU.Threads;
  if (auto cores = physicalCores(fs); cores && *cores > 0 && m.CPU.Threads >= *cores) m.CPU.Cores = *cores;

  m.MemoryBytes = totalMemory(fs).value_or(0);

  // One host query: when the kernel release cannot be had, neither field is filled.
  if (auto kernel = sys.kernelRelease()) {
    m.OSName = osName(fs);
    m.Kernel = *kernel;
  }

  std::tie(m.Vendor, m.Product) = systemModel(fs);

  m.Disk = detectDisk(DiskHost{fs, disks}, std::string(folder));

  for (std::string* f : {&m.CPU.Model, &m.OSName, &m.Kernel, &m.Vendor, &m.Product, &m.Disk.Model, &m.Disk.Filesystem})
    *f = clean(*f);
  if (m.CPU.Model.empty()) m.CPU.Model = kUnknownProcessor;
  if (placeholder(toLower(m.Vendor))) m.Vendor.clear();
  if (placeholder(toLower(m.Product))) m.Product.clear();
  return m;
}

}  // namespace pelmora::hw
