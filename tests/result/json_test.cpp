/*
 * Fixes the exact JSON text of run records and how that text is read back: number forms, escapes,
 * omitted fields, key order and UTC times. Encoding returns a result that fails on numbers JSON
 * cannot hold; decoding fills an object the caller provides and reports bad input through its
 * result. Several tests decode a text and encode it again, because stored records must survive
 * that unchanged.
 */
#include "result/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmora::result;
using namespace std::chrono;

namespace {
// A failed encoding is recorded as a test failure and yields an empty string, so the caller's
// comparison goes on without an exception.
std::string compact(const auto& v) {
  auto r = encodeJSON(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}
}  // namespace

// Plain digits are used from 0.000001 up to just below 1e21, and an exponent outside that range:
// 1e20 is written with all its zeros, 1e21 as "1e+21". For 2^55 = 36028797018963968 the shortest
// digits that identify the double are 3602879701896397, and one zero fills the last place.
TEST(JSON, FloatsTakeTheShortestRoundTripForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1234.5, "1234.5"},
      {100.0, "100"},
      {0.0000001, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0, "0"},
      {123456789.125, "123456789.125"},
      {1.5e-10, "1.5e-10"},
      // Large integral values have more binary digits than their shortest form: the
      // shortest digits are written and the rest filled with zeros.
      {1.2345678901234568e20, "123456789012345680000"},
      {-1.2345678901234568e20, "-123456789012345680000"},
      {1.2345678901234566e17, "123456789012345660"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e17, "100000000000000000"},
      {3.0000000000000005e18, "3000000000000000500"},
      {36028797018963968.0, "36028797018963970"},  // 2^55
      {123456789012345.67, "123456789012345.67"},
      {0.0000012345678901234567, "0.0000012345678901234567"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Result r;
    r.Value = c.v;
    auto text = compact(r);
    // The key and the trailing comma are part of the search; without the comma, "100" would also
    // be found in "100000".
    EXPECT_NE(text.find(std::string("\"value\":") + c.want + ","), std::string::npos) << c.v << " -> " << text;
  }
}

TEST(JSON, NonFiniteFloatFailsTheWholeEncoding) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    pelmora::result::Run run;
    Result r;
    // The bad number follows a good one inside a nested list, so encoding has to give up after it
    // has already started on the record.
    r.Samples = std::vector<double>{1, bad};
    run.Results = std::vector<Result>{r};
    EXPECT_FALSE(encodeJSON(run).has_value());
    EXPECT_FALSE(encodeJSONIndent(run).has_value());
  }
  DiskInfo d;
  d.Link = Link{.SATAGbps = std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(encodeJSON(d).has_value());
}

TEST(JSON, StringsEscapeHtmlSeparatorsAndInvalidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Crucial & <Micron>", R"("Crucial \u0026 \u003cMicron\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {std::string("x\xff") + "y", R"("x\ufffdy")"},
      {std::string("\xe2\x82", 2), R"("\ufffd\ufffd")"},
      {"tab\tnl\n\x01\"\\", R"("tab\tnl\n\u0001\"\\")"},
      {"Kingston · 1 TB ×4", "\"Kingston · 1 TB ×4\""},
  };
  for (const auto& c : cases) {
    CPU cpu;
    cpu.Model = c.in;
    EXPECT_EQ(compact(cpu), "{\"model\":" + c.want + ",\"cores\":0,\"threads\":0}");
  }
}

TEST(JSON, OmissionRulesAndPresentZeroReferences) {
  Disk empty;
  EXPECT_EQ(compact(empty), "{}");
  Disk zero;
  // Setting an optional field to 0 or false makes it present, so it is written; an unset one
  // leaves no key. This keeps "0 percent free" apart from "not known".
  zero.FreePct = 0;
  zero.Encrypted = false;
  EXPECT_EQ(compact(zero), R"({"free_pct":0,"encrypted":false})");

  DiskInfo d;
  d.ID = 0;
  // A link that is present but empty is written as {}, unlike a missing link.
  d.Link = Link{};
  EXPECT_EQ(compact(d), R"({"id":0,"link":{}})");

  Result cpu;
  cpu.Test = "cpu.single.sha256/v1";
  cpu.Unit = "MiB/s";
  EXPECT_EQ(compact(cpu),
            R"({"test":"cpu.single.sha256/v1","value":0,"unit":"MiB/s","samples":null,"threads":0,"duration_ms":0})");
  // An empty list differs from no list: samples changes from null to [].
  cpu.Samples.emplace();
  cpu.Device = 0;
  EXPECT_EQ(
      compact(cpu),
      R"({"device":0,"test":"cpu.single.sha256/v1","value":0,"unit":"MiB/s","samples":[],"threads":0,"duration_ms":0})");
  // Warnings follow duration_ms; without them the record is what it was before they existed.
  cpu.Warnings = {"other programs used 54% of the processor time during this test, so its figure may be low"};
  std::string warned = compact(cpu);
  EXPECT_NE(warned.find(R"("duration_ms":0,"warnings":["other programs used 54% of the processor time)"),
            std::string::npos)
      << warned;
  Result back;
  ASSERT_TRUE(decodeJSON(warned, back));
  EXPECT_EQ(back.Warnings, cpu.Warnings);
}

TEST(JSON, RunRecordKeysInDeclarationOrderAndTimeInUTC) {
  pelmora::result::Run run;
  run.Schema = kSchema;
  // The empty fourth field leaves no key in the client object below, whereas empty fields of the
  // cpu object are written.
  run.Client = {"0.30.1", "linux", "amd64", ""};
  // 14:05:09.999 becomes 14:05:09: the start time is cut to the whole second.
  auto t = sys_days{2025y / March / 1} + 14h + 5min + 9s + 999ms;
  run.StartedAt = floor<seconds>(t);
  run.DurationMS = 1500;
  EXPECT_EQ(compact(run), R"({"schema":"pelmora.run/v1","client":{"version":"0.30.1","os":"linux","arch":"amd64"},)"
                          R"("machine":{"cpu":{"model":"","cores":0,"threads":0},"memory_bytes":0,"disk":{}},)"
                          R"("results":null,"started_at":"2025-03-01T14:05:09Z","duration_ms":1500})");
  run.Country = "off";
  EXPECT_NE(compact(run).find(R"("duration_ms":1500,"country":"off"})"), std::string::npos);
}

// Every time the text form can hold (years 0000 to 9999) reads back and is written
// again unchanged, far outside the range of the system clock's nanosecond count too.
TEST(JSON, StartTimesOfEveryFourDigitYearRoundTrip) {
  // The years 1677 and 2262 stand for the two ends of a signed 64-bit nanosecond count from 1970;
  // both times lie a fraction of a second outside it. A conversion through nanoseconds would
  // overflow for them.
  for (const char* t : {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
                        "8061-03-01T14:05:09Z", "9999-12-31T23:59:59Z"}) {
    std::string text = std::string(R"({"started_at":")") + t + "\"}";
    pelmora::result::Run run;
    ASSERT_TRUE(decodeJSON(text, run)) << t;
    EXPECT_NE(compact(run).find(std::string(R"("started_at":")") + t + "\""), std::string::npos) << t;
  }
  // A sign is no part of the form.
  pelmora::result::Run run;
  // "-999" is four characters wide like a proper year, so checking the width alone would let it
  // through.
  EXPECT_FALSE(decodeJSON(R"({"started_at":"-999-01-01T00:00:00Z"})", run));
  EXPECT_FALSE(decodeJSON(R"({"started_at":"+999-01-01T00:00:00Z"})", run));
}

TEST(JSON, IndentedForm) {
  pelmora::result::Run run;
  run.Schema = kSchema;
  // Makes the list present but empty; results starts out unset and could not be appended to.
  run.Results.emplace();
  Result r;
  r.Test = "mem.copy/v1";
  r.Samples = std::vector<double>{1.5, 2};
  run.Results->push_back(r);
  run.Machine.GPUs.push_back(GPUInfo{.ID = 0, .Model = "X"});
  auto text = encodeJSONIndent(run);
  ASSERT_TRUE(text);
  // Indented text ends with a newline, which the compact form lacks, and an empty object stays on
  // one line as {}.
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema\": \"pelmora.run/v1\",\n"
            "  \"client\": {\n    \"version\": \"\",\n    \"os\": \"\",\n    \"arch\": \"\"\n  },\n"
            "  \"machine\": {\n"
            "    \"cpu\": {\n      \"model\": \"\",\n      \"cores\": 0,\n      \"threads\": 0\n    },\n"
            "    \"memory_bytes\": 0,\n"
            "    \"disk\": {},\n"
            "    \"gpus\": [\n      {\n        \"id\": 0,\n        \"model\": \"X\"\n      }\n    ]\n"
            "  },\n"
            "  \"results\": [\n"
            "    {\n      \"test\": \"mem.copy/v1\",\n      \"value\": 0,\n      \"unit\": \"\",\n"
            "      \"samples\": [\n        1.5,\n        2\n      ],\n"
            "      \"threads\": 0,\n      \"duration_ms\": 0\n    }\n"
            "  ],\n"
            "  \"started_at\": \"1970-01-01T00:00:00Z\",\n"
            "  \"duration_ms\": 0\n"
            "}\n");
}

TEST(JSON, DecoderMatchesExactlyThenIgnoringCase) {
  GPUInfo g;
  // ID and TESTED have no exact match and are accepted by ignoring case, while "model" decides
  // over "Model". Unknown keys are skipped together with their values, and null leaves the link
  // unset.
  auto st =
      decodeJSON(R"({"ID":3,"Model":"upper","model":"exact","unknown":[1,2],"link":null,"TESTED":true,"api":null})", g);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(g.ID, 3);
  EXPECT_EQ(g.Model, "exact");
  EXPECT_TRUE(g.Tested);
  EXPECT_FALSE(g.Link.has_value());

  Result r;
  ASSERT_TRUE(decodeJSON(R"({"device":0,"samples":[1,2.5],"value":7})", r));
  ASSERT_TRUE(r.Device.has_value());
  EXPECT_EQ(*r.Device, 0);
  EXPECT_EQ(r.Samples, (std::vector<double>{1, 2.5}));
  Result n;
  ASSERT_TRUE(decodeJSON(R"({"samples":null})", n));
  // A null list stays unset, so it is written as null again and not as [].
  EXPECT_FALSE(n.Samples.has_value());
}

TEST(JSON, DecoderRejectsMalformedInputWithoutCrashing) {
  // The faults range from cut-off text to values of the wrong kind: a quoted number, a fraction
  // for an integer, an id too large for 32 bits, an array in place of an object.
  const char* bad[] = {"",
                       "{",
                       "nul",
                       R"({"id":"x"})",
                       R"({"id":1.5})",
                       R"({"id":99999999999})",
                       "[1,2]",
                       R"({"link":{"gen":"4"}})",
                       R"({"memory_bytes":-1})",
                       "\xff"};
  for (const char* b : bad) {
    GPUInfo g;
    EXPECT_FALSE(decodeJSON(b, g).has_value()) << b;
  }
}

TEST(JSON, RoundTripOfAFullRecord) {
  pelmora::result::Run run;
  run.Schema = kSchema;
  run.StartedAt = floor<seconds>(sys_days{2026y / December / 15} + 8h);
  run.Machine.Disks.push_back(DiskInfo{
      .PowerOnHours = 12, .ID = 0, .Model = "Samsung SSD 980 1TB", .Link = Link{.Gen = 3, .Lanes = 4}, .Boot = true});
  run.Machine.Memory = Memory{.Type = "DDR5", .Modules = {Module{.SizeBytes = 17179869184ULL}}};
  run.Results = std::vector<Result>{Result{.Device = 0, .Test = "disk.seqread/v1", .Value = 3512.5}};
  auto text = encodeJSON(run);
  ASSERT_TRUE(text);
  pelmora::result::Run back;
  ASSERT_TRUE(decodeJSON(*text, back));
  // Comparing the two texts checks all written fields at once, nested disks, memory modules and
  // results included.
  EXPECT_EQ(encodeJSON(back).value(), *text);
}

TEST(JSON, NegativeZeroReadsBackAsNegativeZero) {
  Result r{.Value = -0.0, .Samples = std::vector<double>{-0.0, 0.0, -1.5}};
  auto text = compact(r);
  Result back;
  ASSERT_TRUE(decodeJSON(text, back)) << text;
  // The sign bit is tested because -0.0 == 0.0 is true, so an ordinary comparison would not notice
  // a lost sign.
  EXPECT_TRUE(std::signbit(back.Value));
  // Has to stop the test on failure, as the lines below index into the list.
  ASSERT_TRUE(back.Samples && back.Samples->size() == 3u);
  EXPECT_TRUE(std::signbit((*back.Samples)[0]));
  EXPECT_FALSE(std::signbit((*back.Samples)[1]));
  EXPECT_EQ(compact(back), text);
  // An integer field still reads -0 as 0, and text that looks like -0 is left alone.
  GPUInfo g;
  // The escaped quote inside the model is followed by "-0,", so code that took \" for the end of
  // the string would treat that text as a number.
  ASSERT_TRUE(decodeJSON(R"({"id":-0,"model":"a -0 \" -0,"})", g));
  EXPECT_EQ(g.ID, 0);
  EXPECT_EQ(g.Model, R"(a -0 " -0,)");
}
