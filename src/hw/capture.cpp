#include "hw/capture.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace pelmora::hw {

namespace {

using JSON = nlohmann::json;

// "major:minor" as the facts write device numbers.
std::optional<uint64_t> devNumber(const JSON& j) {
  if (!j.is_string()) return std::nullopt;
  auto d = scanDev(j.get<std::string>());
  if (!d) return std::nullopt;
  return makedev(d->major, d->minor);
}

std::optional<uint64_t> unsignedField(const JSON& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

Status parseStats(const JSON& j, TableDiskSystem& sys) {
  if (!j.is_object()) return fail("\"stat\" is not an object");
  for (const auto& [path, v] : j.items()) {
    auto dev = v.is_object() && v.contains("dev") ? devNumber(v["dev"]) : std::nullopt;
    if (!dev) return fail("stat " + quote(path) + ": \"dev\" is not a major:minor text");
    DiskSystem::Status st{*dev, 0, false};
    if (v.contains("rdev")) {
      auto rdev = devNumber(v["rdev"]);
      if (!rdev) return fail("stat " + quote(path) + ": \"rdev\" is not a major:minor text");
      st.rdev = *rdev;
    }
    if (auto b = v.find("block"); b != v.end()) {
      if (!b->is_boolean()) return fail("stat " + quote(path) + ": \"block\" is not true or false");
      st.isBlock = b->get<bool>();
    }
    sys.stats[path] = st;
  }
  return {};
}

Status parseSpaces(const JSON& j, TableDiskSystem& sys) {
  if (!j.is_object()) return fail("\"statfs\" is not an object");
  for (const auto& [path, v] : j.items()) {
    auto blocks = unsignedField(v, "blocks"), available = unsignedField(v, "available"),
         size = unsignedField(v, "block_size");
    if (!v.is_object() || !blocks || !available || !size)
      return fail("statfs " + quote(path) + ": needs blocks, available and block_size as numbers");
    sys.spaces[path] = {*blocks, *available, *size};
  }
  return {};
}

Status parseStrings(const JSON& j, const char* what, std::map<std::string, std::string>& out) {
  if (!j.is_object()) return fail(format("\"%s\" is not an object", what));
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return fail(std::string(what) + " " + quote(k) + ": not a text");
    out[k] = v.get<std::string>();
  }
  return {};
}

void putLE(Block512& b, std::size_t off, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Result<DiskSystem::Status> TableDiskSystem::stat(const std::string& path) const {
  auto it = stats.find(path);
  if (it == stats.end()) return fail("stat " + path + ": no such file or directory");
  return it->second;
}

Result<DiskSystem::Space> TableDiskSystem::statfs(const std::string& path) const {
  auto it = spaces.find(path);
  if (it == spaces.end()) return fail("statfs " + path + ": no such file or directory");
  return it->second;
}

std::string TableDiskSystem::line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

Result<std::string> TableDiskSystem::command(const std::vector<std::string>& argv) const {
  std::string line = TableDiskSystem::line(argv);
  commands.push_back(line);
  auto it = outputs.find(line);
  if (it == outputs.end())
    return fail("exec: \"" + (argv.empty() ? std::string() : argv[0]) + "\": executable file not found in $PATH");
  return it->second;
}

Result<CaptureFacts> parseFacts(const std::string& text) {
  JSON j = JSON::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("facts.json is not a JSON object");
  CaptureFacts f;
  if (auto p = j.find("platform"); p != j.end()) {
    if (!p->is_object()) return fail("\"platform\" is not an object");
    if (auto k = p->find("kernel_release"); k != p->end() && !k->is_null()) {
      if (!k->is_string()) return fail("\"kernel_release\" is not a text");
      f.platform.release = k->get<std::string>();
    }
    if (auto t = unsignedField(*p, "threads"); t && *t >= 1 && *t <= 1u << 20)
      f.platform.count = static_cast<int>(*t);
    else if (p->contains("threads"))
      return fail("\"threads\" is not a count of at least 1");
    if (auto a = p->find("admin"); a != p->end()) {
      if (!a->is_boolean()) return fail("\"admin\" is not true or false");
      f.admin = a->get<bool>();
    }
  }
  if (auto d = j.find("folder"); d != j.end()) {
    if (!d->is_string()) return fail("\"folder\" is not a text");
    f.folder = d->get<std::string>();
  }
  if (auto s = j.find("stat"); s != j.end())
    if (auto st = parseStats(*s, f.disks); !st) return fail(st.error());
  if (auto s = j.find("statfs"); s != j.end())
    if (auto st = parseSpaces(*s, f.disks); !st) return fail(st.error());
  if (auto c = j.find("commands"); c != j.end())
    if (auto st = parseStrings(*c, "commands", f.disks.outputs); !st) return fail(st.error());
  if (auto h = j.find("power_on_hours"); h != j.end()) {
    if (!h->is_object()) return fail("\"power_on_hours\" is not an object");
    for (const auto& [node, v] : h->items()) {
      if (!v.is_number_unsigned()) return fail("power_on_hours " + quote(node) + ": not a count");
      f.powerOnHours[node] = v.get<uint64_t>();
    }
  }
  return f;
}

std::string writeFacts(const CaptureFacts& facts) {
  using OrderedJSON = nlohmann::ordered_json;
  auto dev = [](uint64_t d) {
    DevNum n = splitDev(d);
    return format("%u:%u", n.major, n.minor);
  };
  const auto& release = facts.platform.release;
  OrderedJSON out = {{"platform",
                      {{"kernel_release", release ? OrderedJSON(*release) : OrderedJSON(nullptr)},
                       {"threads", facts.platform.count},
                       {"admin", facts.admin}}},
                     {"folder", facts.folder}};
  OrderedJSON stats = OrderedJSON::object();
  for (const auto& [path, st] : facts.disks.stats) {
    OrderedJSON e = {{"dev", dev(st.dev)}};
    if (st.isBlock || st.rdev != 0) e["rdev"] = dev(st.rdev);
    if (st.isBlock) e["block"] = true;
    stats[path] = std::move(e);
  }
  out["stat"] = std::move(stats);
  OrderedJSON spaces = OrderedJSON::object();
  for (const auto& [path, sp] : facts.disks.spaces)
    spaces[path] = {{"blocks", sp.blocks}, {"available", sp.available}, {"block_size", sp.blockSize}};
  out["statfs"] = std::move(spaces);
  out["commands"] = facts.disks.outputs;
  out["power_on_hours"] = facts.powerOnHours;
  // A text that is not UTF-8 (a mount point, a command's output) cannot be JSON; its
  // invalid bytes become U+FFFD rather than losing the whole file.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

DriveCommands tableDriveCommands(const CaptureFacts& facts) {
  bool admin = facts.admin;
  auto hours = facts.powerOnHours;
  auto lookup = [hours](const std::string& node) -> std::optional<uint64_t> {
    auto it = hours.find(node);
    if (it == hours.end()) return std::nullopt;
    return it->second;
  };
  return DriveCommands{[admin] { return admin; },
                       [lookup](const std::string& node) -> std::optional<Block512> {
                         auto h = lookup(node);
                         if (!h) return std::nullopt;
                         Block512 page{};  // SMART / Health log: the power-on hours counter at offset 128
                         putLE(page, 128, *h, 8);
                         return page;
                       },
                       [lookup](const std::string& node) -> std::optional<Block512> {
                         auto h = lookup(node);
                         if (!h || *h >= (1ULL << 48)) return std::nullopt;
                         Block512 data{};  // SMART data: attribute 9 in the first entry, then the checksum
                         data[2] = 9;
                         putLE(data, 2 + 5, *h, 6);
                         unsigned sum = 0;
                         for (std::size_t i = 0; i < 511; ++i) sum += data[i];
                         data[511] = static_cast<uint8_t>(-static_cast<int>(sum % 256));
                         return data;
                       }};
}

Capture::Capture(HostFs fs, CaptureFacts facts)
    : fs_(std::move(fs)), facts_(std::move(facts)), commands_(tableDriveCommands(facts_)) {}

Result<std::unique_ptr<Capture>> Capture::open(const std::string& dir) {
  struct stat st;
  std::string root = dir + "/root";
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(format("%s is not a machine capture (no root folder)", dir.c_str()));
  HostFs host(dir);
  auto text = host.read("/facts.json");
  if (!text) return fail(format("%s is not a machine capture (no readable facts.json)", dir.c_str()));
  auto facts = parseFacts(*text);
  if (!facts) return fail(wrap(format("%s/facts.json", dir.c_str()), facts.error()));
  return std::unique_ptr<Capture>(new Capture(HostFs(root), std::move(*facts)));
}

std::string storageJSON(const Storage& storage, const std::string& folder) {
  nlohmann::ordered_json disks = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < storage.Disks.size(); ++i) {
    int id = static_cast<int>(i);
    disks.push_back({{"id", id}, {"key", storage.Key(id)}, {"raw", storage.RawDiskPath(id)}});
  }
  nlohmann::ordered_json out = {{"folder", folder}, {"disks", disks}};
  auto found = storage.Find(folder);
  out["system_disk"] = found ? nlohmann::ordered_json(*found) : nlohmann::ordered_json(nullptr);
  return out.dump(2) + "\n";
}

}  // namespace pelmora::hw
