// The graphics worker: the graphics tests run in a second copy of the program, so that
// a vendor runtime that crashes or hangs takes down only that copy. The parent hands
// it the inventory and the selection as JSON on its standard input and reads the
// updated inventory and the results back from its standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

inline constexpr const char* kGraphicsWorkerArg = "--graphics-worker";
// The whole worker (all devices, all tests) must end within this time.
inline constexpr std::chrono::seconds kGraphicsTimeLimit{20};
// The worker's own limit, a little above the parent's, so that it ends even when the
// parent could not kill it.
inline constexpr std::chrono::seconds kGraphicsWorkerLimit = kGraphicsTimeLimit + std::chrono::seconds(2);
// The most the parent reads of the worker's answer; more is not a valid answer.
inline constexpr std::size_t kGraphicsAnswerLimit = std::size_t{4} << 20;
// The environment variable through which the parent tells the worker its process id.
inline constexpr const char* kGraphicsParentEnv = "PELMORA_GRAPHICS_PARENT";

// Parent to worker.
struct GraphicsRequest {
  std::vector<result::GPUInfo> GPUs;
  std::string Selection;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("GPUs", s.GPUs, result::Keep);
    f("Selection", s.Selection, result::Keep);
  }
};

// Worker to parent.
struct GraphicsResponse {
  std::vector<result::GPUInfo> GPUs;
  result::NullableList<result::Result> Results;  // null when nothing was measured

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("GPUs", s.GPUs, result::Keep);
    f("Results", s.Results, result::Keep);
  }
};

// How the parent starts the worker: where the program is, and how long it may run.
// Tests stand a script in for the program and shorten the limit.
struct GraphicsWorkerLaunch {
  std::function<Result<std::string>()> executable;
  std::chrono::milliseconds limit = kGraphicsTimeLimit;
};
// The running program itself, with the 20-second limit.
GraphicsWorkerLaunch defaultGraphicsWorkerLaunch();

// Runs the graphics tests in a worker process. gpus is the machine's graphics list:
// tested marks, APIs and notes are written into it. Progress and warnings (the
// worker's own lines too) go to out, the report stream.
std::vector<result::Result> measureGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                            const std::string& selection, std::ostream& out);
std::vector<result::Result> measureGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                            const std::string& selection, std::ostream& out,
                                            const GraphicsWorkerLaunch& launch);

// The worker process on its standard streams; returns its exit status: 2 for a request
// that cannot be decoded, 1 when the response cannot be written, 0 otherwise.
int graphicsWorker(std::istream& in, std::ostream& out, std::ostream& err);

// The worker as a process, started by main for the worker argument: binds itself to
// the parent named in the environment, then runs graphicsWorker on the standard streams
// and ends at once, without the teardown a hung graphics driver could block. Exits 1
// without an answer when the parent has already gone.
[[noreturn]] void graphicsWorkerProcess();

// Makes the calling process end when the process `parent` (its parent) ends, and in any
// case `limit` from now: the kernel kills it when its parent dies, and a watchdog thread
// kills it at the limit. False when its parent is no longer `parent` (it has gone).
bool bindWorkerToParent(pid_t parent, std::chrono::milliseconds limit);

// Why nothing is to be tested, for the report.
std::string noGraphicsMessage(const std::vector<result::GPUInfo>& gpus, const std::string& selection);
// Whether some device's index, in decimal, is exactly the selection.
bool anyID(const std::vector<result::GPUInfo>& gpus, const std::string& selection);

}  // namespace pelmora::cli
