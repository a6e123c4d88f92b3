#include "result/disks.hpp"

#include <re2/re2.h>

#include <string>

#include "base/text.hpp"
#include "result/labels.hpp"
#include "result/names.hpp"

namespace pelmora::result {

extern const unsigned char kDisksTxt[];
extern const std::size_t kDisksTxtSize;

const char* const kSSDModelPattern =
    R"((?i)\bSSD\b|M4SSD|^(SH1|SA400|SUV|SKC|SEDC|CT\d+(MX|BX|P|M4)|M4-CT\d|MZ-?[7V]|WDS\d|SDSSD|INTEL SSD|KINGSTON S[AHUV]|SAMSUNG SSD|PNY CS|TS\d+GSSD|ADATA S[UPX]))";
const char* const kHDDModelPattern =
    R"((?i)\bHDD\b|^(HGST|HTS\d|HTE\d|HDS\d|HUS\d|ST\d{3,}|WDC? ?WD\d|WD\d{2,}|TOSHIBA (MQ|MK|DT|HDW)|MQ0\d|MK\d{4}|SAMSUNG HM|HM\d{3}|ST\d+LM|ST\d+DM))";

namespace {

RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& genericUSBModel() {
  static const RE2 re(
      R"((?i)^(?:(?:generic|usb|mass|flash|disk|storage|device|drive|udisk|3\.0|2\.0|\d+(?:\.\d+)?)[ _-]*)+$)");
  return re;
}

struct USBVendor {
  const char* id;
  const char* maker;
};

// USB vendor ids of flash drive makers and of the bridge chips that unbranded sticks and
// enclosures carry. "Generic" marks ids that say nothing about the maker.
constexpr USBVendor kUSBVendors[] = {
    {"0781", "SanDisk"},         {"0951", "Kingston"}, {"13fe", "Kingston"}, {"8564", "Transcend"},
    {"0930", "Toshiba"},         {"154b", "PNY"},      {"18a5", "Verbatim"}, {"125f", "ADATA"},
    {"090c", "Silicon Motion"},  {"058f", "Alcor"},    {"04e8", "Samsung"},  {"1e3d", "Chipsbank"},
    {"346d", "Generic"},         {"1f75", "Innostor"}, {"048d", "ITE"},      {"abcd", "Generic"},
    {"0204", "Generic"},         {"05e3", "Genesys"},  {"0bda", "Realtek"},  {"152d", "JMicron"},
    {"174c", "ASMedia"},         {"1058", "WD"},       {"0bc2", "Seagate"},  {"054c", "Sony"},
    {"0ea0", "Ours Technology"},
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads a group reference after "$": "{name}" or a bare name. Returns false when there
// is none, leaving "$" to be copied as text. num is the group number, or -1 for a name.
bool extractRef(std::string_view t, std::string_view& name, int& num, std::size_t& used) {
  bool brace = !t.empty() && t[0] == '{';
  std::size_t i = brace ? 1 : 0;
  std::size_t start = i;
  while (i < t.size() && isNameChar(t[i])) ++i;
  if (i == start) return false;
  name = t.substr(start, i - start);
  if (brace) {
    if (i >= t.size() || t[i] != '}') return false;
    ++i;
  }
  used = i;
  num = 0;
  for (char c : name) {
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (name.size() > 1 && name[0] == '0') num = -1;  // no leading zeros
  return true;
}

std::string expandTemplate(std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& groups) {
  std::string out;
  while (!tmpl.empty()) {
    std::size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    out.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name;
    int num = -1;
    std::size_t used = 0;
    if (!extractRef(tmpl, name, num, used)) {
      out += '$';
      continue;
    }
    tmpl.remove_prefix(used);
    int index = num;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      index = it == named.end() ? -1 : it->second;
    }
    if (index >= 0 && static_cast<std::size_t>(index) < groups.size() && groups[index].data() != nullptr)
      out.append(groups[index].data(), groups[index].size());
  }
  out.append(tmpl);
  return out;
}

}  // namespace

pelmora::Result<std::vector<DiskRule>> readDiskRules(std::string_view text) {
  std::vector<DiskRule> rules;
  int lineNo = 0;
  for (const std::string& raw : split(text, '\n')) {
    ++lineNo;
    std::string_view line = trimView(raw);
    if (line.empty() || line[0] == '#') continue;
    std::size_t arrow = line.find("=>");
    if (arrow == std::string_view::npos) return fail(format("%d: missing =>", lineNo));
    std::string expr = "(?i)" + trim(line.substr(0, arrow));
    auto re = std::make_shared<const RE2>(expr, quietOptions());
    if (!re->ok()) return fail(format("%d: bad expression: %s", lineNo, re->error().c_str()));
    DiskRule rule;
    rule.re = std::move(re);
    std::vector<std::string> pieces = split(line.substr(arrow + 2), ';');
    rule.name = trim(pieces[0]);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      std::string_view piece = trimView(pieces[i]);
      std::size_t eq = piece.find('=');
      std::string key = toLower(trimView(piece.substr(0, eq)));
      if (key.empty()) continue;
      std::string value = eq == std::string_view::npos ? "yes" : trim(piece.substr(eq + 1));
      rule.attrs.emplace(std::move(key), std::move(value));  // the first value of a key is kept
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

pelmora::Result<std::vector<DiskRule>> parseDiskRules(std::string_view text) {
  auto rules = readDiskRules(text);
  if (!rules) return fail("disks.txt:" + rules.error().text());
  return rules;
}

std::string_view embeddedDiskRules() { return {reinterpret_cast<const char*>(kDisksTxt), kDisksTxtSize}; }

const pelmora::Result<std::vector<DiskRule>>& diskRules() {
  static const pelmora::Result<std::vector<DiskRule>> rules = parseDiskRules(embeddedDiskRules());
  return rules;
}

const RE2& ssdModelPattern() {
  static const RE2 re(kSSDModelPattern);
  return re;
}

const RE2& hddModelPattern() {
  static const RE2 re(kHDDModelPattern);
  return re;
}

namespace {
// The rule file and every fixed pattern are compiled when the program starts; the run
// stops on a defect of the embedded file before any work is done.
[[maybe_unused]] const bool kCompiled = (diskRules(), genericUSBModel(), ssdModelPattern(), hddModelPattern(), true);
}  // namespace

std::string diskNameWith(const std::vector<DiskRule>& rules, std::string_view model) {
  std::string t(model);
  for (char& c : t)
    if (c == '_') c = ' ';
  for (const DiskRule& rule : rules) {
    if (rule.name.empty()) continue;
    const RE2& re = *rule.re;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
    if (!re.Match(t, 0, t.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) continue;
    return joinFields(expandTemplate(rule.name, re, groups));
  }
  return std::string(model);
}

std::string DiskName(std::string_view model) {
  const auto& rules = diskRules();
  return rules ? diskNameWith(*rules, model) : std::string(model);
}

std::string JoinSplitATA(std::string_view model) {
  if (model.size() <= 9 || model[8] != ' ') return std::string(model);
  std::string joined = std::string(model.substr(0, 8)) + std::string(model.substr(9));
  if (DiskName(joined) != joined) return joined;
  return std::string(model);
}

std::string_view usbVendorName(std::string_view vendorID) {
  for (const auto& v : kUSBVendors)
    if (vendorID == v.id) return v.maker;
  return {};
}

std::pair<std::string, bool> GenericUSBName(std::string_view model, std::string_view bridge, uint64_t capacityBytes) {
  if (!model.empty()) {
    std::string trimmed = trim(model);
    if (!RE2::FullMatch(trimmed, genericUSBModel())) return {"", false};
  }
  std::string lowerBridge = toLower(bridge);
  std::string_view vendor = lowerBridge;
  vendor = vendor.substr(0, vendor.find(':'));
  if (vendor.size() != 4) return {"", false};
  std::string_view maker = usbVendorName(vendor);
  if (maker.empty() || maker == "Generic") maker = "Unbranded";
  std::string name = std::string(maker) + " USB drive";
  if (capacityBytes > 0) {
    std::string size = DiskSizeLabel(capacityBytes);
    std::erase(size, ' ');
    name += " " + size;
  }
  name += " (" + lowerBridge + ")";
  return {name, true};
}

}  // namespace pelmora::result
