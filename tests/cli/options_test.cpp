/*
 * Drives cli::run with string streams in place of the terminal and compares exit status, standard
 * output and standard error as exact text. Beneath that, the option table is read directly, and
 * one test calls parse, applyEnvironment and refusedValue in that order, each step working on what
 * the one before left. The usage text is spelled out once and shared by the tests for malformed
 * lines and leftover arguments. Two tests change environment variables of the whole process.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/build_info.hpp"
#include "cli/run.hpp"
#include "cli/options.hpp"
#include "version.hpp"

using namespace pelmora;

namespace {
struct Outcome {
  int status;
  std::string out, err;
};
// The arguments carry no program name, so args[0] is already the first option. With the default
// input, a read meets end of file at once.
Outcome runWith(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int st = cli::run(args, in, out, err);
  return {st, out.str(), err.str()};
}

// Written out by hand rather than built from the option table, so a changed name, default or help
// text shows up as a difference. Only the version and the server address come from constants. The
// rows are alphabetical, unlike the table, which starts with offline.
std::string expectedUsage() {
  return std::string(("Corvelle client " + pelmora::testing::kVersion + "\n\nUsage: pelmora [options]\n\n")) +
         "  -disk-dir string\n    \tfolder for the temporary disk test file (default: user cache folder)\n"
         "  -disks string\n    \talso test secondary drives by inventory index, or all; N=FOLDER picks the folder "
         "for that drive's write test (for example 1=/data/bench)\n"
         "  -gpu string\n    \ttest all usable graphics devices or select an inventory index (default \"all\")\n"
         "  -json\n    \tprint the results as JSON on stdout (implies -offline unless -yes)\n"
         "  -key string\n    \tlink the run to your optional account (or set PELMORA_KEY)\n"
         "  -list\n    \tshow the detected hardware (disks, graphics, memory modules, board) and exit\n"
         "  -no-country\n    \tdo not record your country (from your connection)\n"
         "  -no-disk\n    \tskip the disk tests\n"
         "  -offline\n    \tnever send anything\n"
         "  -read-only\n    \tonly run direct storage reads, without writing test files\n"
         "  -send string\n    \tsend a run record saved earlier, instead of measuring\n"
         "  -server string\n    \twhere to send the results (default \"" +
         cli::kServerURL +
         "\")\n"
         "  -usb string\n    \talso test the USB drive that holds this folder (for example /media/me/PENDRIVE or "
         "E:\\)\n"
         "  -version\n    \tprint the version and exit\n"
         "  -yes\n    \tsend the results without asking\n";
}
}  // namespace

TEST(OptionTable, RowsInDocumentationOrder) {
  auto flags = cli::Flags();
  // An ASSERT, so that a shorter table ends the test here instead of letting flags[13] and
  // flags[14] read past its end.
  ASSERT_EQ(flags.size(), 15u);
  EXPECT_EQ(flags[0].Name, "offline");
  EXPECT_EQ(flags[13].Name, "version");
  EXPECT_EQ(flags[14].Name, "send");
  EXPECT_EQ(cli::Usage("no-disk"), "skip the disk tests");
  EXPECT_TRUE(cli::Usage("nope").empty());
  EXPECT_TRUE(cli::Usage("usb").ends_with("E:\\)"));
}

// The environment fills only what the command line left out, and a value a row does
// not take is refused with that row's line.
TEST(OptionTable, RowsCarryTheirEnvironmentAndValueChecks) {
  ::setenv("PELMORA_KEY", "from-the-environment", 1);
  struct Case {
    std::vector<std::string> args;
    // key is what o.Key must hold after the environment step; refused is empty when the values are
    // acceptable. For "-key=" the key stays empty although PELMORA_KEY is set: an option given
    // with an empty value still counts as given.
    std::string key, refused;
  } cases[] = {
      {{}, "from-the-environment", ""},
      {{"-key", "given"}, "given", ""},
      {{"-key="}, "", ""},
      {{"-gpu", "2"}, "from-the-environment", ""},
      {{"-gpu", "first"}, "from-the-environment", "-gpu expects all, none, or a graphics index"},
  };
  for (const auto& c : cases) {
    cli::Options o;
    // Ties the flags to o: parse takes no options argument, yet the values are read from o
    // afterwards.
    FlagSet fs = cli::defineFlags(o);
    std::ostringstream err;
    // Parsing succeeds even for "-gpu first". The parser knows the syntax, not the accepted
    // values, so that word is only caught by refusedValue below.
    ASSERT_EQ(fs.parse(c.args, err), FlagSet::Outcome::Ok) << err.str();
    cli::applyEnvironment(fs, o);
    EXPECT_EQ(o.Key, c.key) << c.args.size();
    EXPECT_EQ(cli::refusedValue(o), c.refused);
  }
  ::unsetenv("PELMORA_KEY");
}

TEST(Options, MalformedCommandLinesGiveTheParserLineUsageAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // "" for a help request
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--graphics-worker", "x"}, "flag provided but not defined: -graphics-worker\n"},
      {{"-gpu"}, "flag needs an argument: -gpu\n"},
      {{"--server"}, "flag needs an argument: -server\n"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"-offline="}, "invalid boolean value \"\" for -offline: parse error\n"},
      {{"---json"}, "bad flag syntax: ---json\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-offline", "-help"}, ""},
  };
  for (const auto& c : cases) {
    auto r = runWith(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    // Standard error is compared whole: the parser line first, then the usage, nothing after. A
    // help request has no parser line but still ends with status 2.
    EXPECT_EQ(r.err, c.line + expectedUsage()) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(Options, VersionComesFirstAndIgnoresOtherOptions) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version", "-gpu", "01"}, {"-gpu=ALL", "-version=true"}, {"-json", "-version"}}) {
    // "-gpu 01" and "-gpu=ALL" would be refused on their own; with -version the value check must
    // not get that far.
    auto r = runWith(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, (pelmora::testing::kVersion + "\n"));
    EXPECT_EQ(r.err, std::string("Support: ") + cli::kSupport + "\n");
  }
  // Setting -version to false switches it off again, so the value check runs and refuses "x".
  EXPECT_EQ(runWith({"-version=false", "-gpu", "x"}).status, 2);
}

TEST(Options, GpuSelectionValues) {
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {{"all", true},
               {"none", true},
               {"0", true},
               {"12", true},
               {"9223372036854775807", true},
               {"", false},
               {"All", false},
               {"ALL", false},
               {"01", false},
               {"00", false},
               {"+1", false},
               {"-1", false},
               {" 1", false},
               {"1 ", false},
               {"9223372036854775808", false},
               {"1e3", false},
               {"99999999999999999999", false}};
  for (const auto& c : cases) {
    // Only the plain decimal form counts: no sign, space or leading zero. The upper limit is the
    // largest signed 64-bit number, 9223372036854775807; one more is refused rather than wrapped
    // round.
    EXPECT_EQ(cli::validGPUSelection(c.v), c.ok) << '"' << c.v << '"';
    if (!c.ok) {
      // Only refused values go through the whole program, as an accepted one would not stop at
      // this check.
      auto r = runWith({"-gpu", c.v});
      EXPECT_EQ(r.status, 2);
      // No usage text follows here, unlike after a parser error.
      EXPECT_EQ(r.err, "-gpu expects all, none, or a graphics index\n");
    }
  }
}

TEST(Options, ArgumentsLeftAfterTheOptionsAreRefusedBeforeAnythingElse) {
  // Parsing ends at "--" or at the first word that is no option; whatever is left is
  // refused, even with -version, so that a forgotten dash never drops -offline.
  struct Case {
    std::vector<std::string> args;
    // The word as the message quotes it. In the last case the argument holds a real tab, which
    // must appear as a backslash and a t.
    std::string word;
  } cases[] = {
      {{"list"}, "\"list\""},
      {{"-no-disk", "-gpu", "none", "x", "-offline", "-yes"}, "\"x\""},
      {{"-list", "--", "-gpu=01"}, "\"-gpu=01\""},
      {{"-list", "-", "-bogus"}, "\"-\""},
      {{"-version", "--", "stray"}, "\"stray\""},
      {{"-offline", "tab\there"}, "\"tab\\there\""},
  };
  for (const auto& c : cases) {
    auto r = runWith(c.args);
    EXPECT_EQ(r.status, 2) << c.word;
    // Only the first leftover word is named: "x", not the -offline after it. A lone "-" ends
    // parsing too, so -bogus behind it is never reported as unknown.
    EXPECT_EQ(r.err, "unexpected argument " + c.word + ": options start with a dash\n" + expectedUsage()) << c.word;
    EXPECT_EQ(r.out, "") << c.word;
  }
  // A bare "--" at the end leaves nothing over.
  EXPECT_EQ(runWith({"-version", "--"}).status, 0);
}

TEST(CacheDir, FollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    // A relative XDG_CACHE_HOME gives an empty result and does not fall back to HOME, whereas an
    // unset or empty one does.
    std::string want;
  } cases[] = {{"/var/cache/me", "/home/me", "/var/cache/me"},
               {"relative", "/home/me", ""},
               {nullptr, "/home/me", "/home/me/.cache"},
               {"", "/home/me", "/home/me/.cache"},
               {nullptr, nullptr, ""}};
  for (const auto& c : cases) {
    // nullptr means unset, which differs from the empty string. Both variables are set or removed
    // in each case, so nothing carries over from the case before.
    c.xdg ? setenv("XDG_CACHE_HOME", c.xdg, 1) : unsetenv("XDG_CACHE_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(cli::userCacheDir(), c.want);
  }
}
