/*
 * Tests how a submitted run is judged. The run tests start from the fixture of a desktop run,
 * change it as JSON and pass it to check(), which decodes the text and calls Validate(). The
 * verdict has two lists: problems name what makes a run wrong, flags name values that are possible
 * but implausible. noisyReason() looks at one decoded result and leaves the verdict alone, while
 * CheckJSONText() reads the raw text, where a repeated key can still be seen.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "result/json.hpp"
#include "server/validate.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

using nlohmann::json;
using testing::fixture;

Verdict check(const json& j) {
  result::Run run;
  // The edited value goes back through text, so the decoder takes part in the test. dump() throws
  // on invalid UTF-8, so spoiled texts have to be valid UTF-8.
  auto st = result::decodeJSON(j.dump(), run);
  // EXPECT instead of ASSERT because ASSERT returns without a value, which a function returning a
  // Verdict does not allow.
  EXPECT_TRUE(st) << st.error().text();
  return Validate(run, std::chrono::system_clock::now());
}

// The baseline for the run tests below: they change a little in this run and count what is
// reported, so a fixture that fails here breaks them as well.
TEST(Validate, ARealRunPasses) {
  auto v = check(json::parse(fixture("run-desktop.json")));
  EXPECT_TRUE(v.problems.empty()) << v.problems.front();
  EXPECT_TRUE(v.flags.empty());
}

TEST(Validate, EachNonsenseIsNamed) {
  // results[0] is cpu.multi.flate/v1 on 16 threads, [1] cpu.single.flate/v1, [6] a disk
  // test on disk 0, [9] gpu.fp32/v1 on graphics device 0.
  struct Case {
    const char* name;
    // Gets a freshly parsed fixture, since edits carried over from an earlier case would add
    // problems of their own.
    std::function<void(json&)> spoil;
    const char* want;
  } cases[] = {
      {"schema", [](json& j) { j["schema"] = "pelmora.run/v2"; }, "schema is \"pelmora.run/v2\", want pelmora.run/v1"},
      {"version", [](json& j) { j["client"]["version"] = "<b>1</b>"; }, "client.version is not a version number"},
      {"cpu model", [](json& j) { j["machine"]["cpu"]["model"] = " "; }, "machine.cpu.model is empty"},
      {"cores", [](json& j) { j["machine"]["cpu"]["cores"] = 0; }, "machine.cpu.cores 0 is outside 1 to 4096"},
      {"threads below cores", [](json& j) { j["machine"]["cpu"]["cores"] = 32; }, "machine.cpu.threads is lower than"},
      {"memory", [](json& j) { j["machine"]["memory_bytes"] = 0; }, "machine.memory_bytes is zero"},
      {"long text", [](json& j) { j["machine"]["disks"][0]["model"] = std::string(600, 'x'); },
       "machine.disks[0].model is longer than 512 bytes"},
      {"disk ids", [](json& j) { j["machine"]["disks"][0]["id"] = 3; }, "machine.disks[0].id is 3, want 0"},
      {"free pct", [](json& j) { j["machine"]["disk"]["free_pct"] = 101; },
       "machine.disk.free_pct is outside 0 to 100"},
      {"no results", [](json& j) { j["results"] = json::array(); }, "results is empty"},
      {"null results", [](json& j) { j["results"] = nullptr; }, "results is empty"},
      {"unknown test", [](json& j) { j["results"][1]["test"] = "cpu.single.flate/v9"; },
       "results[1].test \"cpu.single.flate/v9\" is not a known test"},
      {"unit", [](json& j) { j["results"][1]["unit"] = "MB/s"; },
       "results[1] (cpu.single.flate/v1).unit is \"MB/s\", want \"MiB/s\""},
      {"negative value", [](json& j) { j["results"][1]["value"] = -1; }, "(cpu.single.flate/v1).value is negative"},
      {"not the median", [](json& j) { j["results"][1]["value"] = 119.2; }, ".value is not the median of its samples"},
      {"no samples", [](json& j) { j["results"][1]["samples"] = json::array(); },
       ".samples has 0 values, want 1 to 64"},
      {"too many samples", [](json& j) { j["results"][1]["samples"] = std::vector<double>(65, 118.5); },
       ".samples has 65 values, want 1 to 64"},
      {"negative sample", [](json& j) { j["results"][1]["samples"][0] = -1; },
       ".samples holds a value that is negative"},
      {"threads 0", [](json& j) { j["results"][1]["threads"] = 0; },
       "(cpu.single.flate/v1).threads 0 is outside 1 to 1"},
      {"threads above machine", [](json& j) { j["results"][0]["threads"] = 17; },
       "(cpu.multi.flate/v1).threads 17 is outside 1 to 16"},
      {"duration", [](json& j) { j["results"][1]["duration_ms"] = 0; }, ".duration_ms is below 1"},
      {"device on cpu", [](json& j) { j["results"][1]["device"] = 0; }, ".device is set for a test without a device"},
      {"gpu without device", [](json& j) { j["results"][9].erase("device"); },
       ".device does not name an entry of machine.gpus"},
      {"disk out of range", [](json& j) { j["results"][6]["device"] = 5; },
       ".device does not name an entry of machine.disks"},
      {"repeat", [](json& j) { j["results"].push_back(j["results"][1]); },
       "results[10] (cpu.single.flate/v1) repeats an earlier result"},
      {"started", [](json& j) { j.erase("started_at"); }, "started_at is missing"},
      {"future", [](json& j) { j["started_at"] = "2999-01-01T00:00:00Z"; }, "started_at lies in the future"},
      {"country", [](json& j) { j["country"] = "de"; }, "country is neither empty nor \"off\""},
      {"nine warnings", [](json& j) { j["results"][1]["warnings"] = std::vector<std::string>(9, "busy"); },
       "(cpu.single.flate/v1).warnings has 9 texts, at most 8 are allowed"},
      {"long warning", [](json& j) { j["results"][1]["warnings"] = {"ok", std::string(201, 'w')}; },
       "(cpu.single.flate/v1).warnings[1] is longer than 200 bytes"},
      {"warning with a newline", [](json& j) { j["results"][1]["warnings"] = {"line\nbreak"}; },
       "(cpu.single.flate/v1).warnings[0] holds a control character"},
      {"warning with a C1 control", [](json& j) { j["results"][1]["warnings"] = {"csi \u009b2J"}; },
       "(cpu.single.flate/v1).warnings[0] holds a control character"},
  };
  for (const auto& c : cases) {
    auto j = json::parse(fixture("run-desktop.json"));
    c.spoil(j);
    auto v = check(j);
    // Exactly one: a fault must not bring follow-up complaints. With the samples emptied there is
    // no median left to match the value, yet the count of samples is the sole problem expected.
    // ASSERT, because the next line reads problems[0].
    ASSERT_EQ(v.problems.size(), 1u) << c.name << (v.problems.empty() ? "" : ": " + v.problems[0]);
    EXPECT_NE(v.problems[0].find(c.want), std::string::npos) << c.name << ": " << v.problems[0];
  }
}

TEST(Validate, WarningsWithinTheLimitsPass) {
  auto j = json::parse(fixture("run-desktop.json"));
  // The largest allowed: 8 texts of 200 bytes, next to the 9 texts and 201 bytes refused above.
  j["results"][1]["warnings"] = std::vector<std::string>(8, std::string(200, 'w'));
  // In UTF-8 the middle dot is C2 B7 and the C1 control refused above is C2 9B, so the check for
  // control characters cannot go by the first byte.
  j["results"][2]["warnings"] = {
      "other programs used 54% of the processor time during this test, so its figure may "
      "be low · naïve"};
  auto v = check(j);
  EXPECT_TRUE(v.problems.empty()) << v.problems.front();
  EXPECT_TRUE(v.flags.empty());
}

TEST(Validate, EveryProblemIsListed) {
  auto j = json::parse(fixture("run-desktop.json"));
  j["schema"] = "x";
  j["results"][0]["unit"] = "x";
  j["results"][2]["threads"] = 0;
  j["country"] = "x";
  // Four faults in four places, and none may stop the search for the others.
  EXPECT_EQ(check(j).problems.size(), 4u);
}

TEST(Validate, ImplausibleButRealIsKeptAndFlagged) {
  struct Case {
    std::function<void(json&)> spoil;
    const char* want;
  } cases[] = {
      // A busy virtual machine measures a latency above the catalogue's range.
      {[](json& j) {
         // 2071 is the middle of the three samples; a value that did not match its median would be
         // a problem and not a flag.
         j["results"][5]["samples"] = {2001, 2071, 2100};
         j["results"][5]["value"] = 2071;
       },
       "(mem.latency/v1): value 2071 is outside the plausible range 1 to 2000"},
      {[](json& j) {
         // A single sample is its own median, so the huge but finite value breaks the range and
         // nothing else.
         j["results"][1]["value"] = 1e300;
         j["results"][1]["samples"] = {1e300};
       },
       "(cpu.single.flate/v1): value 1e+300 is outside the plausible range 0.5 to 2000"},
  };
  for (const auto& c : cases) {
    auto j = json::parse(fixture("run-desktop.json"));
    c.spoil(j);
    auto v = check(j);
    EXPECT_TRUE(v.problems.empty()) << v.problems.front();
    ASSERT_EQ(v.flags.size(), 1u) << c.want;
    EXPECT_NE(v.flags[0].find(c.want), std::string::npos) << v.flags[0];
  }
}

// Samples spread more than tenfold leave that one result out; the run is not flagged.
TEST(Validate, ANoisyResultIsNamedAndTheRunKept) {
  struct Case {
    // The ratio of highest to lowest decides: 14100 / 1000 is 14.1 and gets a reason, 14100 / 1410
    // is exactly 10 and does not. A lowest sample of 0 has no ratio.
    std::vector<double> samples;
    double value;
    const char* want;  // the reason, or "" when the result is compared
  } cases[] = {
      {{1000, 14020, 14100}, 14020, "its samples spread more than tenfold (1000 to 14100)"},
      {{1410, 14020, 14100}, 14020, ""},  // exactly tenfold
      {{0, 14020, 14100}, 14020, ""},     // a zero sample gives no ratio
      {{14020}, 14020, ""},
  };
  for (const auto& c : cases) {
    auto j = json::parse(fixture("run-desktop.json"));
    j["results"][8]["samples"] = c.samples;
    j["results"][8]["value"] = c.value;
    auto v = check(j);
    EXPECT_TRUE(v.problems.empty()) << v.problems.front();
    EXPECT_TRUE(v.flags.empty()) << v.flags.front();
    // check() returns the verdict without the run, so the text is decoded a second time to hand
    // noisyReason() the result itself.
    result::Run run;
    ASSERT_TRUE(result::decodeJSON(j.dump(), run));
    auto why = noisyReason((*run.Results)[8]);
    EXPECT_EQ(why.value_or(""), c.want);
  }
}

// What the record decoder would take silently: a key given twice keeps the last, and a
// NUL reaches the database, where PostgreSQL cuts the text off.
TEST(Validate, DuplicateKeysAndNulCharactersAreNamed) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"schema":"a","schema":"b"})", {"schema appears more than once"}},
      {R"({"machine":{"cpu":{"model":"Intel\u0000 Fake"}}})", {"machine.cpu.model holds a NUL character"}},
      {R"({"machine":{"disks":[{"id":0},{"id":1,"model":"\u0000","id":1}]}})",
       {"machine.disks[1].model holds a NUL character", "machine.disks[1].id appears more than once"}},
      {R"({"results":[{"samples":[1,2]},{"proof":"x\u0000"}]})", {"results[1].proof holds a NUL character"}},
      {R"({"flags":["ok","bad\u0000"]})", {"flags[1] holds a NUL character"}},
      {R"({"a\u0000b":1})",
       {"a\xEF\xBF\xBD"
        "b has a NUL character in its name"}},
      {R"(["\u0000"])", {"[0] holds a NUL character"}},
      // The same key in different objects, and texts that only look alike, are fine.
      {R"({"a":{"id":1},"b":{"id":1},"c":[{"id":1},{"id":2}],"d":"\\u0000"})", {}},
      // Not JSON: left to the decoder, which names the fault.
      {R"({"a":1,"a":)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckJSONText(c.body), c.want) << c.body;
  EXPECT_TRUE(CheckJSONText(fixture("run-desktop.json")).empty());
}

TEST(Json, NestingIsMeasuredOutsideStrings) {
  EXPECT_EQ(nestingDepth("{}", 16), 1);
  // Object, array, object make 3; the brackets inside the string do not count.
  EXPECT_EQ(nestingDepth(R"({"a":[{"b":"[[[[{{{"}]})", 16), 3);
  // The escaped quote does not end the string, so the brackets after it are still text.
  EXPECT_EQ(nestingDepth(R"({"a":"\"[[["})", 16), 1);
  EXPECT_EQ(nestingDepth(std::string(100000, '['), 16), 17);  // stops counting past the limit
}

}  // namespace
}  // namespace pelmora::server
