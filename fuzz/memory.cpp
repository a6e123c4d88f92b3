// The firmware's memory description (udev DMI record, raw SMBIOS table) and SPD EEPROM
// images, each followed by the totals the report derives from the modules.
#include "fuzz.hpp"
#include "hw/memory.hpp"

namespace pelmora::fuzz {

namespace {
void finish(std::optional<result::Memory> mem, const char* what) {
  auto done = hw::finishMemory(mem);
  check(done.has_value() == mem.has_value(), "finishMemory changed whether a record exists");
  if (!done) return;
  check(done->Channels >= 0 && done->Channels <= static_cast<int>(done->Modules.size()), "more channels than modules");
  // The totals are derived once: deriving them again changes nothing.
  check(result::encodeJSON(*hw::finishMemory(done)).value_or("") == result::encodeJSON(*done).value_or(""),
        "finishMemory is not stable");
  roundTrip(*done, what);
}
}  // namespace

void memory(std::string_view input) {
  unsigned which = select(input, 4);
  switch (which) {
    case 0: return finish(hw::parseUdevMemory(input), "udev memory record");
    case 1: return finish(hw::parseSMBIOS(input), "SMBIOS memory");
    default: {
      auto date = hw::spdDate(which == 2 ? "ee1004" : "spd5118", input);
      if (!date) return;
      check(!date->part.empty(), "SPD date without a part number");
      const auto& m = date->made;  // "20YY-Www"
      check(m.size() == 8 && m.starts_with("20") && m[4] == '-' && m[5] == 'W', "SPD date not in 20YY-Www form");
      int week = std::stoi(m.substr(6));
      check(week >= 1 && week <= 53, "SPD week out of range");
    }
  }
}

}  // namespace pelmora::fuzz
