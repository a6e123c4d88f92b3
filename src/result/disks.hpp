// Disk names: the embedded rule file that maps disk model patterns to commercial names,
// the repair of ATA models split after eight characters, generic names for unbranded
// USB drives, and the model patterns that tell solid-state from spinning drives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace re2 {
class RE2;
}

namespace pelmora::result {

// One line of the rule file: "expression => Name ; key ; key=value ...".
struct DiskRule {
  std::shared_ptr<const re2::RE2> re;  // compiled case-insensitive
  std::string name;                    // commercial name template; empty for attribute-only rules
  std::map<std::string, std::string> attrs;
};

// Parses rule file text; the error names the first bad line: "<line>: missing =>" or
// "<line>: bad expression: <why>".
pelmora::Result<std::vector<DiskRule>> readDiskRules(std::string_view text);

// readDiskRules for the program's own embedded file: the error names it,
// "disks.txt:<line>: ...", as a defect of the program rather than of its input.
pelmora::Result<std::vector<DiskRule>> parseDiskRules(std::string_view text);

// The embedded rule file, as text, and its rules (parsed once, when the program starts).
// The run checks them before any work; DiskName leaves models unchanged without them.
std::string_view embeddedDiskRules();
const pelmora::Result<std::vector<DiskRule>>& diskRules();

// The commercial name of the first named rule whose expression matches the model (with
// "_" read as a space), its template expanded and its white space collapsed; the model
// unchanged when no named rule matches.
std::string DiskName(std::string_view model);

// A model split after its eighth byte by a padded vendor field ("CT1000MX 500SSD1"),
// joined again when a named rule knows the joined form; otherwise the model unchanged.
std::string JoinSplitATA(std::string_view model);

// A name for a USB drive whose model says nothing ("USB DISK 3.0", "Mass Storage" or
// nothing at all): maker from the USB vendor id, "USB drive", the capacity and the
// bridge ids. The flag is false, with an empty name, when no name was made.
std::pair<std::string, bool> GenericUSBName(std::string_view model, std::string_view bridge, uint64_t capacityBytes);

// The maker of a four-digit lower-case hexadecimal USB vendor id; empty when unknown.
std::string_view usbVendorName(std::string_view vendorID);

// Model patterns that mark a drive as solid-state or spinning, used by the disk
// inventory for drives behind USB bridges.
extern const char* const kSSDModelPattern;
extern const char* const kHDDModelPattern;
const re2::RE2& ssdModelPattern();
const re2::RE2& hddModelPattern();

// DiskName over a given rule list (DiskName uses the embedded one). Templates expand
// "${1}" and "$1" to group 1, "${name}" and "$name" to a named group, "$$" to "$"; a
// group that did not take part expands to nothing, as does an unknown name. A name
// runs as far as letters, digits and "_" go, so "$1GB" means group "1GB": write "${1}GB".
std::string diskNameWith(const std::vector<DiskRule>& rules, std::string_view model);

}  // namespace pelmora::result
