#include "base/cache_dir.hpp"

#include <cstdlib>

namespace pelmora {

std::string userCacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return x[0] == '/' ? std::string(x) : std::string();
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache";
  return "";
}

}  // namespace pelmora
