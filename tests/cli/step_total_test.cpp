#include <gtest/gtest.h>

#include "bench/runner.hpp"
#include "cli/run.hpp"

namespace pelmora::cli {
namespace {

TEST(StepTotal, CountsTheTestsTheRunnerAnnounces) {
  auto drive = [](const char* skip) {
    bench::DriveTarget d;
    d.Dir = "/data";
    d.SkipReads = skip;
    return d;
  };
  struct Case {
    const char* name;
    bool noDisk;
    std::vector<bench::DriveTarget> drives;
    const char* usbDir;
    const char* skip;
    const char* usbSkip;
    int want;
  };
  const Case cases[] = {
      {"no disk, nothing else", true, {}, "", "", "", 6},
      {"system disk", false, {}, "", "", "", 9},
      {"system disk on ZFS", false, {}, "", "ZFS", "", 7},
      {"system disk and USB drive", false, {}, "/media/stick", "", "", 12},
      {"ZFS USB drive", false, {}, "/media/stick", "", "ZFS", 10},
      {"two secondary drives, one on ZFS", false, {drive(""), drive("ZFS")}, "", "", "", 13},
      {"no disk but a secondary drive", true, {drive("")}, "", "", "", 9},
      {"everything skipped", false, {drive("ZFS")}, "/media/stick", "ZFS", "ZFS", 9},
  };
  for (const Case& c : cases) {
    bench::Options o;
    o.NoDisk = c.noDisk;
    o.Drives = c.drives;
    o.USBDir = c.usbDir;
    o.SkipReads = c.skip;
    o.USBSkipReads = c.usbSkip;
    EXPECT_EQ(stepTotal(o), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::cli
