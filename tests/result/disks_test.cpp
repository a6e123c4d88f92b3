/*
 * Checks how raw drive model strings turn into readable names and attributes. Rule text is parsed
 * into expressions, each with a name template and a map of attributes; the first tests use small
 * rule sets written inline, the later ones the embedded rule file through diskRules and DiskName.
 * The remaining tests cover models split by a stray space, names made up for USB drives that
 * report nothing useful, and the patterns that tell SSDs from hard drives. Rule counts are fixed
 * here, so adding or removing an embedded rule means changing them too.
 */
#include "result/disks.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "result/names.hpp"

namespace pelmora::result {
namespace {

// ---- Rule file format ----

TEST(ParseDiskRules, NameAndAttributes) {
  // An attribute without "=" such as oem gets the value "yes", spaces around "=" are dropped, and
  // "=5" disappears because its key is empty.
  auto rules = parseDiskRules("# comment\n\n  ^x (\\d+) => Name ${1} GB ; oem ; rpm = 7200 ; =5  \n").value();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Name ${1} GB");
  EXPECT_EQ(rules[0].attrs, (std::map<std::string, std::string>{{"oem", "yes"}, {"rpm", "7200"}}));
  // The parser puts (?i) in front of the trimmed expression, so the stored pattern differs from
  // the text in the rule line.
  EXPECT_EQ(rules[0].re->pattern(), "(?i)^x (\\d+)");
}

TEST(ParseDiskRules, AttributeDetails) {
  // Keys are lower-cased but values keep their case (TWIN becomes twin). The first of two equal
  // keys wins, so smr stays "yes". "launched=" is kept with an empty value, "inner=ssd=x" splits
  // at the first "=" only, and empty parts between semicolons are skipped. The second rule ends in
  // CRLF, and the carriage return must not end up in its name.
  auto rules = parseDiskRules(
                   "a => ; TWIN = Samsung 970 EVO Plus ; smr=yes ; smr=no ; launched=\n"
                   "b=>B\r\n"
                   "c => C ; inner=ssd=x ; ;\n")
                   .value();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].name, "");
  EXPECT_EQ(rules[0].attrs,
            (std::map<std::string, std::string>{{"twin", "Samsung 970 EVO Plus"}, {"smr", "yes"}, {"launched", ""}}));
  EXPECT_EQ(rules[1].name, "B");
  EXPECT_TRUE(rules[1].attrs.empty());
  EXPECT_EQ(rules[2].attrs, (std::map<std::string, std::string>{{"inner", "ssd=x"}}));
}

TEST(ParseDiskRules, CommentsAndBlankLines) {
  auto rules = parseDiskRules("  # note\n\t\n# --- Section\nfoo => Foo\n").value();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Foo");
  // The expression is searched for anywhere in the model; a rule that should match only at the
  // start needs its own ^.
  EXPECT_TRUE(RE2::PartialMatch("a FOO b", *rules[0].re)) << "expressions are case-insensitive";
}

TEST(ParseDiskRulesError, MissingArrowNamesTheLine) {
  std::string text;
  for (int i = 1; i <= 11; ++i) text += i % 2 ? "# comment\n" : format("x%d => X\n", i);
  text += "foo bar\n";
  auto rules = parseDiskRules(text);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().text(), "disks.txt:12: missing =>");
}

TEST(ParseDiskRulesError, BadExpressionNamesTheLine) {
  auto rules = parseDiskRules("ok => Ok\n(unclosed => X\n");
  ASSERT_FALSE(rules);
  // Only the prefix is compared; the wording after it describes the fault in the expression and is
  // left open.
  EXPECT_TRUE(rules.error().text().starts_with("disks.txt:2: bad expression: ")) << rules.error().text();
}

// ---- Name expansion ----

TEST(DiskNameWith, TemplateExpansion) {
  // A reference without braces takes the longest run of name characters: "$1-" ends at the hyphen
  // and means group 1, but "$1GB" asks for a group called 1GB. Braces are therefore needed when
  // letters follow a number. For "a7" group 2 is absent, so "A ${1}-$1-$$-${2}-$2." becomes "A
  // 7-7-$--.", with "$$" giving one dollar sign.
  auto rules = parseDiskRules(
                   "^a(\\d)(\\d)? => A ${1}-$1-$$-${2}-$2.\n"
                   "^b(\\d) => B $1GB\n"
                   "^c(?P<cap>\\d+) => C ${cap}GB $cap\n"
                   "^d(\\d) => D $ ${ $} ${1\n"
                   "^e => E ${9} $0\n"
                   "^f(\\d) =>   F    ${1}   x  \n")
                   .value();
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a7", "A 7-7-$--."},     // an absent group expands to nothing
      {"a78", "A 7-7-$-8-8."},  //
      {"b5", "B"},              // "$1GB" names group "1GB", which does not exist
      {"c512", "C 512GB 512"},  // named groups
      {"d3", "D $ ${ $} ${1"},  // malformed references stay text
      {"eX", "E e"},            // group 0 is the whole match, unknown groups are empty
      {"f9", "F 9 x"},          // white space collapses
      {"zzz", "zzz"},
      {"a_7", "a_7"},
  };
  // A model that no rule matches comes back as it was given: "a_7" keeps its underscore, since the
  // change to spaces serves matching only.
  for (const auto& c : cases) EXPECT_EQ(diskNameWith(rules, c.in), c.want) << c.in;
}

TEST(DiskNameWith, UnderscoresReadAsSpacesAndFirstNamedRuleWins) {
  // All three rules match "Some_Disk_1". The first has no name and is passed over, then the second
  // wins because it stands before the general one. With the last two swapped the result would be
  // "General", so specific rules have to come first in a rule file.
  auto rules = parseDiskRules(
                   "^some disk => ; oem\n"
                   "^some disk 1 => Specific\n"
                   "^some disk => General\n")
                   .value();
  EXPECT_EQ(diskNameWith(rules, "Some_Disk_1"), "Specific");
  EXPECT_EQ(diskNameWith(rules, "SOME_DISK_2"), "General");
  EXPECT_EQ(diskNameWith(rules, "Other_Disk"), "Other_Disk");
}

// ---- The embedded rule file ----

TEST(EmbeddedRules, CountsAndSections) {
  // Stops the test if the embedded file failed to parse, since the next line dereferences the
  // result.
  ASSERT_TRUE(diskRules());
  const auto& rules = *diskRules();
  std::size_t named = 0;
  for (const auto& r : rules) named += !r.name.empty();
  EXPECT_EQ(rules.size(), 141u);
  // With 141 rules in total, this leaves 50 that carry attributes only.
  EXPECT_EQ(named, 91u);

  // Walk the text: four sections, named rules only in the first two, attribute-only
  // rules only in the last two, and every rule line compiles.
  const std::vector<std::string> sections = {
      "# --- OEM NVMe: part number -> commercial name",
      "# --- Retail part numbers",
      "# --- Attributes: factory disks and twins",
      "# --- Attributes: hard drives (confirmed rotation and recording)",
  };
  std::vector<std::string> seen;
  std::vector<int> perSection(4, 0);
  int lineNo = 0;
  int total = 0;
  // The raw text is walked instead of the parsed rules because section headers are comments, which
  // the parser drops.
  for (const std::string& raw : split(embeddedDiskRules(), '\n')) {
    ++lineNo;
    std::string line = trim(raw);
    if (startsWith(line, "# --- ")) {
      seen.push_back(line);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // Must stop the test here: with no header seen, seen.size() - 1 below would wrap around to a
    // huge unsigned index.
    ASSERT_FALSE(seen.empty()) << "rule before the first section, line " << lineNo;
    auto arrow = line.find("=>");
    ASSERT_NE(arrow, std::string::npos) << "line " << lineNo;
    // Built the same way as in the parser, with (?i) before the trimmed expression, so a rule that
    // compiles here compiles there.
    RE2 re("(?i)" + trim(line.substr(0, arrow)));
    EXPECT_TRUE(re.ok()) << "line " << lineNo << ": " << re.error();
    // The name is what stands between the arrow and the first semicolon: "=> KIOXIA XG6 1TB ;
    // launched=2018" gives "KIOXIA XG6 1TB", and "=> ; oem" gives an empty name.
    std::string name = trim(split(line.substr(arrow + 2), ';')[0]);
    std::size_t section = seen.size() - 1;
    if (section < 2) {
      EXPECT_FALSE(name.empty()) << "attribute-only rule in a naming section, line " << lineNo;
    } else {
      EXPECT_TRUE(name.empty()) << "named rule in an attribute section, line " << lineNo;
    }
    // An unexpected fifth section would index past the four counters; it is skipped here and
    // reported by the comparison of headers after the loop.
    if (section < perSection.size()) ++perSection[section];
    ++total;
  }
  EXPECT_EQ(seen, sections);
  EXPECT_EQ(total, 141);
  for (std::size_t i = 0; i < perSection.size(); ++i) EXPECT_GT(perSection[i], 0) << sections[i];
}

TEST(EmbeddedRules, HoldTheDocumentedExamples) {
  std::set<std::string> lines;
  // Whole trimmed lines are compared, so changing even the spacing inside one of the rules below
  // fails the test.
  for (const std::string& raw : split(embeddedDiskRules(), '\n')) lines.insert(trim(raw));
  const char* examples[] = {
      R"(\bkxg60znv1t02\b => KIOXIA XG6 1TB ; launched=2018)",
      R"(^(?:crucial )?ct(\d{3})mx500ssd\d\b => Crucial MX500 ${1}GB)",
      R"(^samsung pm981a\b => ; twin=Samsung 970 EVO Plus)",
      R"(\bst1000lm035\b => ; rpm=5400 ; smr=yes)",
      R"(^(?:wdc )?pc (sn\d{3}) .*\b512g\b => WD PC ${1} 512GB)",
      R"(^micron (\d{4}) mtfd[a-z]{3}(128|256|512)t => Micron ${1} ${2}GB)",
      R"(^(?:wdc )?wds100t2b0a\b => WD Blue 3D 1TB)",
      R"(^kingston sh103s3(\d{3})g\b => Kingston HyperX 3K ${1}GB)",
      R"(^kioxia (?:xg6|bg4|bg5)\b => ; oem)",
  };
  for (const char* e : examples) EXPECT_TRUE(lines.count(e)) << e;
}

TEST(EmbeddedRules, AttributesUseKnownKeysAndValues) {
  ASSERT_TRUE(diskRules());
  for (const auto& r : *diskRules()) {
    for (const auto& [k, v] : r.attrs) {
      if (k == "oem") {
        EXPECT_EQ(v, "yes");
      } else if (k == "rpm") {
        EXPECT_TRUE(v == "5400" || v == "7200") << r.re->pattern();
      } else if (k == "smr") {
        EXPECT_TRUE(v == "yes" || v == "no") << r.re->pattern();
      } else if (k == "inner") {
        EXPECT_TRUE(v == "ssd" || v == "hdd") << r.re->pattern();
      } else if (k == "launched") {
        // The parser accepts "launched=" with an empty value, but the embedded file must give a
        // year from 2000 to 2099.
        EXPECT_TRUE(RE2::FullMatch(v, R"(20\d\d)")) << r.re->pattern();
      } else {
        // Any key not handled above lands here and fails, so a misspelled key in the rule file is
        // caught. A new kind of attribute needs its own branch.
        EXPECT_EQ(k, "twin") << r.re->pattern();
        EXPECT_FALSE(v.empty());
      }
    }
  }
}

TEST(DiskName, EmbeddedRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The expected names show the unit rules: 1000, 1024 and 1T02 all read as 1TB, while 1050 stays
  // "1050GB". Near twins must stay apart, as one letter separates CT500P5SSD8 (P5) from
  // CT1000P5PSSD8 (P5 Plus). A model without a naming rule is returned untouched, underscores
  // included.
  const Case cases[] = {
      {"CT500MX500SSD1", "Crucial MX500 500GB"},
      {"ct1000mx500ssd1", "Crucial MX500 1TB"},
      {"Crucial_CT2000MX500SSD1", "Crucial MX500 2TB"},
      {"CT250MX500SSD4", "Crucial MX500 250GB"},
      {"CT1050MX300SSD1", "Crucial MX300 1050GB"},
      {"CT480BX500SSD1", "Crucial BX500 480GB"},
      {"CT1000P5PSSD8", "Crucial P5 Plus 1TB"},
      {"CT500P5SSD8", "Crucial P5 500GB"},
      {"Some_Unknown_Disk", "Some_Unknown_Disk"},
      {"KXG60ZNV1T02 NVMe TOSHIBA 1024GB", "KIOXIA XG6 1TB"},
      {"KXG60ZNV512G NVMe TOSHIBA 512GB", "KIOXIA XG6 512GB"},
      {"KBG30ZMS256G NVMe TOSHIBA 256GB", "Toshiba BG3 256GB"},
      {"KBG40ZNS1T02 NVMe KIOXIA 1024GB", "KIOXIA BG4 1TB"},
      {"SAMSUNG MZVLB512HAJQ-000L7", "Samsung PM981 512GB"},
      {"SAMSUNG MZVLB1T0HBLR-000L7", "Samsung PM981a 1TB"},
      {"SAMSUNG MZVL2512HCJQ-00B00", "Samsung PM9A1 512GB"},
      {"PM981 NVMe Samsung 1024GB", "Samsung PM981 1TB"},
      {"SM961 NVMe SAMSUNG 1024GB", "Samsung SM961 1TB"},
      {"WDC PC SN730 SDBQNTY-512G-1001", "WD PC SN730 512GB"},
      {"WDC PC SN810 SDCQNRY-1T00-1001", "WD PC SN810 1TB"},
      {"WDC PC SN520 SDAPNUW-256G-1006", "WD PC SN520 256GB"},
      {"WDC PC SN530", "WD PC SN530"},  // no capacity field: the general rule
      {"PC401 NVMe SK hynix 256GB", "SK hynix PC401 256GB"},
      {"Micron_1100_MTFDDAK256TBN", "Micron 1100 256GB"},
      {"Micron 2450 MTFDKCD1T0TFK", "Micron 2450 1TB"},
      {"WDC WDS100T2B0A-00SM50", "WD Blue 3D 1TB"},
      {"WDC WDS500G2B0A-00SM50", "WD Blue 3D 500GB"},
      {"WDS100T3X0C-00SJG0", "WD Black SN750 1TB"},
      {"INTEL SSDPEKNW010T8", "Intel 660p 1TB"},
      {"INTEL SSDPEKNW512G8", "Intel 660p 512GB"},
      {"KINGSTON SA400S37240G", "Kingston A400 240GB"},
      {"KINGSTON SH103S3240G", "Kingston HyperX 3K 240GB"},
      {"KINGSTON SA2000M81000G", "Kingston A2000 1TB"},
      {"KINGSTON SNVS500G", "Kingston NV1 500GB"},
      {"SanDisk SDSSDH3 1T00", "SanDisk Ultra 3D 1TB"},
      {"SanDisk SDSSDH3500G", "SanDisk Ultra 3D 500GB"},
      {"ADATA SX8200PNP", "ADATA XPG SX8200 Pro"},
      {"ST1000LM035-1RK172", "ST1000LM035-1RK172"},  // attribute-only rule: no name
      {"Samsung SSD 970 EVO Plus 1TB", "Samsung SSD 970 EVO Plus 1TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskName(c.in), c.want) << c.in;
}

TEST(JoinSplitATA, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A space is removed only if it is the ninth byte, more text follows, and a rule gives the
  // joined form a name. "CT1000MX 500SSD1" has eight characters before the space and joins to a
  // known Crucial model. "Unknown1 Model" has its space in the same place but stays as it is,
  // because the space may well belong to the name.
  const Case cases[] = {
      {"CT1000MX 500SSD1", "CT1000MX500SSD1"},
      {"ST1000LM 035-1RK172", "ST1000LM 035-1RK172"},  // its only rule has no name
      {"SHORT", "SHORT"},
      {"CT500MX5 ", "CT500MX5 "},  // nine bytes: too short to be split
      {"CT500MX5 00SSD1", "CT500MX500SSD1"},
      {"Unknown1 Model", "Unknown1 Model"},  // no rule knows the joined form
      {"CT500MX500SSD1", "CT500MX500SSD1"},  // no space at the ninth byte
  };
  for (const auto& c : cases) EXPECT_EQ(JoinSplitATA(c.in), c.want) << c.in;
}

TEST(GenericUSBName, Table) {
  struct Case {
    const char* model;
    const char* bridge;
    uint64_t bytes;
    const char* want;
    bool made;
  };
  // A name is made only when the model is empty or consists of generic words, and the bridge holds
  // a usable USB id. One telling word is enough to refuse: "USB DISK 3.0" is replaced, "USB DISK
  // PRO" is not. Sizes are decimal, so 1500000000000 bytes read as 1.5TB, and 0 bytes leaves the
  // size out. The id is lower-cased for both the vendor lookup and the text in brackets. When
  // nothing is made, the name is empty and the caller has to keep the model.
  const Case cases[] = {
      {"USB DISK 3.0", "0781:5581", 64000000000ULL, "SanDisk USB drive 64GB (0781:5581)", true},
      {"USB DISK 3.0", "ABCD:1234", 0, "Unbranded USB drive (abcd:1234)", true},
      {"Cruzer Blade", "0781:5567", 16000000000ULL, "", false},
      {"", "346d:5678", 0, "Unbranded USB drive (346d:5678)", true},
      {"", "346d:5678", 8000000000ULL, "Unbranded USB drive 8GB (346d:5678)", true},
      {"", "usb", 8000000000ULL, "", false},
      {"", "", 8000000000ULL, "", false},
      {"  Mass_Storage-Device  ", "090c:1000", 1500000000000ULL, "Silicon Motion USB drive 1.5TB (090c:1000)", true},
      {"Generic Flash Disk 8.07", "058f:6387", 0, "Alcor USB drive (058f:6387)", true},
      {"UDisk 2.0", "1234:5678", 0, "Unbranded USB drive (1234:5678)", true},
      {"USB DISK PRO", "0781:5581", 0, "", false},
      {"   ", "0781:5581", 0, "", false},  // white space only says nothing either, but is not empty
      {"Flash Drive", "0951:1666", 32000000000ULL, "Kingston USB drive 32GB (0951:1666)", true},
      {"STORAGE DEVICE", "0BDA:0109", 0, "Realtek USB drive (0bda:0109)", true},
      {"", "0bda", 0, "Realtek USB drive (0bda)", true},
  };
  for (const auto& c : cases) {
    auto [name, made] = GenericUSBName(c.model, c.bridge, c.bytes);
    EXPECT_EQ(name, c.want) << c.model << " / " << c.bridge;
    EXPECT_EQ(made, c.made) << c.model << " / " << c.bridge;
  }
}

TEST(USBVendors, TableHas25Entries) {
  const char* ids[] = {"0781", "0951", "13fe", "8564", "0930", "154b", "18a5", "125f", "090c",
                       "058f", "04e8", "1e3d", "346d", "1f75", "048d", "abcd", "0204", "05e3",
                       "0bda", "152d", "174c", "1058", "0bc2", "054c", "0ea0"};
  // The set drops repeats, so a size of 25 shows that no id is listed twice.
  std::set<std::string> distinct(std::begin(ids), std::end(ids));
  EXPECT_EQ(distinct.size(), 25u);
  for (const char* id : ids) EXPECT_FALSE(usbVendorName(id).empty()) << id;
  EXPECT_EQ(usbVendorName("0ea0"), "Ours Technology");
  EXPECT_EQ(usbVendorName("13fe"), "Kingston");
  // Callers have to lower-case the id first, as GenericUSBName does for "0BDA:0109".
  EXPECT_EQ(usbVendorName("0BDA"), "");  // the table is keyed in lower case
  EXPECT_EQ(usbVendorName("ffff"), "");
}

TEST(ModelPatterns, SSDAndHDD) {
  struct Case {
    const char* model;
    bool ssd;
    bool hdd;
  };
  // Both columns may be false, which means unknown and not the other kind: "SanDisk SDSSDH3500G"
  // matches neither pattern although DiskName knows it as an Ultra 3D. "SSDNOW" shows that the
  // letters SSD alone are not enough.
  const Case cases[] = {
      {"Samsung SSD 970 EVO Plus 1TB", true, false},
      {"CT500MX500SSD1", true, false},
      {"CT1000P1SSD8", true, false},
      {"KINGSTON SA400S37240G", true, false},
      {"SA400S37240G", true, false},
      {"WDS100T2B0A-00SM50", true, false},
      {"SanDisk SDSSDH3500G", false, false},
      {"SDSSDA240G", true, false},
      {"INTEL SSDSC2KW256G8", true, false},
      {"MZ-76E500", true, false},
      {"Portable SSD T5", true, false},
      {"ST1000LM035-1RK172", false, true},
      {"WDC WD10EZEX-08WN4A0", false, true},
      {"WD40EFAX-68JH4N1", false, true},
      {"TOSHIBA MQ04ABF100", false, true},
      {"MQ01ABD100", false, true},
      {"HGST HTS721010A9E630", false, true},
      {"HTS545050A7E680", false, true},
      {"SAMSUNG HM500JI", false, true},
      {"External HDD", false, true},
      {"USB DISK 3.0", false, false},
      {"Cruzer Blade", false, false},
      {"SSDNOW", false, false},
  };
  for (const auto& c : cases) {
    // Each pattern is checked on its own, so a change that makes a model match both shows up as
    // well.
    EXPECT_EQ(RE2::PartialMatch(c.model, ssdModelPattern()), c.ssd) << c.model;
    EXPECT_EQ(RE2::PartialMatch(c.model, hddModelPattern()), c.hdd) << c.model;
  }
}

}  // namespace
}  // namespace pelmora::result
