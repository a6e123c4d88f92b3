#include "cli/options.hpp"

#include <vector>

#include "base/text.hpp"
#include "cli/build_info.hpp"

namespace pelmora::cli {

std::span<const Flag> Flags() {
  static const std::vector<Flag> table = {
      {"offline", "", "never send anything", &Options::offline},
      {"yes", "", "send the results without asking", &Options::yes},
      {"json", "", "print the results as JSON on stdout (implies -offline unless -yes)", &Options::json},
      {"no-disk", "", "skip the disk tests", &Options::noDisk},
      {"usb", "folder", "also test the USB drive that holds this folder (for example /media/me/PENDRIVE or E:\\)",
       nullptr, &Options::usb},
      {"disks", "all|none|ids",
       "also test secondary drives by inventory index, or all; N=FOLDER picks the folder for that drive's write "
       "test (for example 1=/data/bench)",
       nullptr, &Options::disks},
      {"read-only", "", "only run direct storage reads, without writing test files", &Options::readOnly},
      {"gpu", "all|none|id", "test all usable graphics devices or select an inventory index", nullptr, &Options::gpu,
       "all"},
      {"disk-dir", "folder", "folder for the temporary disk test file (default: user cache folder)", nullptr,
       &Options::diskDir},
      {"server", "URL", "where to send the results", nullptr, &Options::server, kServerURL},
      // The token's default comes from the environment after parsing, so that it never
      // shows in the usage text.
      {"key", "token", "link the run to your optional account (or set PELMORA_KEY)", nullptr, &Options::key},
      {"no-country", "", "do not record your country (from your connection)", &Options::noCountry},
      {"list", "", "show the detected hardware (disks, graphics, memory modules, board) and exit", &Options::list},
      {"version", "", "print the version and exit", &Options::version},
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

}  // namespace pelmora::cli
