#include "cli/flags.hpp"

#include "base/text.hpp"

namespace pelmora::cli {

void FlagSet::boolVar(bool* p, const std::string& name, const std::string& help) {
  *p = false;
  defs_[name] = Def{true, p, nullptr, "", help};
}

void FlagSet::stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help) {
  *p = def;
  defs_[name] = Def{false, nullptr, p, def, help};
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
}  // namespace

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  auto failWith = [&](const std::string& line) {
    err << line << "\n" << usage();
    return Outcome::Error;
  };
  // Options end at the first word that is none, or after "--". Whatever follows is
  // refused: a forgotten dash would otherwise drop every option after it, -offline
  // included, without a word.
  auto leftover = [&](std::size_t i) {
    if (i >= args.size()) return Outcome::Ok;
    return failWith("unexpected argument " + quote(args[i]) + ": options start with a dash");
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return leftover(i);
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return leftover(i + 1);  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + s);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = defs_.find(name);
    if (it == defs_.end()) {
      if (name == "help" || name == "h") {
        err << usage();
        return Outcome::Help;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    Def& d = it->second;
    if (d.isBool) {
      if (value) {
        auto b = parseBool(*value);
        if (!b) return failWith("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
        *d.b = *b;
      } else {
        *d.b = true;
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
        value = args[++i];
      }
      *d.s = *value;
    }
    set_[name] = true;
  }
  return Outcome::Ok;
}

}  // namespace pelmora::cli
