#include "cli/build_info.hpp"

namespace pelmora::cli {

const char* const kClientVersion = PELMORA_VERSION;
const char* const kServerURL = PELMORA_SERVER_URL;
const char* const kSite = PELMORA_SITE;
const char* const kSupport = PELMORA_SUPPORT;
const char* const kToolchain = PELMORA_TOOLCHAIN;

std::string clientBanner() { return std::string("Corvelle client ") + kClientVersion; }

}  // namespace pelmora::cli
