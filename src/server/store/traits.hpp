// What a stored result keeps of its machine so that a low figure can be explained: the
// memory layout, the drive's link, file system and encryption, whether it ran in a
// virtual machine and the kernel series. Kept beside each result as one short text, so
// the runs that did better can be read from the comparison indexes without their records.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "result/catalogue.hpp"
#include "result/records.hpp"

namespace pelmora::server {

// Trait names. Ordered traits are numbers where more is faster; the others are names.
inline constexpr std::string_view kTraitChannels = "channels";  // memory channels in use
inline constexpr std::string_view kTraitSpeed = "mts";          // memory speed, MT/s
inline constexpr std::string_view kTraitModules = "modules";    // memory modules fitted
inline constexpr std::string_view kTraitLink = "link";          // the drive link's payload, bytes/s
// Set only on a drive link that runs below what it can: as it runs, and at its best.
inline constexpr std::string_view kTraitLinkName = "link_at";
inline constexpr std::string_view kTraitLinkMost = "link_most";
inline constexpr std::string_view kTraitFilesystem = "fs";  // file system of the test folder
inline constexpr std::string_view kTraitEncrypted = "enc";  // the test folder is encrypted: "1" or "0"
inline constexpr std::string_view kTraitVirtual = "vm";     // a virtual machine: "1" or "0"
inline constexpr std::string_view kTraitKernel = "kernel";  // kernel series, "6.1"

using Traits = std::map<std::string, std::string, std::less<>>;

// The traits of machine that matter to result, a test of row: memory for processor and
// memory tests, the drive for storage tests, the virtual machine and the kernel for all.
// An unknown trait is left out.
Traits traitsOf(const result::Machine& machine, const result::Result& result, const result::TestInfo& row);

// The model a result is compared with: the measured drive for storage tests, the graphics
// device for graphics tests, else the system disk.
std::string deviceModelOf(const result::Machine& machine, const result::Result& result, const result::TestInfo& row);

// One text for the results table, "name=value;..." in name order, and back. Values are
// outside text: ';', '=' and '%' in them are percent-encoded.
std::string encodeTraits(const Traits& t);
Traits decodeTraits(std::string_view text);

// "6.1" of "6.1.0-18-amd64"; empty when the release does not start with two numbers.
std::string kernelSeries(std::string_view release);

}  // namespace pelmora::server
