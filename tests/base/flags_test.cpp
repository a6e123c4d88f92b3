#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace pelmora;

namespace {

using Spelling = FlagSet::Spelling;
using Words = FlagSet::Words;

// One parse over a switch, a text option and a checked text option.
struct Parse {
  FlagSet::Outcome outcome = FlagSet::Outcome::Ok;
  std::string line;  // the error's text
  bool json = false;
  std::string server, rate;
  std::vector<std::string> words;
};

Parse parseWith(Spelling spelling, Words words, const std::vector<std::string>& args) {
  Parse p;
  FlagSet fs("head\n", spelling, words);
  fs.boolVar(&p.json, "json", "print JSON");
  fs.stringVar(&p.server, "server", "x", "where to");
  fs.funcVar("rate", "seconds", [&p](const std::string& v) -> Status {
    if (v == "bad") return fail("invalid value \"bad\" for -rate");
    p.rate = v;
    return {};
  });
  auto r = fs.parseArgs(args);
  if (r) {
    p.outcome = *r;
  } else {
    p.outcome = FlagSet::Outcome::Error;
    p.line = r.error().text();
  }
  p.words = fs.words();
  return p;
}

struct Case {
  Spelling spelling;
  Words words;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string line;
  bool json;
  std::string server, rate;
  std::vector<std::string> kept;
};

constexpr auto Ok = FlagSet::Outcome::Ok;
constexpr auto Help = FlagSet::Outcome::Help;
constexpr auto Err = FlagSet::Outcome::Error;

}  // namespace

TEST(FlagSet, ParsesEachSpellingAndWordRule) {
  const Case cases[] = {
      // Strict: the syntax of Go's flag package.
      {Spelling::Strict, Words::End, {}, Ok, "", false, "x", "", {}},
      {Spelling::Strict, Words::End, {"-json", "--server=a", "-rate", "5"}, Ok, "", true, "a", "5", {}},
      {Spelling::Strict, Words::End, {"--json=false", "-server", "-json"}, Ok, "", false, "-json", "", {}},
      {Spelling::Strict, Words::End, {"-json=maybe"}, Err, "invalid boolean value \"maybe\" for -json: parse error"},
      {Spelling::Strict, Words::End, {"-nope"}, Err, "flag provided but not defined: -nope"},
      {Spelling::Strict, Words::End, {"--server"}, Err, "flag needs an argument: -server"},
      {Spelling::Strict, Words::End, {"---json"}, Err, "bad flag syntax: ---json"},
      {Spelling::Strict, Words::End, {"-=x"}, Err, "bad flag syntax: -=x"},
      {Spelling::Strict, Words::End, {"-rate", "bad"}, Err, "invalid value \"bad\" for -rate"},
      {Spelling::Strict, Words::End, {"--help", "-nope"}, Help, "", false, "x"},
      {Spelling::Strict, Words::End, {"-h=1"}, Help, "", false, "x"},
      {Spelling::Strict, Words::End, {"-json", "--"}, Ok, "", true, "x"},
      {Spelling::Strict,
       Words::End,
       {"-json", "run", "-server=a"},
       Err,
       "unexpected argument \"run\": options start with a dash",
       true,
       "x"},
      {Spelling::Strict, Words::End, {"--", "-json"}, Err, "unexpected argument \"-json\": options start with a dash"},
      {Spelling::Strict, Words::End, {"-"}, Err, "unexpected argument \"-\": options start with a dash"},
      {Spelling::Strict, Words::Collect, {"a", "-json", "b"}, Ok, "", true, "x", "", {"a", "b"}},
      {Spelling::Strict, Words::Collect, {"--", "-json"}, Ok, "", false, "x", "", {"-json"}},
      // Loose: a dash or two, then the name as it stands.
      {Spelling::Loose, Words::Refuse, {"--rate=5", "-server", "a"}, Ok, "", false, "a", "5"},
      {Spelling::Loose, Words::Refuse, {"-h", "-rate", "5"}, Help, "", false, "x", "5"},
      {Spelling::Loose, Words::Refuse, {"-help", "-nope"}, Err, "flag provided but not defined: -nope"},
      {Spelling::Loose, Words::Refuse, {"--h"}, Err, "flag provided but not defined: -h"},
      {Spelling::Loose, Words::Refuse, {"-h=1"}, Err, "flag provided but not defined: -h"},
      {Spelling::Loose, Words::Refuse, {"---rate"}, Err, "flag provided but not defined: --rate"},
      {Spelling::Loose, Words::Refuse, {"--"}, Err, "flag provided but not defined: -"},
      {Spelling::Loose, Words::Refuse, {"-=5"}, Err, "flag provided but not defined: -"},
      {Spelling::Loose, Words::Refuse, {"-rate"}, Err, "flag needs an argument: -rate"},
      {Spelling::Loose, Words::Refuse, {"run"}, Err, "unexpected argument \"run\""},
      {Spelling::Loose, Words::Refuse, {"-rate", "bad", "-nope"}, Err, "invalid value \"bad\" for -rate"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto p = parseWith(c.spelling, c.words, c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.line, c.line) << label;
    if (c.outcome == Err) continue;
    EXPECT_EQ(p.json, c.json) << label;
    EXPECT_EQ(p.server, c.server) << label;
    EXPECT_EQ(p.rate, c.rate) << label;
    EXPECT_EQ(p.words, c.kept) << label;
  }
}

TEST(FlagSet, WritesTheLineAndTheUsageText) {
  bool json = false;
  std::string server;
  FlagSet fs("head\n\n");
  fs.stringVar(&server, "server", "https://x", "where to send");
  fs.boolVar(&json, "json", "print JSON");
  fs.funcVar("rate", "seconds between runs", [](const std::string&) -> Status { return {}; });
  const std::string usage =
      "head\n\n"
      "  -json\n    \tprint JSON\n"
      "  -rate string\n    \tseconds between runs\n"
      "  -server string\n    \twhere to send (default \"https://x\")\n";
  EXPECT_EQ(fs.usage(), usage);
  std::ostringstream err;
  EXPECT_EQ(fs.parse({"-nope"}, err), FlagSet::Outcome::Error);
  EXPECT_EQ(err.str(), "flag provided but not defined: -nope\n" + usage);
  // Within two edits of a defined name (a swap of two letters is one), the nearest is
  // suggested; the first in the usage's order when two are as near.
  struct Near {
    const char* arg;
    const char* line;
  } near[] = {{"-jsno", "did you mean -json?\n"},  {"--sevrer=x", "did you mean -server?\n"},
              {"-rte", "did you mean -rate?\n"},   {"-jso", "did you mean -json?\n"},
              {"-rates", "did you mean -rate?\n"}, {"-serve-it", ""}};
  for (const auto& n : near) {
    std::ostringstream e;
    EXPECT_EQ(fs.parse({n.arg}, e), FlagSet::Outcome::Error) << n.arg;
    auto name = std::string(n.arg).substr(n.arg[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    EXPECT_EQ(e.str(), "flag provided but not defined: -" + name + "\n" + n.line + usage) << n.arg;
  }
  std::ostringstream help;
  EXPECT_EQ(fs.parse({"-help"}, help), FlagSet::Outcome::Help);
  EXPECT_EQ(help.str(), usage);
  EXPECT_TRUE(fs.wasSet("server") == false && server == "https://x");
}
