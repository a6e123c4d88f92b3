// The memory record: installed modules from the firmware's memory description (the
// udev DMI record, or the raw SMBIOS table), manufacture dates from the modules' SPD
// EEPROMs, and the totals derived from the modules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/hostfs.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

// The udev DMI record first (readable by any user), the raw SMBIOS table otherwise
// (administrator only); manufacture dates added. Absent when no module was found.
std::optional<result::Memory> detectMemory(const Context& ctx, const HostFs& fs);

// The MEMORY_* properties of a udev record. Absent when the record has none; present,
// possibly without modules, otherwise.
std::optional<result::Memory> parseUdevMemory(std::string_view text);

// The memory arrays (type 16) and devices (type 17) of a raw SMBIOS structure table.
// A malformed structure ends the walk; what was collected before it is kept. Absent
// when no module was found.
std::optional<result::Memory> parseSMBIOS(std::string_view table);

// The identifying values of a raw SMBIOS table overwritten in place (same lengths, so
// every structure stays where it was): the serial numbers and asset tags of the system,
// board, chassis, processors and memory devices with '0' digits, the system UUID with
// zero bytes.
void blankSMBIOSSerials(std::string& table);

// The module serial number (4 bytes) of a DDR4 or DDR5 SPD image zeroed, told by the
// image's device type; dates and part numbers stay.
void blankSPDSerial(std::string& eeprom);

// The drivers whose EEPROMs readSPDDates reads, below /sys/bus/i2c/drivers.
const std::array<const char*, 2>& spdDrivers();

// Fills each module's Made from the SPD EEPROMs (DDR4 ee1004, DDR5 spd5118) whose part
// number matches the module's. An absent record stays absent.
std::optional<result::Memory> readSPDDates(const HostFs& fs, std::optional<result::Memory> mem);

// The part number and manufacture week ("2021-W10") in the SPD EEPROM image of a module,
// read as the named driver's layout ("ee1004" DDR4, "spd5118" DDR5). None when the image
// is too short or of another device type, has no part number, or its date is not a
// BCD year and week 1 to 53.
struct SPDDate {
  std::string part, made;
};
std::optional<SPDDate> spdDate(std::string_view driver, std::string_view eeprom);

// Fills the record's totals (speed, type, form, channels, virtual) from its modules.
std::optional<result::Memory> finishMemory(std::optional<result::Memory> mem);

// The memory type name ("DDR5", "LPDDR4"...) of a firmware text; empty when unknown.
std::string memType(std::string_view text);
// "DIMM", "SODIMM", "soldered" or empty, from a form factor text and a slot locator.
std::string memForm(std::string_view formFactor, std::string_view locator);
// True when a maker or part number text is a filler rather than a value.
bool memPlaceholder(std::string_view text);
// The number of memory channels in use; 0 when it cannot be told.
int memChannels(const result::Memory& mem);

}  // namespace pelmora::hw
