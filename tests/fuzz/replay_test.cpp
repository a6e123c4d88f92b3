// Every fuzz target's seeds and every past finding, run through the same function the
// fuzzer calls, so a regression shows without a fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;

namespace pelmora::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(const std::string& kind, const std::string& target) {
  std::vector<fs::path> out;
  fs::path dir = fs::path(PELMORA_FUZZ_DIR) / kind / target;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class Replay : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { faultsThrow(true); }
  void TearDown() override { faultsThrow(false); }

  void replay(const std::vector<fs::path>& files) {
    const Target* t = findTarget(GetParam());
    ASSERT_NE(t, nullptr);
    for (const auto& f : files) {
      std::string data = readFile(f);
      try {
        t->run(data);
      } catch (const std::exception& e) {
        ADD_FAILURE() << f.string() << ": " << e.what();
      }
    }
  }
};

TEST_P(Replay, Seeds) {
  auto seeds = inputs("corpus", GetParam());
  EXPECT_FALSE(seeds.empty()) << "no seeds for " << GetParam();
  replay(seeds);
}

TEST_P(Replay, PastFindings) { replay(inputs("regressions", GetParam())); }

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const auto& t : targets()) names.emplace_back(t.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace pelmora::fuzz
