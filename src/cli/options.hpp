// The command-line options: one table gives each option's name, argument word, help
// text, default and the field it sets, and drives parsing, the usage text and defaults.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/flags.hpp"

namespace pelmora::cli {

// The values of one command line.
struct Options {
  bool offline = false, yes = false, json = false, noDisk = false, readOnly = false, version = false;
  bool noCountry = false, list = false;
  std::string usb, disks, gpu, diskDir, server, key, send;
};

struct Flag {
  std::string Name;  // without the dash
  std::string Arg;   // argument word for documentation; empty for switches
  std::string Help;
  bool Options::* Switch = nullptr;       // the field a switch sets
  std::string Options::* Text = nullptr;  // the field a text option sets
  std::string Default;                    // a text option's default
};

// The rows in documentation order.
std::span<const Flag> Flags();

// The help text of the option called name, or "".
std::string Usage(std::string_view name);

// The option set over every row of the table, writing into o; fields not given on the
// command line hold their defaults.
FlagSet defineFlags(Options& o);

}  // namespace pelmora::cli
