// The version this tree builds, which the programs print and send: the one the tests
// compare their output with.
#pragma once

#include <string>

namespace pelmora::testing {

inline const std::string kVersion = PELMORA_TEST_VERSION;

}  // namespace pelmora::testing
