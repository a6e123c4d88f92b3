// One normal run of the program, from the options to the exit status.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/cache_dir.hpp"
#include "bench/runner.hpp"

namespace pelmora::cli {

// args are the arguments after the program path. Everything the run prints goes to out
// and err; it reads only from in. Returns the exit status.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// How many progress lines the runner announces for these options.
using bench::stepTotal;

// The user's cache folder: $XDG_CACHE_HOME when absolute, else $HOME/.cache, else "".
using ::pelmora::userCacheDir;

}  // namespace pelmora::cli
