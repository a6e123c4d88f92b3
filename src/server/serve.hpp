// The service's process: from its settings to a listening socket, and back to exit.
#pragma once

#include <cstdio>

#include "server/config.hpp"

namespace pelmora::server {

// Runs the service until SIGTERM or SIGINT: binds, logs the "listening" line with the
// actual address, answers requests and, on the signal, stops accepting, finishes the
// requests in progress and returns. The exit status for main.
int Serve(const Config& cfg, std::FILE* log);

}  // namespace pelmora::server
