#include "client/options.hpp"

#include <vector>

namespace pelmora::client {

std::span<const Flag> Flags() {
  static const std::vector<Flag> table = {
      {"offline", "", "never send anything"},
      {"yes", "", "send the results without asking"},
      {"json", "", "print the results as JSON on stdout (implies -offline unless -yes)"},
      {"no-disk", "", "skip the disk tests"},
      {"usb", "folder", "also test the USB drive that holds this folder (for example /media/me/PENDRIVE or E:\\)"},
      {"disks", "all|none|ids",
       "also test secondary drives by inventory index, or all; N=FOLDER picks the folder for that drive's write "
       "test (for example 1=/data/bench)"},
      {"read-only", "", "only run direct storage reads, without writing test files"},
      {"gpu", "all|none|id", "test all usable graphics devices or select an inventory index"},
      {"disk-dir", "folder", "folder for the temporary disk test file (default: user cache folder)"},
      {"server", "URL", "where to send the results"},
      {"key", "token", "link the run to your optional account (or set PELMORA_KEY)"},
      {"no-country", "", "do not record your country (from your connection)"},
      {"list", "", "show the detected hardware (disks, graphics, memory modules, board) and exit"},
      {"version", "", "print the version and exit"},
  };
  return table;
}

std::string Usage(std::string_view name) {
  for (const auto& f : Flags())
    if (f.Name == name) return f.Help;
  return "";
}

}  // namespace pelmora::client
