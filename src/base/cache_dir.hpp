// The user's cache folder, the one rule every part of the program follows for it.
#pragma once

#include <string>

namespace pelmora {

// $XDG_CACHE_HOME when it is set and absolute; "" when it is set but relative (such a
// value names no folder); otherwise $HOME/.cache; "" without HOME.
std::string userCacheDir();

}  // namespace pelmora
