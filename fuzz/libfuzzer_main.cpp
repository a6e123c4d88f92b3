// The libFuzzer entry. One program serves every target; PELMORA_FUZZ_TARGET names the
// one to run (scripts/fuzz.sh sets it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz.hpp"

namespace {
const pelmora::fuzz::Target* target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("PELMORA_FUZZ_TARGET");
  target = name ? pelmora::fuzz::findTarget(name) : nullptr;
  if (!target) {
    std::fprintf(stderr, "PELMORA_FUZZ_TARGET must name one of:");
    for (const auto& t : pelmora::fuzz::targets()) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
