// The two tables the user reads: the machine after detection and the results after
// the tests, with the one-line disk and memory labels the drive question reuses. Outside
// text (device names, firmware strings) is made printable in every one of them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "result/labels.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

// The machine table. administrator: the program runs as root, so telling the user to
// run it as administrator for the power-on counters would be no help.
void printMachine(std::ostream& out, const result::Machine& machine, bool administrator);
// "  warning: TEXT" with TEXT made printable, and a newline.
void printWarning(std::ostream& out, std::string_view text);
std::string memoryLine(const result::Machine& machine);
std::string diskLabel(const result::Disk& disk);
std::string inventoryDiskLine(const result::DiskInfo& disk);
void printResults(std::ostream& out, const std::vector<result::Result>& results, const result::Machine& machine);
// The figure rule is shared with the results service, so it lives with the labels.
using result::formatValue;

}  // namespace pelmora::cli
