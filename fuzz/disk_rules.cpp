// The disk rule file parser and the name rules built from it: the input is rule file
// text, a NUL byte, and a model to name with those rules.
#include "fuzz.hpp"
#include "result/disks.hpp"

namespace pelmora::fuzz {

void diskRules(std::string_view input) {
  auto nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  std::string_view model = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto rules = result::readDiskRules(text);
  if (!rules) {
    check(!rules.error().text().empty(), "a refused rule file without a reason");
    return;
  }
  for (const auto& r : *rules) check(r.re != nullptr, "a rule without an expression");
  std::string name = result::diskNameWith(*rules, model);
  (void)name;
}

}  // namespace pelmora::fuzz
