#include "cli/graphics.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <thread>

#include "base/process.hpp"
#include "base/text.hpp"
#include "bench/gpu/graphics.hpp"
#include "cli/report.hpp"
#include "result/json.hpp"

namespace pelmora::cli {

namespace {

constexpr const char* kFailedNote = "graphics test failed";
constexpr const char* kTimeLimitNote = "graphics time limit reached";

// The program's own image. The child is started through /proc/self/exe rather than the
// path the link names, so that it is the very same program even when the file on disk
// was replaced or removed since this run started.
Result<std::string> ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail("readlink /proc/self/exe: " + errnoText(errno));
  return std::string("/proc/self/exe");
}

}  // namespace

GraphicsWorkerLaunch defaultGraphicsWorkerLaunch() { return {ownExecutable, kGraphicsTimeLimit}; }

bool anyID(const std::vector<result::GPUInfo>& gpus, const std::string& selection) {
  for (const auto& g : gpus)
    if (std::to_string(g.ID) == selection) return true;
  return false;
}

std::string noGraphicsMessage(const std::vector<result::GPUInfo>& gpus, const std::string& selection) {
  if (selection != "all") {
    for (const auto& g : gpus)
      if (std::to_string(g.ID) == selection && g.Kind == "virtual")
        return format("Graphics [%d] is a virtual display adapter, skipping the graphics test.", g.ID);
    if (!gpus.empty() && !anyID(gpus, selection))
      return "No graphics device " + selection + ", skipping the graphics test.";
  }
  for (const auto& g : gpus)
    if (g.Kind == "virtual")
      return "Only virtual display adapters found (virtual machine), skipping the graphics test.";
  return "No usable graphics found, skipping the graphics test.";
}

std::vector<result::Result> measureGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                            const std::string& selection, std::ostream& out) {
  return measureGraphics(ctx, gpus, selection, out, defaultGraphicsWorkerLaunch());
}

std::vector<result::Result> measureGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                            const std::string& selection, std::ostream& out,
                                            const GraphicsWorkerLaunch& launch) {
  if (selection == "none") return {};
  if (!bench::GraphicsWanted(gpus, selection)) {
    out << "  " << noGraphicsMessage(gpus, selection) << "\n";
    out.flush();
    return {};
  }
  auto exe = launch.executable();
  if (!exe) {
    printWarning(out, "graphics worker: " + exe.error().text());
    bench::NoteUntested(gpus, selection, kFailedNote);
    return {};
  }

  // Released on every way out with the handle; the child is killed when it ends.
  Context limited = ctx.withTimeout(launch.limit);

  auto request = result::encodeJSON(GraphicsRequest{gpus, selection});
  if (!request) {
    // The inventory holds no floating-point value, so this cannot happen; still no
    // reason to start a worker that would get nothing.
    printWarning(out, "graphics worker: " + request.error().text());
    bench::NoteUntested(gpus, selection, kFailedNote);
    return {};
  }

  ProcessSpec job;
  job.argv = {*exe, kGraphicsWorkerArg};
  job.env = {format("%s=%d", kGraphicsParentEnv, static_cast<int>(::getpid()))};
  job.input = std::move(*request);
  job.maxOutput = kGraphicsAnswerLimit;
  job.onStderr = [&out](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
  };

  out << "  [Graphics] Measuring available devices\n";
  out.flush();
  auto ran = runProcess(limited, job);

  if (ran && ran->outputCut) {
    printWarning(out, "invalid response from graphics worker");
    bench::NoteUntested(gpus, selection, kFailedNote);
    return {};
  }
  if (!ran || !ran->ok()) {
    auto ended = limited.err();
    if (ended && ended->is(ErrorKind::DeadlineExceeded)) {
      printWarning(out, "graphics time limit reached");
      // A worker stuck in a driver may not even end when killed; say that it is left.
      if (ran && ran->unreaped) printWarning(out, "graphics worker: " + ran->describe());
      bench::NoteUntested(gpus, selection, kTimeLimitNote);
      return {};
    }
    printWarning(out, "graphics worker: " + (ran ? ran->describe() : ran.error().text()));
    bench::NoteUntested(gpus, selection, kFailedNote);
    return {};
  }

  GraphicsResponse response;
  auto decoded = result::decodeJSON(ran->out, response);
  if (!decoded || response.GPUs.size() != gpus.size()) {
    printWarning(out, "invalid response from graphics worker");
    bench::NoteUntested(gpus, selection, kFailedNote);
    return {};
  }
  gpus = std::move(response.GPUs);
  return response.Results ? std::move(*response.Results) : std::vector<result::Result>{};
}

int graphicsWorker(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  GraphicsRequest request;
  if (!result::decodeJSON(text, request)) return 2;

  bench::GraphicsOptions opts;
  opts.Progress = [&err](const result::TestInfo& t) {
    err << "  [Graphics] " << t.Label << "\n";
    err.flush();
  };
  opts.Warn = [&err](const std::string& line) { printWarning(err, line); };
  // No context of its own: the parent's time limit ends this process from outside.
  auto results = bench::Graphics(Context::background(), request.GPUs, request.Selection, opts);

  GraphicsResponse response;
  response.GPUs = std::move(request.GPUs);
  if (!results.empty()) response.Results = std::move(results);
  auto encoded = result::encodeJSON(response);
  if (!encoded) return 1;
  out << *encoded << "\n";
  out.flush();
  return out.good() ? 0 : 1;
}

bool bindWorkerToParent(pid_t parent, std::chrono::milliseconds limit) {
  // Asked before the check, so that a parent that dies between the two is still seen.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return false;
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    ::kill(::getpid(), SIGKILL);
  }).detach();
  return true;
}

void graphicsWorkerProcess() {
  // Started by hand there is no parent to check; the kernel link and the limit still hold.
  pid_t parent = ::getppid();
  if (const char* named = std::getenv(kGraphicsParentEnv); named != nullptr && *named != '\0')
    parent = static_cast<pid_t>(std::atol(named));
  if (!bindWorkerToParent(parent, kGraphicsWorkerLimit)) std::_Exit(1);
  int status = graphicsWorker(std::cin, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // No destructors, no library unloading: a runtime with a hung device could block in
  // them, and the answer is already written.
  std::_Exit(status);
}

}  // namespace pelmora::cli
