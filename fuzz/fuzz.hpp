// Fuzz targets: each feeds one input to a group of readers of outside input, the way the
// program meets that input, and checks what comes back: no crash, no undefined
// behaviour, and decoded values that encode back to themselves. The same functions run
// under libFuzzer (fuzz_<name> programs) and, over the committed seeds and past
// findings, in the normal test suite.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "result/json.hpp"

namespace pelmora::fuzz {

struct Target {
  const char* name;  // also the folder of its seeds (corpus/<name>) and past findings (regressions/<name>)
  void (*run)(std::string_view input);
};

// Every target, in a fixed order.
std::span<const Target> targets();
// The target called name, or nullptr.
const Target* findTarget(std::string_view name);

// A failed check. Under libFuzzer it prints what failed and aborts, so the fuzzer keeps
// the input; in the replay test it throws std::runtime_error.
[[noreturn]] void fault(const std::string& what);
void faultsThrow(bool on);

inline void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

// The first byte chooses among n readers; the rest is their input.
inline unsigned select(std::string_view& input, unsigned n) {
  if (input.empty()) return 0;
  unsigned s = static_cast<unsigned char>(input.front()) % n;
  input.remove_prefix(1);
  return s;
}

// The encoder writes an invalid UTF-8 byte as the escape \ufffd, which decodes to the
// replacement character itself and is then written as its three UTF-8 bytes: the one
// change a round trip may make. This writes those escapes as the bytes.
inline std::string replacementsAsBytes(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
    } else if (json.substr(i, 6) == "\\ufffd") {
      out += "\xEF\xBF\xBD";
      i += 5;
    } else {
      out += json.substr(i, 2);  // any other escape, kept whole
      ++i;
    }
  }
  return out;
}

// A value that encodes (compact and indented) must decode back to a value that encodes
// to the same text, apart from replacement characters. Values that cannot be encoded (a number that is not finite) are
// left alone: the encoder refuses them by design.
template <class T>
void roundTrip(const T& v, const char* what) {
  auto text = result::encodeJSON(v);
  if (!text) return;
  T back{};
  if (!result::decodeJSON(*text, back)) fault(std::string(what) + ": its own encoding does not decode: " + *text);
  auto again = result::encodeJSON(back);
  if (!again || *again != replacementsAsBytes(*text))
    fault(std::string(what) + ": encoding changed in a round trip:\n" + *text + "\n" + again.value_or("(failed)"));
  auto indented = result::encodeJSONIndent(v);
  T fromIndented{};
  if (!indented || !result::decodeJSON(*indented, fromIndented) ||
      result::encodeJSON(fromIndented).value_or("") != *again)
    fault(std::string(what) + ": indented form does not read back as the compact one");
}

// The fuzz targets.
void json(std::string_view input);
void memory(std::string_view input);
void diskRules(std::string_view input);
void names(std::string_view input);
void kernelText(std::string_view input);
void clientText(std::string_view input);
void commandLine(std::string_view input);
void driveLogs(std::string_view input);
void fakeRoot(std::string_view input);
// Built with the results service only.
void serviceInput(std::string_view input);

}  // namespace pelmora::fuzz
