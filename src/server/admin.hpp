// The operator's commands (pelmora-server [options] admin COMMAND ...): delete, hide and
// show runs, back up and restore, export the public runs, and check the counts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "server/config.hpp"

namespace pelmora::server {

// The list of commands, for admin --help.
std::string adminUsage();

// Runs the command in args (its name first) against cfg's database; what it reports goes
// to out, errors to err. The exit status: 0 done, 1 failed or differences found, 2 a
// usage error (nothing opened).
int Admin(const Config& cfg, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace pelmora::server
