// The graphics worker: a second copy of the program that runs the graphics tests.
#pragma once

#include <istream>
#include <ostream>

namespace pelmora::cli {

inline constexpr const char* kGraphicsWorkerArg = "--graphics-worker";

// The worker process on its standard streams; returns its exit status.
int graphicsWorker(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace pelmora::cli
