/*
 * Compares the live progress line, built from a label, elapsed time, samples and an optional pass,
 * with exact text.
 */
#include "cli/progress.hpp"

#include <gtest/gtest.h>

namespace pelmora::cli {
namespace {

TEST(ProgressLine, LiveText) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int samples;
    std::optional<double> latest;
    // A pass replaces the sample count and the latest value, and its rate uses its own time: 3 MiB
    // in 2 s shows 1.50, whatever latest (2.5) or the 12 s say.
    std::optional<ProgressLine::Pass> pass;
    std::string want;
  };
  const Case cases[] = {
      {"no sample yet", 0, std::nullopt, std::nullopt, "  [9/14] Write · 12 s · 0 samples"},
      {"one sample", 1, 14.71234, std::nullopt, "  [9/14] Write · 12 s · 1 sample · 14.7 MiB/s"},
      // A slow storage pass shows what it has done instead of "0 samples".
      {"during a pass", 0, std::nullopt, ProgressLine::Pass{24u << 20, seconds(12)},
       "  [9/14] Write · 12 s · 24 MiB · 2.00 MiB/s"},
      {"a later pass", 2, 2.5, ProgressLine::Pass{3u << 20, seconds(2)}, "  [9/14] Write · 12 s · 3 MiB · 1.50 MiB/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine::liveText("  [9/14] Write", seconds(12), c.samples, c.latest, "MiB/s", c.pass), c.want)
        << c.name;
}

}  // namespace
}  // namespace pelmora::cli
