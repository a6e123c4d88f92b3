// Memory modules from firmware tables, udev records and SPD EEPROMs. Longer than most:
// each source has its own table of real module encodings.
#include "hw/memory.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/text.hpp"
#include "support.hpp"

namespace pelmora::hw {
namespace {

using result::Memory;
using result::Module;
using testing::DeviceSpec;
using testing::SMBIOSTable;
using testing::TempTree;

// The unsigned 64-bit base keeps products such as 16 * GiB out of int arithmetic: 16 * 2^30 is
// 17179869184, the same number the udev record below spells out as text.
constexpr uint64_t GiB = 1ULL << 30;

// --- text rules ------------------------------------------------------------------

TEST(MemType, Names) {
  // A recognised name comes back in upper case with its spaces removed, so "LPDDR 5" becomes
  // "LPDDR5" and "HBM2e" becomes "HBM2E". Words that name no generation, such as "DRAM" or
  // "Synchronous", must give an empty string, because finishMemory treats an empty type as unknown
  // and leaves it out when it compares modules.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"DDR5", "DDR5"},   {" ddr4 ", "DDR4"}, {"LPDDR 5", "LPDDR5"}, {"lpddr4x", "LPDDR4X"}, {"HBM2e", "HBM2E"},
      {"GDDR6", "GDDR6"}, {"Unknown", ""},    {"other", ""},         {"DRAM", ""},           {"", ""},
      {"RAM", ""},        {"SDRAM", ""},      {"Synchronous", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memType(c.in), c.want) << c.in;
}

TEST(MemForm, Rules) {
  // The locator can override the form: "DIMM" at "Onboard Memory" is soldered, and so is an empty
  // form whose locator says so. It does not work the other way round, since "Other" at "DIMM 0"
  // stays empty. The form must match as a whole, so "Chip" is known and "Chips" is not.
  struct Case {
    std::string form, locator, want;
  } cases[] = {
      {"SODIMM", "DIMM 0", "SODIMM"},
      {"SO-DIMM", "", "SODIMM"},
      {"DIMM", "DIMM_A1", "DIMM"},
      {"Row Of Chips", "Controller0-ChannelA", "soldered"},
      {"Chip", "", "soldered"},
      {"Chips", "", ""},
      {"DIMM", "Onboard Memory", "soldered"},
      {"", "ChannelA-DIMM0 (soldered)", "soldered"},
      {"Other", "DIMM 0", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memForm(c.form, c.locator), c.want) << c.form << "/" << c.locator;
}

TEST(MemPlaceholder, Rules) {
  // Case and blanks don't count, and a run made up only of zeros or only of F digits is a
  // placeholder whatever its length or spacing, as in "0000 0000" and "ff ff".
  for (auto v : {"", "  ", "Unknown", "NOT SPECIFIED", "Not Specified by OEM", "No Module Installed", "Empty",
                 "Undefined", "Module PartNumber", "Module PartNumber 00", "PartNum0", "Manufacturer0",
                 "0000000000000000", "0000 0000", "FFFFFFFF", "ff ff", "Default string", "To Be Filled By O.E.M."})
    EXPECT_TRUE(memPlaceholder(v)) << v;
  // Real values that look close to a placeholder. "00AD" starts with zeros but has other digits,
  // and "Bank 1, Hex 0xCE" has to survive because the udev parser uses it as a maker when the
  // plain name is a placeholder.
  for (auto v : {"Samsung", "M425R2GA3BB0-CQKOD", "0x00CE", "Bank 1, Hex 0xCE", "F4-3200C16-16GVK", "00AD", "Kingston"})
    EXPECT_FALSE(memPlaceholder(v)) << v;
}

// Fills in only what memChannels is tested on: the slot texts, the slot count and the overall
// form. A slotCount of 0 means the number of slots is not known.
Memory withSlots(const std::vector<std::string>& slots, int slotCount = 0, std::string form = "") {
  Memory m;
  m.Slots = slotCount;
  m.Form = std::move(form);
  for (const auto& s : slots) {
    Module mod;
    mod.Slot = s;
    m.Modules.push_back(mod);
  }
  return m;
}

TEST(MemChannels, Rules) {
  // Channel letters are taken from the slot text and distinct ones counted, so two controllers
  // that both say ChannelA give 1. If a slot has no letter, the result falls back to the counts:
  // with more than one module and every slot filled, 2 of 2 or 4 of 4, it is 2, while 2 of 4 gives
  // 0 for unknown. "ChannelA" with nothing after it yields no letter, yet "channel-b" with a
  // separator does. Letters past H are not channels, and soldered memory gives 0 even for a single
  // module.
  struct Case {
    std::string name;
    Memory mem;
    int want;
  } cases[] = {
      {"two channels by name", withSlots({"ChannelA-DIMM0", "ChannelB-DIMM0"}), 2},
      {"dimm letters", withSlots({"DIMM_A1", "DIMM_A2", "DIMM_B1", "DIMM_B2"}), 2},
      {"dimm letters with space", withSlots({"BANK 0 DIMM A1", "BANK 1 DIMM-B1"}), 2},
      {"unkeyed two of two", withSlots({"DIMM 0", "ChannelA-DIMM0"}, 2), 2},
      {"unkeyed four of four", withSlots({"DIMM 0", "DIMM 1", "DIMM 2", "DIMM 3"}, 4), 2},
      {"unkeyed two of four", withSlots({"DIMM 0", "DIMM 1"}, 4), 0},
      {"single module", withSlots({"DIMM 0"}), 1},
      {"single soldered", withSlots({"Onboard"}, 1, "soldered"), 0},
      {"soldered", withSlots({"ChannelA", "ChannelB"}, 2, "soldered"), 0},
      {"channel at the end has no key", withSlots({"ChannelA", "ChannelB"}, 4), 0},
      {"channel at the end falls back", withSlots({"ChannelA", "ChannelB"}, 2), 2},
      {"channel with separators", withSlots({"Channel _A", "channel-b"}), 2},
      {"same channel", withSlots({"Controller0-ChannelA-DIMM0", "Controller1-ChannelA-DIMM0"}), 1},
      {"letter past h", withSlots({"DIMM_I1", "DIMM_J1"}, 0), 0},
      {"at most the module count", withSlots({"P0 CHANNEL A", "P0 CHANNEL B"}, 8), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(memChannels(c.mem), c.want) << c.name;
}

// --- udev record -----------------------------------------------------------------

TEST(ParseUdevMemory, TwoSODIMMs) {
  // MEMORY_ARRAY_NUM_DEVICES supplies Slots, while the modules come from the numbered
  // MEMORY_DEVICE_ keys appended below.
  std::string rec =
      "I:10327\n"
      "E:MODALIAS=dmi:bvnLENOVO:bvrR2FET40W:svnLENOVO\n"
      "E:MEMORY_ARRAY_LOCATION=System Board Or Motherboard\n"
      "E:MEMORY_ARRAY_NUM_DEVICES=2\n";
  // Both devices get the same locator on purpose: modules are told apart by device number, so
  // equal slot texts must not merge them into one.
  for (int n : {0, 1}) {
    auto p = format("E:MEMORY_DEVICE_%d_", n);
    rec += p + "PRESENT=1\n" + p + "SIZE=17179869184\n" + p + "TYPE=DDR5\n" + p + "FORM_FACTOR=SODIMM\n" + p +
           "BANK_LOCATOR=BANK 0\n" + p + "LOCATOR=Controller0-ChannelA-DIMM0\n";
  }
  auto mem = parseUdevMemory(rec);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Slots, 2);
  ASSERT_EQ(mem->Modules.size(), 2u);
  for (const auto& m : mem->Modules) {
    // The slot is the bank locator, a space, then the device locator.
    EXPECT_EQ(m.Slot, "BANK 0 Controller0-ChannelA-DIMM0");
    EXPECT_EQ(m.Type, "DDR5");
    EXPECT_EQ(m.Form, "SODIMM");
    EXPECT_EQ(m.SizeBytes, 16 * GiB);
  }
}

TEST(ParseUdevMemory, DeviceRules) {
  // A device is listed only if its size parses as a whole positive number and it is not marked
  // PRESENT=0; a missing PRESENT key counts as present. Modules come out in numeric order, so
  // device 2 precedes device 10, which a sort by text would reverse. Device number 2147483646 is
  // accepted, while the 20-digit one doesn't parse and is dropped.
  struct Case {
    std::string name, lines;
    std::vector<std::string> wantSlots;
  } cases[] = {
      {"absent present flag is listed", "E:MEMORY_DEVICE_0_SIZE=1024\nE:MEMORY_DEVICE_0_LOCATOR=A\n", {"A"}},
      {"present 0 skipped",
       "E:MEMORY_DEVICE_0_PRESENT=0\nE:MEMORY_DEVICE_0_SIZE=1024\nE:MEMORY_DEVICE_0_LOCATOR=A\n",
       {}},
      {"size 0 skipped", "E:MEMORY_DEVICE_0_SIZE=0\nE:MEMORY_DEVICE_0_LOCATOR=A\n", {}},
      {"size not a number", "E:MEMORY_DEVICE_0_SIZE=16 GB\nE:MEMORY_DEVICE_0_LOCATOR=A\n", {}},
      {"negative size", "E:MEMORY_DEVICE_0_SIZE=-1\nE:MEMORY_DEVICE_0_LOCATOR=A\n", {}},
      {"gaps in numbering",
       "E:MEMORY_DEVICE_3_SIZE=1\nE:MEMORY_DEVICE_3_LOCATOR=D\nE:MEMORY_DEVICE_1_SIZE=1\nE:MEMORY_DEVICE_1_LOCATOR=B\n",
       {"B", "D"}},
      {"numbers in numeric order",
       "E:MEMORY_DEVICE_10_SIZE=1\nE:MEMORY_DEVICE_10_LOCATOR=K\nE:MEMORY_DEVICE_2_SIZE=1\nE:MEMORY_DEVICE_2_LOCATOR="
       "C\n",
       {"C", "K"}},
      {"device number does not parse",
       "E:MEMORY_DEVICE_x_SIZE=1\nE:MEMORY_DEVICE__SIZE=1\nE:MEMORY_DEVICE_0x1_SIZE=1\n",
       {}},
      {"huge device number",
       "E:MEMORY_DEVICE_2147483646_SIZE=1\nE:MEMORY_DEVICE_2147483646_LOCATOR=Z\nE:MEMORY_DEVICE_99999999999999999999_"
       "SIZE=1\n",
       {"Z"}},
      {"later key wins",
       "E:MEMORY_DEVICE_0_SIZE=1\nE:MEMORY_DEVICE_0_LOCATOR=old\nE:MEMORY_DEVICE_0_LOCATOR= new \n",
       {"new"}},
      {"lines without E: and padding",
       "  MEMORY_DEVICE_0_SIZE=1  \nMEMORY_DEVICE_0_LOCATOR=plain\nnoequals\n",
       {"plain"}},
  };
  for (const auto& c : cases) {
    auto mem = parseUdevMemory(c.lines);
    // A record with memory keys gives a value even when every device is skipped. That differs from
    // parseSMBIOS, which gives no value when it finds no module.
    ASSERT_TRUE(mem) << c.name;
    std::vector<std::string> slots;
    for (const auto& m : mem->Modules) slots.push_back(m.Slot);
    EXPECT_EQ(slots, c.wantSlots) << c.name;
  }
}

TEST(ParseUdevMemory, NoMemoryKeys) {
  EXPECT_FALSE(parseUdevMemory(""));
  EXPECT_FALSE(parseUdevMemory("I:1\nE:MODALIAS=dmi:bvnX\nG:systemd\n"));
  // An array key alone is enough for a record. Its count "four" is not a number, so Slots stays 0
  // rather than the parse failing.
  auto onlyArray = parseUdevMemory("E:MEMORY_ARRAY_NUM_DEVICES=four\n");
  ASSERT_TRUE(onlyArray);
  EXPECT_EQ(onlyArray->Slots, 0);
  EXPECT_TRUE(onlyArray->Modules.empty());
}

TEST(ParseUdevMemory, MakerPartAndNumbers) {
  // The maker is MANUFACTURER unless that is a placeholder, then MODULE_MANUFACTURER_ID, and empty
  // if both are placeholders. The JEDEC text is passed on as it stands. Placeholder part numbers
  // become empty too, which keeps them from matching anything in a later comparison by part.
  struct Case {
    std::string name, extra, wantMaker, wantPart;
  } cases[] = {
      {"maker as named", "MANUFACTURER=Samsung\nPART_NUMBER=M425R2GA3BB0-CQKOD\n", "Samsung", "M425R2GA3BB0-CQKOD"},
      {"placeholder maker, JEDEC id", "MANUFACTURER=Unknown\nMODULE_MANUFACTURER_ID=Bank 1, Hex 0xCE\n",
       "Bank 1, Hex 0xCE", ""},
      {"both placeholders", "MANUFACTURER=Not Specified\nMODULE_MANUFACTURER_ID=Unknown\n", "", ""},
      {"sixteen zeros", "PART_NUMBER=0000000000000000\n", "", ""},
      {"eight F", "PART_NUMBER=FFFFFFFF\n", "", ""},
      {"module partnumber", "PART_NUMBER=Module PartNumber 01\n", "", ""},
  };
  for (const auto& c : cases) {
    std::string rec =
        "E:MEMORY_DEVICE_0_SIZE=8589934592\nE:MEMORY_DEVICE_0_SPEED_MTS=3200\n"
        "E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=2933\nE:MEMORY_DEVICE_0_RANK=2\n";
    // Each line of the case needs its own device prefix. The text ends in a newline, so the empty
    // piece after it is skipped to avoid adding a key with no name.
    for (const auto& l : split(c.extra, '\n'))
      if (!l.empty()) rec += "E:MEMORY_DEVICE_0_" + l + "\n";
    auto mem = parseUdevMemory(rec);
    // The size is checked together with the value because the lines below index Modules[0].
    ASSERT_TRUE(mem && mem->Modules.size() == 1) << c.name;
    const auto& m = mem->Modules[0];
    EXPECT_EQ(m.MakerRaw, c.wantMaker) << c.name;
    EXPECT_EQ(m.Part, c.wantPart) << c.name;
    EXPECT_EQ(m.SpeedMTs, 3200);
    EXPECT_EQ(m.ConfiguredMTs, 2933);
    EXPECT_EQ(m.Rank, 2);
  }
  // Only the size decides whether a device is listed. A speed or rank that is not a number, or is
  // empty, becomes 0 and the module is kept.
  auto bad = parseUdevMemory("E:MEMORY_DEVICE_0_SIZE=1\nE:MEMORY_DEVICE_0_SPEED_MTS=fast\nE:MEMORY_DEVICE_0_RANK=\n");
  ASSERT_TRUE(bad && bad->Modules.size() == 1);
  EXPECT_EQ(bad->Modules[0].SpeedMTs, 0);
  EXPECT_EQ(bad->Modules[0].Rank, 0);
}

// --- SMBIOS table ----------------------------------------------------------------

std::vector<std::string> dimmStrings(const std::string& loc, const std::string& bank = "BANK 0",
                                     const std::string& maker = "Samsung",
                                     const std::string& part = "M378A2K43EB1-CWE") {
  // The order matters: the strings of a structure are numbered from 1, and the device refers to
  // them as 1 locator, 2 bank, 3 maker and 4 part.
  return {loc, bank, maker, part};
}

TEST(ParseSMBIOS, SizeWord) {
  // The top bit of the size word selects KiB: 0x8200 leaves 0x200, so 512 KiB, while 0x4000 is
  // 16384 MiB or 16 GiB. 0x7FFF sends the parser to the 32-bit extended size, where 65536 MiB is
  // 64 GiB and the top bit is masked off. A structure of 0x1B bytes ends before that field, so
  // 0x7FFF is then taken literally as 32767 MiB. 0xFFFF means unknown and must be caught before
  // the KiB rule, whose bit it also has set.
  struct Case {
    std::string name;
    DeviceSpec device;
    std::optional<uint64_t> want;  // none: no module
  } cases[] = {
      {"KiB", {.length = 0x28, .sizeWord = 0x8200}, 512ULL * 1024},
      {"MiB", {.length = 0x28, .sizeWord = 0x4000}, 16 * GiB},
      {"extended", {.length = 0x28, .sizeWord = 0x7FFF, .extendedMiB = 65536}, 64 * GiB},
      {"extended top bit reserved", {.length = 0x28, .sizeWord = 0x7FFF, .extendedMiB = 0x80000000u | 1024}, GiB},
      {"0x7FFF in a short structure", {.length = 0x1B, .sizeWord = 0x7FFF}, 0x7FFFULL << 20},
      {"empty slot", {.length = 0x28, .sizeWord = 0}, std::nullopt},
      {"unknown size", {.length = 0x28, .sizeWord = 0xFFFF}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto table = SMBIOSTable().add(17, testing::memoryDevice(c.device), dimmStrings("DIMM 0")).end().str();
    auto mem = parseSMBIOS(table);
    // The table's only device is an empty or unknown slot in the cases without a wanted size, so
    // the whole parse gives no value, not a Memory with an empty list.
    ASSERT_EQ(mem.has_value(), c.want.has_value()) << c.name;
    if (mem) {
      ASSERT_EQ(mem->Modules.size(), 1u) << c.name;
      EXPECT_EQ(mem->Modules[0].SizeBytes, *c.want) << c.name;
    }
  }
}

TEST(ParseSMBIOS, LengthRules) {
  // A field is read only when the structure's length covers all of it. The speed word occupies
  // bytes 0x15 and 0x16, so it first appears at length 0x17; the maker byte at 0x17 needs length
  // 0x18. The configured speed ends at byte 0x21, which is why 0x21 still gives 0 and 0x22 gives
  // 4800.
  struct Case {
    std::size_t length;
    int speed, configured, rank;
    std::string maker, part;
  } cases[] = {
      {0x15, 0, 0, 0, "", ""},
      {0x17, 5600, 0, 0, "", ""},
      {0x18, 5600, 0, 0, "Samsung", ""},
      {0x1B, 5600, 0, 0, "Samsung", "M321R4GA3BB6-CQK"},
      {0x1C, 5600, 0, 2, "Samsung", "M321R4GA3BB6-CQK"},
      {0x21, 5600, 0, 2, "Samsung", "M321R4GA3BB6-CQK"},
      {0x22, 5600, 4800, 2, "Samsung", "M321R4GA3BB6-CQK"},
      {0x5C, 5600, 4800, 2, "Samsung", "M321R4GA3BB6-CQK"},
  };
  for (const auto& c : cases) {
    // The device carries every value whatever its length, so an expected 0 or empty string proves
    // the parser stopped at the length. The size word means 1 KiB, just enough to list the module,
    // and the rank is the low four bits of the attributes: 0xF2 gives 2.
    DeviceSpec d{.length = c.length,
                 .sizeWord = 0x8000 | 1,
                 .form = 9,
                 .type = 0x22,
                 .speed = 5600,
                 .configured = 4800,
                 .attributes = 0xF2};
    auto table =
        SMBIOSTable()
            .add(17, testing::memoryDevice(d), dimmStrings("DIMM_A1", "P0 CHANNEL A", "Samsung", "M321R4GA3BB6-CQK"))
            .end()
            .str();
    auto mem = parseSMBIOS(table);
    ASSERT_TRUE(mem && mem->Modules.size() == 1) << c.length;
    const auto& m = mem->Modules[0];
    EXPECT_EQ(m.SpeedMTs, c.speed) << c.length;
    EXPECT_EQ(m.ConfiguredMTs, c.configured) << c.length;
    EXPECT_EQ(m.Rank, c.rank) << c.length;
    EXPECT_EQ(m.MakerRaw, c.maker) << c.length;
    EXPECT_EQ(m.Part, c.part) << c.length;
    // Type, form and slot lie within the first 21 bytes, so they are expected at each length in
    // the table.
    EXPECT_EQ(m.Type, "DDR5");
    EXPECT_EQ(m.Form, "DIMM");
    EXPECT_EQ(m.Slot, "P0 CHANNEL A DIMM_A1");
  }
  // Below 21 bytes a type 17 structure is not a memory device we can read.
  auto shortOne = SMBIOSTable().add(17, testing::memoryDevice({.length = 0x14, .sizeWord = 0x4000})).end().str();
  // The size word would be a valid 16 GiB, so the length alone causes the rejection.
  EXPECT_FALSE(parseSMBIOS(shortOne));
}

TEST(ParseSMBIOS, TypeAndFormCodes) {
  // An unlisted type code such as 0x07 gives an empty type but keeps the module. Form codes go
  // through the same outcome names as memForm: 9 is DIMM, 13 SODIMM and 11 soldered.
  struct Case {
    uint8_t type, form;
    std::string loc, wantType, wantForm;
  } cases[] = {
      {0x12, 9, "DIMM 0", "DDR", "DIMM"},
      {0x13, 13, "DIMM 0", "DDR2", "SODIMM"},
      {0x18, 9, "DIMM 0", "DDR3", "DIMM"},
      {0x1A, 13, "DIMM 0", "DDR4", "SODIMM"},
      {0x1B, 11, "U1", "LPDDR", "soldered"},
      {0x1C, 11, "U1", "LPDDR2", "soldered"},
      {0x1D, 11, "U1", "LPDDR3", "soldered"},
      {0x1E, 11, "U1", "LPDDR4", "soldered"},
      {0x22, 9, "DIMM 0", "DDR5", "DIMM"},
      {0x23, 11, "U1", "LPDDR5", "soldered"},
      {0x07, 9, "DIMM 0", "", "DIMM"},
      {0x0F, 3, "DIMM 0", "", ""},
      {0x1A, 2, "Onboard Memory", "DDR4", "soldered"},  // unknown form: decided by the slot text
  };
  for (const auto& c : cases) {
    DeviceSpec d{.length = 0x28, .sizeWord = 4096, .form = c.form, .type = c.type};
    auto mem = parseSMBIOS(SMBIOSTable().add(17, testing::memoryDevice(d), dimmStrings(c.loc, "")).end().str());
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->Modules[0].Type, c.wantType) << int(c.type);
    EXPECT_EQ(mem->Modules[0].Form, c.wantForm) << int(c.form);
    // The bank string is empty here, so the slot must be the locator alone, with no leading space.
    EXPECT_EQ(mem->Modules[0].Slot, c.loc);
  }
}

TEST(ParseSMBIOS, ArraysStringsAndWalk) {
  // A structure of another type placed first. The walk has to step over its body and its strings
  // to reach the arrays and devices after it.
  std::vector<uint8_t> bios(0x18);
  auto noBank = testing::memoryDevice({.length = 0x28, .sizeWord = 8192, .type = 0x1A});
  // Byte 17 holds the number of the bank string, and 0 means there is none. The string "unused" is
  // still in the table but must not show up in the slot.
  noBank[17] = 0;  // no bank locator string
  auto table = SMBIOSTable()
                   .add(0, bios, {"American Megatrends Inc.", "1.20"})
                   .add(16, testing::memoryArray(2))
                   .add(16, testing::memoryArray(2))
                   .add(17, noBank, {"DIMM_A1", "unused", "  Kingston  ", "Not Specified"})
                   .add(17, testing::memoryDevice({.length = 0x28, .sizeWord = 8192, .type = 0x1A}), {"DIMM_B1"})
                   .end()
                   .add(17, testing::memoryDevice({.length = 0x28, .sizeWord = 8192}), dimmStrings("after end"))
                   .str();
  auto mem = parseSMBIOS(table);
  ASSERT_TRUE(mem);
  // The slot counts of all arrays are added up: 2 + 2 gives 4.
  EXPECT_EQ(mem->Slots, 4);
  // The device placed after the end structure must not be counted, so two modules remain out of
  // three.
  ASSERT_EQ(mem->Modules.size(), 2u);
  EXPECT_EQ(mem->Modules[0].Slot, "DIMM_A1");
  EXPECT_EQ(mem->Modules[0].MakerRaw, "Kingston");
  // Strings are trimmed, and "Not Specified" is a placeholder, so the part is empty.
  EXPECT_EQ(mem->Modules[0].Part, "");
  // References 2 to 4 point past the single string.
  EXPECT_EQ(mem->Modules[1].Slot, "DIMM_B1");
  EXPECT_EQ(mem->Modules[1].MakerRaw, "");
  EXPECT_EQ(mem->Modules[1].Part, "");
  // Four slots without a module give no value, which lets detectMemory treat the table as having
  // no answer.
  EXPECT_FALSE(parseSMBIOS(SMBIOSTable().add(16, testing::memoryArray(4)).end().str()));
  EXPECT_FALSE(parseSMBIOS(""));
}

// Parses a copy of the table in a heap block of exactly its size, so that the
// sanitizer build reports any read past the end.
std::optional<Memory> parseExact(std::string_view table) {
  // Parsing the std::string directly could hide a read one past the end, because its buffer has a
  // terminating NUL there, and a prefix taken as a view is followed by the rest of the table.
  auto block = std::make_unique<char[]>(table.size());
  std::copy(table.begin(), table.end(), block.get());
  return parseSMBIOS(std::string_view(block.get(), table.size()));
}

// Firmware tables are outside input: none of these may read past the buffer (the
// sanitizer build checks that), loop or lose what came before the damage.
TEST(ParseSMBIOS, DamagedTables) {
  // No end structure is added, so each case can append its damage right where the walk expects the
  // next structure.
  const std::string good =
      SMBIOSTable()
          .add(16, testing::memoryArray(2))
          .add(17, testing::memoryDevice({.length = 0x28, .sizeWord = 4096}), dimmStrings("DIMM 0"))
          .str();
  const std::string second =
      SMBIOSTable().add(17, testing::memoryDevice({.length = 0x28, .sizeWord = 2048}), dimmStrings("DIMM 1")).str();
  // In the raw bytes, 0x11 is type 17 and the next byte is the length. The explicit counts are
  // needed because the literals contain NULs. A length below the 4-byte header ends the walk, so
  // the intact module appended after it is not found and the count stays 1. Damage confined to the
  // string area still keeps the module, because its 0x28-byte body is complete.
  struct Case {
    std::string name, table;
    std::size_t wantModules;
  } cases[] = {
      {"length past the end", good + std::string("\x11\xF0\x00\x00", 4), 1},
      {"length below 4", good + std::string("\x11\x02\x00\x00\x00\x00", 6) + second, 1},
      {"fewer than 4 bytes left", good + std::string("\x11\x28", 2), 1},
      {"no double NUL", good + second.substr(0, second.size() - 1), 2},
      {"strings cut short", good + second.substr(0, 0x28 + 3), 2},
      {"no string area at all", good + second.substr(0, 0x28), 2},
      {"zero length tail", good + std::string(64, '\0'), 1},
      {"all 0xFF", std::string(256, '\xFF'), 0},
  };
  for (const auto& c : cases) {
    auto mem = parseExact(c.table);
    // No value and an empty list count the same here, since only the number of modules matters.
    EXPECT_EQ(mem ? mem->Modules.size() : 0u, c.wantModules) << c.name;
  }
  // A string reference past the strings of a structure that ends the table.
  auto cut = parseExact(good + second.substr(0, 0x28 + 3));
  // The cut leaves the 0x28-byte body and three characters, the "DIM" of "DIMM 1".
  ASSERT_TRUE(cut && cut->Modules.size() == 2);
  EXPECT_EQ(cut->Modules[1].Slot, "DIM");  // the device locator as far as it goes
  EXPECT_EQ(cut->Modules[1].Part, "");

  // Every prefix of a real-looking table, and every single-byte corruption of it, parses.
  std::string full = good + second + SMBIOSTable().end().str();
  // The bound is inclusive, so the empty table and the uncut one are both parsed.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    auto mem = parseExact(std::string_view(full).substr(0, n));
    if (mem) {
      // A cut or a changed byte may well lose a module, so only the upper bound is fixed: damage
      // must not invent a third one.
      EXPECT_LE(mem->Modules.size(), 2u);
    }
  }
  // The four values go into every position, so they also land on type, length and string number
  // bytes. Among them, 0x00 ends a string early or makes a length invalid, 0x04 is the smallest
  // length that passes the header check, and 0xFF points far past the end.
  for (std::size_t i = 0; i < full.size(); ++i)
    for (int v : {0x00, 0x04, 0x7F, 0xFF}) {
      std::string bad = full;
      bad[i] = static_cast<char>(v);
      auto mem = parseExact(bad);
      if (mem) {
        EXPECT_LE(mem->Modules.size(), 2u);
      }
    }
}

// --- SPD dates -------------------------------------------------------------------

Memory modulesWithParts(const std::vector<std::string>& parts) {
  Memory m;
  for (const auto& p : parts) {
    Module mod;
    mod.Part = p;
    // The old value shows that readSPDDates clears a date it can't confirm; with an empty start,
    // the cases that want "" would pass even if it did nothing.
    mod.Made = "stale";
    m.Modules.push_back(mod);
  }
  return m;
}

TEST(ReadSPDDates, Rules) {
  using testing::ddr4SPD;
  using testing::ddr5SPD;
  // The driver directory tells the parser which layout to expect, and the image must agree: a DDR5
  // image under ee1004 gives no date.
  const std::string d4 = "/sys/bus/i2c/drivers/ee1004/", d5 = "/sys/bus/i2c/drivers/spd5118/";
  // Dates are matched to modules by part number only. If EEPROMs with the same part disagree,
  // nothing says which belongs to which slot, so all those modules get an empty date; if they
  // agree, all get it. Year and week are BCD: 0x21 and 0x10 give "2021-W10", weeks run from 1 to
  // 53, and a digit such as A in 0x1A is rejected. The DDR4 part field starts at byte 329 and
  // takes 20 bytes, so 349 bytes suffice and 348 do not. An empty part matches nothing.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> parts, want;
  } cases[] = {
      {"single DDR4",
       {{d4 + "0-0050/eeprom", ddr4SPD("F4-3200C16-16GVK", 0x21, 0x10)}},
       {"F4-3200C16-16GVK"},
       {"2021-W10"}},
      {"same part, different dates",
       {{d4 + "0-0050/eeprom", ddr4SPD("CMK32GX4M2E3200C16", 0x21, 0x10)},
        {d4 + "0-0051/eeprom", ddr4SPD("CMK32GX4M2E3200C16", 0x22, 0x03)},
        {d4 + "0-0052/eeprom", ddr4SPD("CMK32GX4M2E3200C16", 0x21, 0x10)}},
       {"CMK32GX4M2E3200C16", "CMK32GX4M2E3200C16"},
       {"", ""}},
      {"same part, same date",
       {{d5 + "1-0050/eeprom", ddr5SPD("M425R2GA3BB0-CQKOD", 0x23, 0x15)},
        {d5 + "1-0052/eeprom", ddr5SPD("M425R2GA3BB0-CQKOD", 0x23, 0x15)}},
       {"M425R2GA3BB0-CQKOD", "M425R2GA3BB0-CQKOD"},
       {"2023-W15", "2023-W15"}},
      {"week 0x00", {{d4 + "0-0050/eeprom", ddr4SPD("P", 0x21, 0x00)}}, {"P"}, {""}},
      {"week 0x54", {{d4 + "0-0050/eeprom", ddr4SPD("P", 0x21, 0x54)}}, {"P"}, {""}},
      {"week 0x1A", {{d4 + "0-0050/eeprom", ddr4SPD("P", 0x21, 0x1A)}}, {"P"}, {""}},
      {"week 0x53", {{d4 + "0-0050/eeprom", ddr4SPD("P", 0x21, 0x53)}}, {"P"}, {"2021-W53"}},
      {"year not BCD", {{d4 + "0-0050/eeprom", ddr4SPD("P", 0x2A, 0x10)}}, {"P"}, {""}},
      {"wrong device type", {{d4 + "0-0050/eeprom", ddr5SPD("P", 0x21, 0x10)}}, {"P"}, {""}},
      {"short file", {{d4 + "0-0050/eeprom", ddr4SPD("P", 0x21, 0x10).substr(0, 348)}}, {"P"}, {""}},
      {"exactly long enough", {{d4 + "0-0050/eeprom", ddr4SPD("P", 0x21, 0x10).substr(0, 349)}}, {"P"}, {"2021-W10"}},
      {"empty part", {{d4 + "0-0050/eeprom", ddr4SPD("", 0x21, 0x10)}}, {""}, {""}},
      {"part padded with 0xFF",
       {{d4 + "0-0050/eeprom", testing::spdImage(512, 0x0C, 323, 0x19, 0x42, 329, 20, "\xFFHMA81GS6CJR8N\0", '\xFF')}},
       {"HMA81GS6CJR8N"},
       {"2019-W42"}},
      {"no matching module", {{d4 + "0-0050/eeprom", ddr4SPD("OTHER", 0x21, 0x10)}}, {"P"}, {""}},
      {"other drivers ignored", {{"/sys/bus/i2c/drivers/at24/0-0050/eeprom", ddr4SPD("P", 0x21, 0x10)}}, {"P"}, {""}},
  };
  for (const auto& c : cases) {
    // Each case gets its own tree, and HostFs resolves the absolute /sys paths below its root.
    TempTree t(c.files);
    auto mem = readSPDDates(HostFs(t.root()), modulesWithParts(c.parts));
    ASSERT_TRUE(mem) << c.name;
    std::vector<std::string> made;
    for (const auto& m : mem->Modules) made.push_back(m.Made);
    EXPECT_EQ(made, c.want) << c.name;
  }
  TempTree empty;
  // Without a memory record there is nothing to put dates on, so the missing value is passed
  // through.
  EXPECT_FALSE(readSPDDates(HostFs(empty.root()), std::nullopt));
}

// --- totals ----------------------------------------------------------------------

Module mod(std::string type, std::string form, int speed, int configured, std::string maker = "",
           std::string slot = "") {
  // The two speeds are both int and easy to swap at a call: the rated one comes first, then the
  // configured one.
  Module m;
  m.Type = std::move(type);
  m.Form = std::move(form);
  m.SpeedMTs = speed;
  m.ConfiguredMTs = configured;
  m.MakerRaw = std::move(maker);
  m.Slot = std::move(slot);
  return m;
}

TEST(FinishMemory, Totals) {
  // The total speed is the lowest configured one, 4800 out of 4800 and 5200, though both modules
  // are rated 5600. Only if none is configured does the lowest rated speed count, 2933 out of 3200
  // and 2933, and Rated is set. Unknown values differ by field: an empty type is ignored beside
  // DDR4, but an empty form makes the total form empty. Virtual comes from the maker text;
  // "Micron" shares five letters with "Microsoft" and must not match.
  struct Case {
    std::string name;
    std::vector<Module> modules;
    std::string wantType, wantForm;
    int wantSpeed;
    bool wantRated, wantVirtual;
  } cases[] = {
      {"configured beats rated",
       {mod("DDR5", "DIMM", 5600, 4800), mod("DDR5", "DIMM", 5600, 5200)},
       "DDR5",
       "DIMM",
       4800,
       false,
       false},
      {"rated when nothing configured",
       {mod("DDR4", "DIMM", 3200, 0), mod("DDR4", "DIMM", 2933, 0)},
       "DDR4",
       "DIMM",
       2933,
       true,
       false},
      {"no speed at all", {mod("", "", 0, 0)}, "", "", 0, false, false},
      {"mixed types", {mod("DDR4", "DIMM", 0, 0), mod("DDR5", "DIMM", 0, 0)}, "", "DIMM", 0, false, false},
      {"one type among unknown", {mod("DDR4", "DIMM", 0, 0), mod("", "DIMM", 0, 0)}, "DDR4", "DIMM", 0, false, false},
      {"dimm and soldered",
       {mod("DDR4", "DIMM", 0, 0), mod("DDR4", "soldered", 0, 0)},
       "DDR4",
       "mixed",
       0,
       false,
       false},
      {"dimm and empty", {mod("DDR4", "DIMM", 0, 0), mod("DDR4", "", 0, 0)}, "DDR4", "", 0, false, false},
      {"qemu", {mod("", "DIMM", 0, 0, "QEMU")}, "", "DIMM", 0, false, true},
      {"vmware any case", {mod("", "", 0, 0, "VMware Virtual RAM")}, "", "", 0, false, true},
      {"hyper-v", {mod("", "", 0, 0, "Microsoft Corporation")}, "", "", 0, false, true},
      {"real maker", {mod("DDR4", "DIMM", 0, 0, "Micron Technology")}, "DDR4", "DIMM", 0, false, false},
  };
  for (const auto& c : cases) {
    Memory in;
    in.Modules = c.modules;
    auto out = finishMemory(in);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->Type, c.wantType) << c.name;
    EXPECT_EQ(out->Form, c.wantForm) << c.name;
    EXPECT_EQ(out->SpeedMTs, c.wantSpeed) << c.name;
    EXPECT_EQ(out->Rated, c.wantRated) << c.name;
    EXPECT_EQ(out->Virtual, c.wantVirtual) << c.name;
  }
}

TEST(FinishMemory, KeepsSetValuesAndEmptyRecords) {
  EXPECT_FALSE(finishMemory(std::nullopt));
  Memory empty;
  // Slots alone, without modules, must still come back as a record, with the channels and form
  // left unknown.
  empty.Slots = 4;
  auto e = finishMemory(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Channels, 0);
  EXPECT_EQ(e->Form, "");

  Memory set;
  set.Type = "DDR4";
  set.SpeedMTs = 3600;
  set.Form = "DIMM";
  set.Channels = 4;
  // The module contradicts each preset total on purpose. Values already set win, so finishMemory
  // fills in only what is still empty or 0.
  set.Modules = {mod("DDR5", "SODIMM", 5600, 5200, "", "ChannelA-DIMM0")};
  auto s = finishMemory(set);
  EXPECT_EQ(s->Type, "DDR4");
  EXPECT_EQ(s->SpeedMTs, 3600);
  EXPECT_EQ(s->Form, "DIMM");
  EXPECT_EQ(s->Channels, 4);

  Memory two;
  // Channels starts unset here, so it is worked out from the slot texts: the letters A and B give
  // 2.
  two.Modules = {mod("DDR5", "SODIMM", 0, 5600, "", "ChannelA-DIMM0"),
                 mod("DDR5", "SODIMM", 0, 5600, "", "ChannelB-DIMM0")};
  EXPECT_EQ(finishMemory(two)->Channels, 2);
}

// --- sources ---------------------------------------------------------------------

TEST(DetectMemory, SourceOrder) {
  // Both sources describe 4 GiB, 4294967296 bytes here and 4096 MiB in the table, so the slot text
  // is what tells them apart.
  const std::string udev = "E:MEMORY_DEVICE_0_SIZE=4294967296\nE:MEMORY_DEVICE_0_LOCATOR=from udev\n";
  // A record that parses but lists no module. It must not stop the search, and with no table to
  // fall back on the result is no value at all.
  const std::string udevEmpty = "E:MEMORY_ARRAY_NUM_DEVICES=2\nE:MEMORY_DEVICE_0_PRESENT=0\n";
  const std::string dmi =
      SMBIOSTable()
          .add(17, testing::memoryDevice({.length = 0x28, .sizeWord = 4096}), dimmStrings("from smbios"))
          .end()
          .str();
  struct Case {
    std::string name;
    std::optional<std::string> udevText, dmiTable;
    std::optional<std::string> wantSlot;
  } cases[] = {
      {"udev first", udev, dmi, "from udev"},
      {"udev without modules", udevEmpty, dmi, "BANK 0 from smbios"},
      {"no udev record", std::nullopt, dmi, "BANK 0 from smbios"},
      {"nothing readable", std::nullopt, std::nullopt, std::nullopt},
      {"udev without modules, no table", udevEmpty, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new tree per case keeps a file written for one case from being found by the next.
    TempTree t;
    if (c.udevText) t.write("/run/udev/data/+dmi:id", *c.udevText);
    if (c.dmiTable) t.write("/sys/firmware/dmi/tables/DMI", *c.dmiTable);
    auto mem = detectMemory(Context::background(), HostFs(t.root()));
    ASSERT_EQ(mem.has_value(), c.wantSlot.has_value()) << c.name;
    if (mem) {
      ASSERT_EQ(mem->Modules.size(), 1u) << c.name;
      EXPECT_EQ(mem->Modules[0].Slot, *c.wantSlot) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmora::hw
