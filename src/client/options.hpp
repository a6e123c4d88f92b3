// The table of command-line options: names, argument placeholders and help texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pelmora::client {

struct Flag {
  std::string Name;  // without the dash
  std::string Arg;   // argument placeholder for documentation; empty for switches
  std::string Help;
};

std::span<const Flag> Flags();

// The help text of the option called name, or "".
std::string Usage(std::string_view name);

}  // namespace pelmora::client
