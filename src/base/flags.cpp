#include "base/flags.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace pelmora {

void FlagSet::boolVar(bool* p, const std::string& name, const std::string& help) {
  *p = false;
  defs_[name] = Def{.isBool = true, .b = p, .help = help};
}

void FlagSet::stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help) {
  *p = def;
  auto set = [p](const std::string& v) -> Status {
    *p = v;
    return {};
  };
  defs_[name] = Def{.text = set, .def = def, .help = help};
}

void FlagSet::funcVar(const std::string& name, const std::string& help, std::function<Status(const std::string&)> set) {
  defs_[name] = Def{.text = std::move(set), .help = help};
}

std::string FlagSet::usage() const {
  std::string out = header_;
  for (const auto& [name, d] : defs_) {
    out += "  -" + name;
    if (!d.isBool) out += " string";
    out += "\n    \t" + d.help;
    if (!d.isBool && !d.def.empty()) out += " (default \"" + d.def + "\")";
    out += "\n";
  }
  return out;
}

namespace {
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

bool helpWord(const std::string& s) { return s == "-h" || s == "-help" || s == "--help"; }

// What an error for an option that is not defined carries: the name as typed.
struct Undefined {
  std::string name;
};

// The number of single-letter insertions, deletions, substitutions and swaps of two
// neighbouring letters that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Mistypes are short: a name this long is no typo of an option, and the table stays small.
constexpr std::size_t kLongestTypo = 64;
constexpr std::size_t kMostEdits = 2;
}  // namespace

std::string FlagSet::nearest(const std::string& name) const {
  if (name.size() > kLongestTypo) return "";
  std::string best;
  std::size_t bestEdits = kMostEdits + 1;
  for (const auto& [defined, d] : defs_) {
    const std::size_t edits = editDistance(name, defined);
    if (edits < bestEdits) {
      best = defined;
      bestEdits = edits;
    }
  }
  return best;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  auto r = parseArgs(args);
  if (!r) {
    err << r.error().text() << "\n";
    if (const auto* undefined = r.error().detail<Undefined>())
      if (auto near = nearest(undefined->name); !near.empty()) err << "did you mean -" << near << "?\n";
    err << usage();
    return Outcome::Error;
  }
  if (*r == Outcome::Help) err << usage();
  return *r;
}

// The words from args[i] on, after the options have ended.
Result<FlagSet::Outcome> FlagSet::wordsFrom(const std::vector<std::string>& args, std::size_t i) {
  if (i >= args.size()) return Outcome::Ok;
  if (words_ == Words::Collect) {
    kept_.insert(kept_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::Ok;
  }
  return fail("unexpected argument " + quote(args[i]) + ": options start with a dash");
}

Result<FlagSet::Outcome> FlagSet::parseArgs(const std::vector<std::string>& args) {
  const bool strict = spelling_ == Spelling::Strict;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (!strict && helpWord(s)) {
      help = true;
      continue;
    }
    if (!s.starts_with('-') || (strict && s.size() < 2)) {
      if (words_ == Words::Refuse) return fail("unexpected argument " + quote(s));
      if (words_ == Words::End) return wordsFrom(args, i);
      kept_.push_back(s);
      continue;
    }
    const std::size_t dashes = s.starts_with("--") ? 2 : 1;
    if (strict && s.size() == 2 && dashes == 2) return wordsFrom(args, i + 1);  // "--" ends the options
    std::string name = s.substr(dashes);
    if (strict && (name.empty() || name[0] == '-' || name[0] == '=')) return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = defs_.find(name);
    if (it == defs_.end()) {
      if (strict && (name == "help" || name == "h")) return Outcome::Help;
      Error undefined("flag provided but not defined: -" + name);
      undefined.attach(Undefined{name});
      return fail(std::move(undefined));
    }
    const Def& d = it->second;
    if (d.isBool) {
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
      *d.b = *b;
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (auto st = d.text(*value); !st) return fail(st.error());
    }
    set_.insert(name);
  }
  return help ? Outcome::Help : Outcome::Ok;
}

}  // namespace pelmora
