#include "hw/memory.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "base/text.hpp"
#include "hw/kernel_text.hpp"

namespace pelmora::hw {

using result::Memory;
using result::Module;

namespace {

const RE2& virtualMakerPattern() {
  static const RE2 re("(?i)qemu|vmware|innotek|virtualbox|xen|microsoft corporation|red hat|bochs|parallels");
  return re;
}

const RE2& dimmLetterPattern() {
  static const RE2 re(R"(dimm[_\s-]?([a-h])\d)");
  return re;
}

// Reads of a firmware table. Every accessor checks the bounds first and answers 0
// outside them, so a short or lying table can never be read past its end.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  std::size_t size() const { return b_.size(); }
  uint8_t u8(std::size_t off) const { return off < b_.size() ? static_cast<uint8_t>(b_[off]) : 0; }
  uint16_t u16(std::size_t off) const {
    if (off > b_.size() || b_.size() - off < 2) return 0;
    return static_cast<uint16_t>(u8(off) | (u8(off + 1) << 8));
  }
  uint32_t u32(std::size_t off) const {
    if (off > b_.size() || b_.size() - off < 4) return 0;
    return static_cast<uint32_t>(u16(off)) | (static_cast<uint32_t>(u16(off + 2)) << 16);
  }
  std::string_view sub(std::size_t off, std::size_t n) const {
    if (off > b_.size()) return {};
    return b_.substr(off, n);
  }

 private:
  std::string_view b_;
};

std::string typeName(uint8_t code) {
  switch (code) {
    case 0x12: return "DDR";
    case 0x13: return "DDR2";
    case 0x18: return "DDR3";
    case 0x1A: return "DDR4";
    case 0x1B: return "LPDDR";
    case 0x1C: return "LPDDR2";
    case 0x1D: return "LPDDR3";
    case 0x1E: return "LPDDR4";
    case 0x22: return "DDR5";
    case 0x23: return "LPDDR5";
    default: return "";
  }
}

std::string formName(uint8_t code) {
  switch (code) {
    case 9: return "DIMM";
    case 13: return "SODIMM";
    case 11: return "soldered";  // row of chips
    default: return "";
  }
}

// One SMBIOS structure: its formatted area and the strings that follow it.
struct Structure {
  Bytes formatted;
  std::vector<std::string_view> strings;

  // A string reference: 0, or a number past the strings, gives an empty string.
  std::string str(std::size_t off) const {
    uint8_t ref = formatted.u8(off);
    if (ref == 0 || ref > strings.size()) return "";
    return trim(strings[ref - 1]);
  }
};

void addMemoryDevice(const Structure& s, std::size_t len, Memory& mem) {
  const Bytes& f = s.formatted;
  uint16_t word = f.u16(12);
  if (word == 0 || word == 0xFFFF) return;  // empty slot, or size unknown
  uint64_t bytes;
  if (word == 0x7FFF && len >= 32) {
    bytes = static_cast<uint64_t>(f.u32(28) & 0x7FFFFFFF) << 20;  // extended size, MiB
  } else if (word & 0x8000) {
    bytes = static_cast<uint64_t>(word & 0x7FFF) << 10;  // KiB
  } else {
    bytes = static_cast<uint64_t>(word) << 20;  // MiB
  }
  Module m;
  m.SizeBytes = bytes;
  m.Type = typeName(f.u8(18));
  m.Form = formName(f.u8(14));
  m.Slot = trim(s.str(17) + " " + s.str(16));
  if (m.Form.empty()) m.Form = memForm("", m.Slot);
  if (len >= 23) m.SpeedMTs = f.u16(21);
  if (len >= 24) m.MakerRaw = s.str(23);
  if (len >= 27) m.Part = s.str(26);
  if (len >= 28) m.Rank = f.u8(27) & 0x0F;
  if (len >= 34) m.ConfiguredMTs = f.u16(32);
  if (memPlaceholder(m.MakerRaw)) m.MakerRaw.clear();
  if (memPlaceholder(m.Part)) m.Part.clear();
  mem.Modules.push_back(std::move(m));
}

struct SPDKind {
  const char* driver;
  uint8_t deviceType;  // byte 2 of the SPD
  std::size_t dateOffset;
  std::size_t partOffset;
  std::size_t partLength;
  std::size_t serialOffset;  // 4 bytes
};

constexpr std::array<SPDKind, 2> kSPDKinds = {{
    {"ee1004", 0x0C, 323, 329, 20, 325},   // DDR4
    {"spd5118", 0x12, 515, 521, 30, 517},  // DDR5
}};

bool bcd(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

std::string_view trimPart(std::string_view p) {
  auto pad = [](char c) { return c == ' ' || c == '\0' || static_cast<unsigned char>(c) == 0xFF; };
  while (!p.empty() && pad(p.front())) p.remove_prefix(1);
  while (!p.empty() && pad(p.back())) p.remove_suffix(1);
  return p;
}

}  // namespace

std::string memType(std::string_view text) {
  std::string t;
  for (char c : trimView(text))
    if (c != ' ') t += c;
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (t.empty() || t == "UNKNOWN" || t == "OTHER" || t == "DRAM") return "";
  for (auto prefix : {"LPDDR", "DDR", "HBM", "GDDR"})
    if (startsWith(t, prefix)) return t;
  return "";
}

std::string memForm(std::string_view formFactor, std::string_view locator) {
  std::string ff = toLower(formFactor), loc = toLower(locator);
  if (loc.find("onboard") != std::string::npos || loc.find("soldered") != std::string::npos || ff == "row of chips" ||
      ff == "chip")
    return "soldered";
  if (ff.find("sodimm") != std::string::npos || ff.find("so-dimm") != std::string::npos) return "SODIMM";
  if (ff.find("dimm") != std::string::npos) return "DIMM";
  return "";
}

bool memPlaceholder(std::string_view text) {
  std::string t = toLower(trimView(text));
  if (t.empty() || placeholder(t)) return true;
  for (auto prefix : {"not specified", "no module installed", "empty", "unknown", "undefined", "module partnumber",
                      "partnum", "manufacturer"})
    if (startsWith(t, prefix)) return true;
  auto only = [&](char c) { return std::all_of(t.begin(), t.end(), [c](char x) { return x == c || x == ' '; }); };
  return only('0') || only('f');
}

int memChannels(const Memory& mem) {
  int n = static_cast<int>(mem.Modules.size());
  if (n == 1 && mem.Form != "soldered") return 1;
  if (mem.Form == "soldered") return 0;
  std::set<char> keys;
  bool allKeyed = true;
  for (const auto& m : mem.Modules) {
    std::string slot = toLower(m.Slot);
    char key = 0;
    if (auto at = slot.find("channel"); at != std::string::npos && slot.size() - at - 7 >= 2) {
      std::string_view rest = std::string_view(slot).substr(at + 7);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_'))
        rest.remove_prefix(1);
      if (!rest.empty()) key = rest.front();
    }
    if (key == 0) {
      std::string letter;
      if (RE2::PartialMatch(slot, dimmLetterPattern(), &letter) && !letter.empty()) key = letter.front();
    }
    if (key == 0) {
      allKeyed = false;
      break;
    }
    keys.insert(key);
  }
  if (allKeyed) return std::min(static_cast<int>(keys.size()), n);
  if ((n == 2 && mem.Slots == 2) || (n == 4 && mem.Slots == 4)) return 2;
  return 0;
}

std::optional<Memory> parseUdevMemory(std::string_view text) {
  std::map<std::string, std::string, std::less<>> props;
  for (const auto& raw : split(text, '\n')) {
    std::string_view line = trimView(raw);
    if (startsWith(line, "E:")) line.remove_prefix(2);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    if (!startsWith(key, "MEMORY_")) continue;
    props[std::string(key)] = trim(line.substr(eq + 1));
  }
  if (props.empty()) return std::nullopt;

  Memory mem;
  if (auto it = props.find("MEMORY_ARRAY_NUM_DEVICES"); it != props.end()) mem.Slots = intOrZero(it->second);

  // Device numbers as they appear in MEMORY_DEVICE_<n>_<name>. Only numbers that occur
  // are visited: a record naming device 2000000000 must not make us walk up to it.
  std::set<int> devices;
  constexpr std::string_view kDevice = "MEMORY_DEVICE_";
  for (const auto& [key, _] : props) {
    if (!startsWith(key, kDevice)) continue;
    std::string_view rest = std::string_view(key).substr(kDevice.size());
    auto us = rest.find('_');
    if (us == std::string_view::npos || us == 0) continue;
    auto n = parseInt(rest.substr(0, us));
    if (n && *n >= 0 && *n < std::numeric_limits<int>::max()) devices.insert(static_cast<int>(*n));
  }

  for (int n : devices) {
    auto V = [&](const char* name) -> std::string {
      auto it = props.find(format("MEMORY_DEVICE_%d_%s", n, name));
      return it == props.end() ? std::string() : it->second;
    };
    if (V("PRESENT") == "0") continue;
    auto size = parseUint(V("SIZE"));
    if (!size || *size == 0) continue;
    Module m;
    m.SizeBytes = *size;
    m.Type = memType(V("TYPE"));
    m.Form = memForm(V("FORM_FACTOR"), V("LOCATOR"));
    m.SpeedMTs = intOrZero(V("SPEED_MTS"));
    m.ConfiguredMTs = intOrZero(V("CONFIGURED_SPEED_MTS"));
    m.Rank = intOrZero(V("RANK"));
    m.MakerRaw = V("MANUFACTURER");
    if (memPlaceholder(m.MakerRaw)) m.MakerRaw.clear();
    if (std::string id = V("MODULE_MANUFACTURER_ID"); m.MakerRaw.empty() && !id.empty() && !memPlaceholder(id))
      m.MakerRaw = id;
    m.Part = trim(V("PART_NUMBER"));
    if (memPlaceholder(m.Part)) m.Part.clear();
    m.Slot = trim(V("BANK_LOCATOR") + " " + V("LOCATOR"));
    mem.Modules.push_back(std::move(m));
  }
  return mem;
}

namespace {

// Calls fn(type, length, structure) for each structure of a raw SMBIOS table, in order.
// A malformed structure or the end-of-table type 127 ends the walk.
template <typename Fn>
void walkSMBIOS(std::string_view table, Fn&& fn) {
  Bytes t(table);
  std::size_t pos = 0;
  while (t.size() - pos >= 4) {
    uint8_t type = t.u8(pos);
    std::size_t len = t.u8(pos + 1);
    if (len < 4 || len > t.size() - pos) break;

    // The string area runs from the end of the formatted area to the first pair of NUL
    // bytes; without that pair it runs to the end of the table, which also ends the walk.
    std::size_t area = pos + len;
    std::size_t pair = table.find(std::string_view("\0\0", 2), area);
    std::size_t areaEnd = pair == std::string_view::npos ? t.size() : pair;
    std::size_t next = pair == std::string_view::npos ? t.size() : pair + 2;

    Structure s{Bytes(t.sub(pos, len)), {}};
    std::string_view strs = t.sub(area, areaEnd - area);
    while (!strs.empty()) {
      auto nul = strs.find('\0');
      s.strings.push_back(strs.substr(0, nul));
      if (nul == std::string_view::npos) break;
      strs.remove_prefix(nul + 1);
    }

    fn(type, len, pos, s);
    if (type == 127) break;
    pos = next;
  }
}

}  // namespace

std::optional<Memory> parseSMBIOS(std::string_view table) {
  Memory mem;
  walkSMBIOS(table, [&](uint8_t type, std::size_t len, std::size_t, const Structure& s) {
    if (type == 16 && len >= 15) mem.Slots += s.formatted.u16(13);
    if (type == 17 && len >= 21) addMemoryDevice(s, len, mem);
  });
  if (mem.Modules.empty()) return std::nullopt;
  return mem;
}

void blankSMBIOSSerials(std::string& table) {
  // The string references to blank per structure type: system (serial), board and
  // chassis (serial, asset tag), processor (serial, asset tag), memory device (serial,
  // asset tag).
  struct Refs {
    uint8_t type;
    std::array<std::size_t, 2> offsets;
  };
  static constexpr std::array<Refs, 5> kRefs = {{{1, {7, 7}}, {2, {7, 8}}, {3, {7, 8}}, {4, {32, 33}}, {17, {24, 25}}}};
  // Strings become '0' digits (a NUL would end the string area early); the UUID, in the
  // formatted area, becomes zero bytes.
  struct Blank {
    std::size_t offset, length;
    char fill;
  };
  std::vector<Blank> blanks;
  walkSMBIOS(table, [&](uint8_t type, std::size_t len, std::size_t pos, const Structure& s) {
    if (type == 1 && len >= 24) blanks.push_back({pos + 8, 16, '\0'});  // the system UUID
    for (const auto& r : kRefs) {
      if (r.type != type) continue;
      for (std::size_t off : r.offsets) {
        uint8_t ref = off < len ? s.formatted.u8(off) : 0;
        if (ref == 0 || ref > s.strings.size()) continue;
        std::string_view str = s.strings[ref - 1];
        blanks.push_back({static_cast<std::size_t>(str.data() - table.data()), str.size(), '0'});
      }
    }
  });
  for (const auto& b : blanks) table.replace(b.offset, b.length, b.length, b.fill);
}

std::optional<SPDDate> spdDate(std::string_view driver, std::string_view eeprom) {
  for (const auto& kind : kSPDKinds) {
    if (driver != kind.driver) continue;
    Bytes spd(eeprom);
    if (spd.size() < kind.partOffset + kind.partLength || spd.u8(2) != kind.deviceType) return std::nullopt;
    std::string_view part = trimPart(spd.sub(kind.partOffset, kind.partLength));
    uint8_t year = spd.u8(kind.dateOffset), week = spd.u8(kind.dateOffset + 1);
    if (part.empty() || !bcd(year) || !bcd(week) || week < 0x01 || week > 0x53) return std::nullopt;
    return SPDDate{std::string(part), format("20%02x-W%02x", year, week)};
  }
  return std::nullopt;
}

void blankSPDSerial(std::string& eeprom) {
  for (const auto& kind : kSPDKinds) {
    if (Bytes(eeprom).u8(2) != kind.deviceType || eeprom.size() < kind.serialOffset + 4) continue;
    eeprom.replace(kind.serialOffset, 4, 4, '\0');
    return;
  }
}

const std::array<const char*, 2>& spdDrivers() {
  static constexpr std::array<const char*, 2> kDrivers = {kSPDKinds[0].driver, kSPDKinds[1].driver};
  return kDrivers;
}

std::optional<Memory> readSPDDates(const HostFs& fs, std::optional<Memory> mem) {
  if (!mem) return mem;
  // Dates by part number. Modules that share a part number but were made at different
  // times cannot be told apart, so such a part keeps an empty date for good.
  std::map<std::string, std::string, std::less<>> dates;
  for (const auto& kind : kSPDKinds) {
    std::string dir = std::string("/sys/bus/i2c/drivers/") + kind.driver;
    for (const auto& entry : fs.list(dir)) {
      if (entry.empty() || entry.front() == '.') continue;
      auto data = fs.read(dir + "/" + entry + "/eeprom", 4096);
      if (!data) continue;
      auto spd = spdDate(kind.driver, *data);
      if (!spd) continue;
      auto [it, fresh] = dates.emplace(std::move(spd->part), spd->made);
      if (!fresh && it->second != spd->made) it->second.clear();
    }
  }
  for (auto& m : mem->Modules) {
    auto it = dates.find(m.Part);
    m.Made = it == dates.end() ? "" : it->second;
  }
  return mem;
}

std::optional<Memory> finishMemory(std::optional<Memory> mem) {
  if (!mem || mem->Modules.empty()) return mem;
  int minConfigured = 0, minRated = 0;
  std::set<std::string> types, forms;
  for (const auto& m : mem->Modules) {
    if (m.ConfiguredMTs > 0 && (minConfigured == 0 || m.ConfiguredMTs < minConfigured)) minConfigured = m.ConfiguredMTs;
    if (m.SpeedMTs > 0 && (minRated == 0 || m.SpeedMTs < minRated)) minRated = m.SpeedMTs;
    if (!m.Type.empty()) types.insert(m.Type);
    forms.insert(m.Form);
    if (RE2::PartialMatch(m.MakerRaw, virtualMakerPattern())) mem->Virtual = true;
  }
  if (mem->SpeedMTs == 0) {
    mem->SpeedMTs = minConfigured;
    if (minConfigured == 0 && minRated > 0) {
      mem->SpeedMTs = minRated;
      mem->Rated = true;
    }
  }
  if (mem->Type.empty() && types.size() == 1) mem->Type = *types.begin();
  if (mem->Form.empty()) {
    if (forms.size() == 1) {
      mem->Form = *forms.begin();
    } else if (forms.contains("soldered")) {
      mem->Form = "mixed";
    }
  }
  if (mem->Channels == 0) mem->Channels = memChannels(*mem);
  return mem;
}

std::optional<Memory> detectMemory(const Context&, const HostFs& fs) {
  if (auto udev = fs.read("/run/udev/data/+dmi:id")) {
    auto mem = parseUdevMemory(*udev);
    if (mem && !mem->Modules.empty()) return readSPDDates(fs, std::move(mem));
  }
  auto table = fs.read("/sys/firmware/dmi/tables/DMI", 16 << 20);
  if (!table) return std::nullopt;
  return readSPDDates(fs, parseSMBIOS(*table));
}

}  // namespace pelmora::hw
