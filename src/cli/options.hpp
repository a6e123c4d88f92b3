// The command-line options: one table gives each option's name, help text, default,
// environment variable, value check and the field it sets, and drives parsing, the usage
// text, defaults and the check of values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/flags.hpp"

namespace pelmora::cli {

// The values of one command line.
struct Options {
  bool Offline = false, Yes = false, JSON = false, NoDisk = false, ReadOnly = false, Version = false;
  bool NoCountry = false, List = false;
  std::string USB, Disks, GPU, DiskDir, Server, Key, Send;
};

struct Flag {
  std::string Name;  // without the dash
  std::string Help;
  bool Options::* Switch = nullptr;       // the field a switch sets
  std::string Options::* Text = nullptr;  // the field a text option sets
  std::string Default;                    // a text option's default, shown in the usage text
  // The environment variable that gives a text option's value when the command line
  // does not. It is read after parsing, so that a secret never shows in the usage text.
  const char* Env = nullptr;
  // Whether a text option's value is one the option takes; the line Refusal is printed
  // when it is not.
  bool (*Valid)(const std::string&) = nullptr;
  const char* Refusal = nullptr;
};

// The rows in documentation order.
std::span<const Flag> Flags();

// The help text of the option called name, or "".
std::string Usage(std::string_view name);

// The option set over every row of the table, writing into o; fields not given on the
// command line hold their defaults.
FlagSet defineFlags(Options& o);

// Fills the options the command line left out from their rows' environment variables.
void applyEnvironment(const FlagSet& fs, Options& o);

// The refusal line of the first option whose value its row does not take, or "".
std::string refusedValue(const Options& o);

// Whether a -gpu value is "all", "none" or the canonical decimal form of a
// non-negative 64-bit integer.
bool validGPUSelection(const std::string& v);

}  // namespace pelmora::cli
