#include "cli/options.hpp"

#include <cstdlib>
#include <vector>

#include "base/text.hpp"
#include "cli/build_info.hpp"

namespace pelmora::cli {

std::span<const Flag> Flags() {
  static const std::vector<Flag> table = {
      {.Name = "offline", .Help = "never send anything", .Switch = &Options::Offline},
      {.Name = "yes", .Help = "send the results without asking", .Switch = &Options::Yes},
      {.Name = "json",
       .Help = "print the results as JSON on stdout (implies -offline unless -yes)",
       .Switch = &Options::JSON},
      {.Name = "no-disk", .Help = "skip the disk tests", .Switch = &Options::NoDisk},
      {.Name = "usb",
       .Help = "also test the USB drive that holds this folder (for example /media/me/PENDRIVE or E:\\)",
       .Text = &Options::USB},
      {.Name = "disks",
       .Help = "also test secondary drives by inventory index, or all; N=FOLDER picks the folder for that drive's "
               "write test (for example 1=/data/bench)",
       .Text = &Options::Disks},
      {.Name = "read-only",
       .Help = "only run direct storage reads, without writing test files",
       .Switch = &Options::ReadOnly},
      {.Name = "gpu",
       .Help = "test all usable graphics devices or select an inventory index",
       .Text = &Options::GPU,
       .Default = "all",
       .Valid = validGPUSelection,
       .Refusal = "-gpu expects all, none, or a graphics index"},
      {.Name = "disk-dir",
       .Help = "folder for the temporary disk test file (default: user cache folder)",
       .Text = &Options::DiskDir},
      {.Name = "server", .Help = "where to send the results", .Text = &Options::Server, .Default = kServerURL},
      {.Name = "key",
       .Help = "link the run to your optional account (or set PELMORA_KEY)",
       .Text = &Options::Key,
       .Env = "PELMORA_KEY"},
      {.Name = "no-country",
       .Help = "do not record your country (from your connection)",
       .Switch = &Options::NoCountry},
      {.Name = "list",
       .Help = "show the detected hardware (disks, graphics, memory modules, board) and exit",
       .Switch = &Options::List},
      {.Name = "version", .Help = "print the version and exit", .Switch = &Options::Version},
      {.Name = "send", .Help = "send a run record saved earlier, instead of measuring", .Text = &Options::Send},
  };
  return table;
}

std::string Usage(std::string_view name) {
  for (const auto& f : Flags())
    if (f.Name == name) return f.Help;
  return "";
}

FlagSet defineFlags(Options& o) {
  FlagSet fs(clientBanner() + "\n\nUsage: pelmora [options]\n\n");
  for (const auto& f : Flags()) {
    if (f.Switch)
      fs.boolVar(&(o.*f.Switch), f.Name, f.Help);
    else
      fs.stringVar(&(o.*f.Text), f.Name, f.Default, f.Help);
  }
  return fs;
}

void applyEnvironment(const FlagSet& fs, Options& o) {
  for (const auto& f : Flags()) {
    if (!f.Env || !f.Text || fs.wasSet(f.Name)) continue;
    if (const char* v = std::getenv(f.Env)) o.*f.Text = v;
  }
}

std::string refusedValue(const Options& o) {
  for (const auto& f : Flags())
    if (f.Valid && f.Text && !f.Valid(o.*f.Text)) return f.Refusal;
  return "";
}

bool validGPUSelection(const std::string& v) {
  if (v == "all" || v == "none") return true;
  if (v.empty() || v.size() > 19) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  if (v.size() > 1 && v[0] == '0') return false;
  // 19 digits may still overflow a signed 64-bit integer.
  return v.size() < 19 || v <= "9223372036854775807";
}

}  // namespace pelmora::cli
