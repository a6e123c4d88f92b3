// A command-line option parser shared by the programs: the option definitions, one parse
// over them, and the usage text in the layout Go tools print.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pelmora {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  // How the name of an option is read.
  enum class Spelling {
    // The syntax of Go's flag package: one or two dashes, -name=value or -name value for
    // text options, bare switches or -name=true/false; "--" ends the options, a third
    // dash or a missing name is bad syntax, and -h/-help ask for help unless defined.
    Strict,
    // Every word that starts with a dash names an option once one or two dashes are
    // taken off; "-h", "-help" and "--help" ask for help wherever they stand, and the
    // rest of the line is still read.
    Loose,
  };

  // What a word that is no option does.
  enum class Words {
    // Ends the options; anything from there on is refused, since a forgotten dash would
    // otherwise drop every option after it without a word.
    End,
    // Is refused on its own.
    Refuse,
    // Is kept (words()), and options may follow it.
    Collect,
  };

  // header is printed before the option list of the usage text.
  explicit FlagSet(std::string header = "", Spelling spelling = Spelling::Strict, Words words = Words::End)
      : header_(std::move(header)), spelling_(spelling), words_(words) {}

  void boolVar(bool* p, const std::string& name, const std::string& help);
  void stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help);
  // A text option whose value goes to set; a refusal ends the parse with set's error.
  void funcVar(const std::string& name, const std::string& help, std::function<Status(const std::string&)> set);

  // Parses args (without the program path): Ok or Help, or the line that tells what is
  // wrong with the command line.
  Result<Outcome> parseArgs(const std::vector<std::string>& args);

  // parseArgs, writing to err the line of a malformed command line (none for help), for
  // an option that is not defined the nearest one ("did you mean -NAME?") when there is
  // one within two edits, and the usage text.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  bool wasSet(const std::string& name) const { return set_.contains(name); }
  // The words that were no option, in their order (Words::Collect).
  const std::vector<std::string>& words() const { return kept_; }
  std::string usage() const;
  // The defined name fewest edits away from name, at most two (a swap of neighbouring
  // letters is one); the first in name order of those as near; "" when none is.
  std::string nearest(const std::string& name) const;

 private:
  struct Def {
    bool isBool = false;
    bool* b = nullptr;
    std::function<Status(const std::string&)> text;
    std::string def;
    std::string help;
  };
  Result<Outcome> wordsFrom(const std::vector<std::string>& args, std::size_t i);

  std::string header_;
  Spelling spelling_;
  Words words_;
  std::map<std::string, Def> defs_;  // ascending by name, as the usage lists them
  std::set<std::string> set_;
  std::vector<std::string> kept_;
};

}  // namespace pelmora
