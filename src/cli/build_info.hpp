// Fixed values of this build, set through the CMake cache.
#pragma once

#include <string>

namespace pelmora::cli {

extern const char* const kClientVersion;  // "0.30.1"
extern const char* const kServerURL;      // results service base URL
extern const char* const kSite;           // results service site address (host name)
extern const char* const kSupport;        // support contact address
extern const char* const kToolchain;      // compiler name and version

// The first line of a run's report and of the usage text: "Corvelle client 0.30.1".
std::string clientBanner();

}  // namespace pelmora::cli
