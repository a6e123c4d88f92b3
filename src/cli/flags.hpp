// A command-line option parser with the syntax and messages users of Go tools know:
// one or two dashes, -name=value or -name value for text options, bare switches or
// -name=true/false, parsing ends at "--" or at the first argument that is no option,
// and an argument left after that is refused.
#pragma once

#include <functional>
#include <optional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace pelmora::cli {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  // header is printed before the option list of the usage text.
  explicit FlagSet(std::string header) : header_(std::move(header)) {}

  void boolVar(bool* p, const std::string& name, const std::string& help);
  void stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help);

  // Parses args (without the program path). On a malformed command line, an argument
  // left over after the options, or a help request writes the parser's line (none for
  // help) and the usage text to err.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  bool wasSet(const std::string& name) const { return set_.contains(name); }
  std::string usage() const;

 private:
  struct Def {
    bool isBool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string def;
    std::string help;
  };
  std::string header_;
  std::map<std::string, Def> defs_;  // ascending by name, as the usage lists them
  std::map<std::string, bool> set_;
};

}  // namespace pelmora::cli
