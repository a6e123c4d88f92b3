#include "result/names.hpp"

#include <re2/re2.h>

#include <map>

#include "base/text.hpp"

namespace pelmora::result {

namespace {

constexpr std::size_t kMaxModelBytes = 120;

const RE2& trademarks() {
  static const RE2 re(R"((?i)\((r|tm)\)|®|™)");
  return re;
}

const RE2& spaces() {
  static const RE2 re(R"(\s+)");
  return re;
}

// Drivers that report only "AMD Radeon Graphics" for an integrated part: the marketing
// name by lower-case "vendor:device".
const std::map<std::string, std::string, std::less<>>& gpuNames() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"1002:1506", "AMD Radeon 610M"},
  };
  return table;
}

// Patterns are compiled when the program starts, not on first use.
[[maybe_unused]] const bool kCompiled = (trademarks(), spaces(), true);

std::string removeAll(std::string s, std::string_view what) {
  for (std::size_t i = s.find(what); i != std::string::npos; i = s.find(what, i)) s.erase(i, what.size());
  return s;
}

}  // namespace

std::string joinFields(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string NormalizeModel(std::string_view model) {
  std::string s(model);
  RE2::GlobalReplace(&s, trademarks(), "");
  s = trim(s);
  RE2::GlobalReplace(&s, spaces(), " ");
  if (s.size() > kMaxModelBytes) s.resize(kMaxModelBytes);
  return s;
}

std::string CanonicalGPU(GPUInfo gpu) {
  std::string d = gpu.Model;
  for (std::string_view mark : {"(TM)", "(tm)", "(R)", "(r)"}) d = removeAll(std::move(d), mark);
  d = joinFields(d);
  std::string key = toLower(gpu.VendorID + ":" + gpu.DeviceID);
  auto it = gpuNames().find(key);
  if (it != gpuNames().end() && (d.empty() || equalFold(d, "AMD Radeon Graphics"))) return it->second;
  return d;
}

}  // namespace pelmora::result
