// The names the report prints next to a measured device.
#pragma once

#include <string>
#include <string_view>

#include "result/records.hpp"

namespace pelmora::result {

// The model of the machine part a catalogue component stands for: the USB drive for
// "usb", the system disk for "disk" (with "Unidentified ..." when the model is empty),
// and the empty string for anything else, "gpu" included.
std::string ModelFor(const Machine& machine, std::string_view component);

// The name of the device behind one result: the graphics entry or inventory disk its
// Device index points at, named by the naming rules, falling back to ModelFor.
std::string MeasuredModel(const Machine& machine, std::string_view component, const Result& result);

// The name the results table gives one result, and that its warnings carry: the test's
// label, after "MODEL [N] · " for a measured device, or after the run's system disk or
// USB drive ("System disk", "USB drive" when unnamed) for a drive tested without an
// inventory index. Not made printable.
std::string ResultName(const Machine& machine, const Result& result);

}  // namespace pelmora::result
