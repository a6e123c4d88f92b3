// Runs the storage tests alone, for comparisons with other tools:
//   disk_probe file FOLDER            the three file tests of an internal drive
//   disk_probe raw DEVICE BYTES       the two direct-read tests of a device
// Prints one line per result: the test id, the value and the samples.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/disk.hpp"
#include "bench/raw_disk.hpp"

using namespace pelmora;

static void print(const std::vector<result::Result>& rs) {
  for (const auto& r : rs) {
    std::printf("%s %.6g", r.Test.c_str(), r.Value);
    if (r.Samples)
      for (double s : *r.Samples) std::printf(" %.6g", s);
    std::printf("\n");
  }
}

int main(int argc, char** argv) {
  bench::Options opt;
  opt.Warn = [](const std::string& w) { std::fprintf(stderr, "warning: %s\n", w.c_str()); };
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "file" && argc == 3) {
    auto out = bench::diskBench(Context::background(), opt,
                                bench::makeDiskTarget(bench::kInternalDrive, argv[2], "", std::nullopt));
    print(out.results);
    if (out.error) std::fprintf(stderr, "error: %s\n", out.error->text().c_str());
    return out.error ? 1 : 0;
  }
  if (mode == "raw" && argc == 4) {
    auto rs = bench::ReadDrives(Context::background(), {{0, argv[2], std::strtoull(argv[3], nullptr, 10), false}}, opt);
    print(rs);
    return rs.size() == 2 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: disk_probe file FOLDER | disk_probe raw DEVICE BYTES\n");
  return 2;
}
