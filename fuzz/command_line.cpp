// What the user types: the command-line options (the program's own option table, the
// arguments separated by NUL bytes), the -gpu value, and the answer to the secondary-drive
// question (the first byte marks which of the inventory indexes 0 to 7 are offered).
#include <algorithm>
#include <set>
#include <sstream>

#include "cli/answer.hpp"
#include "base/flags.hpp"
#include "cli/run.hpp"
#include "cli/selection.hpp"
#include "cli/options.hpp"
#include "fuzz.hpp"

namespace pelmora::fuzz {

namespace {
void checkSelection(const std::string& text, const std::vector<int>& candidates) {
  auto sel = cli::parseDiskSelection(text, candidates);
  if (!sel) {
    check(!sel.error().text().empty(), "a refused drive choice without a reason");
    return;
  }
  std::set<int> seen;
  for (int i : sel->indexes) {
    check(std::find(candidates.begin(), candidates.end(), i) != candidates.end(), "chose a drive not offered");
    check(seen.insert(i).second, "chose a drive twice");
  }
  for (const auto& [i, folder] : sel->folders) {
    check(seen.contains(i), "a folder for a drive not chosen");
    check(!folder.empty(), "an empty folder");
  }
}

void options(std::string_view input) {
  std::vector<std::string> args;
  while (!input.empty() && args.size() < 64) {
    auto nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }
  cli::Options opt;
  FlagSet fs = cli::defineFlags(opt);
  std::ostringstream err;
  auto outcome = fs.parse(args, err);
  check((outcome == FlagSet::Outcome::Ok) == err.str().empty(), "the parser's messages do not match its outcome");
  if (outcome != FlagSet::Outcome::Ok) return;
  for (const auto& f : cli::Flags())
    if (f.Text && !fs.wasSet(f.Name)) check(opt.*f.Text == f.Default, "a text option changed without being set");
  (void)cli::refusedValue(opt);
  if (fs.wasSet("disks")) checkSelection(opt.Disks, {0, 1, 2, 3});
}
}  // namespace

void commandLine(std::string_view input) {
  switch (select(input, 3)) {
    case 0: return options(input);
    case 1: {
      check(!cli::validGPUSelection(std::string(input)) || input == "all" || input == "none" ||
                (!input.empty() && input.find_first_not_of("0123456789") == std::string_view::npos),
            "a -gpu value accepted that is no index");
      return;
    }
    default: {
      std::vector<int> candidates;
      unsigned offered = input.empty() ? 0 : static_cast<unsigned char>(input.front());
      if (!input.empty()) input.remove_prefix(1);
      for (int i = 0; i < 8; ++i)
        if (offered & (1u << i)) candidates.push_back(i);
      std::istringstream typed{std::string(input)};
      checkSelection(cli::readAnswer(typed), candidates);
      return;
    }
  }
}

}  // namespace pelmora::fuzz
