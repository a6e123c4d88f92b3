#include "bench/gpu/graphics.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "bench/gpu/opencl.hpp"
#include "bench/gpu/vulkan.hpp"

namespace pelmora::bench {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Some wanted entry is still untested: the Vulkan pass has work to do.
bool graphicsLeft(const std::vector<result::GPUInfo>& gpus, std::string_view selection) {
  for (const auto& g : gpus)
    if (gpuWanted(selection, g) && !g.Tested) return true;
  return false;
}

bool graphicsNoted(const std::vector<result::GPUInfo>& gpus) {
  for (const auto& g : gpus)
    if (!g.Note.empty()) return true;
  return false;
}

void append(std::vector<result::Result>& to, std::vector<result::Result>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

GraphicsBackends defaultGraphicsBackends() {
  GraphicsBackends b{benchmarkOpenCL, benchmarkVulkan, std::nullopt};
  if (const char* v = std::getenv("PELMORA_GPU_API")) b.api = v;
  return b;
}

bool gpuWanted(std::string_view selection, const result::GPUInfo& g) {
  if (g.Kind == "virtual") return false;
  if (selection == "none") return false;
  if (selection.empty() || selection == "all") return true;
  return selection == std::to_string(g.ID);
}

bool GraphicsWanted(const std::vector<result::GPUInfo>& gpus, std::string_view selection) {
  for (const auto& g : gpus)
    if (gpuWanted(selection, g)) return true;
  return false;
}

void NoteUntested(std::vector<result::GPUInfo>& gpus, std::string_view selection, const std::string& note) {
  for (auto& g : gpus)
    if (gpuWanted(selection, g) && !g.Tested && g.Note.empty()) g.Note = note;
}

void measurePaired(const Context& ctx, std::vector<result::GPUInfo>& gpus, std::string_view selection,
                   const GraphicsOptions& opts, const GraphicsAssignment& pairing, const BackendNames& names,
                   const MeasureDevice& measure, GraphicsOutcome& out) {
  for (int a : pairing.ambiguous) gpus[static_cast<std::size_t>(a)].Note = names.ambiguous;
  for (std::size_t d = 0; d < pairing.assignment.size(); ++d) {
    const int a = pairing.assignment[d];
    if (a < 0) continue;
    if (auto e = ctx.err()) {
      out.error = *e;
      return;
    }
    result::GPUInfo& entry = gpus[static_cast<std::size_t>(a)];
    auto measured = measure(d, entry.ID);
    if (!measured) {
      if (measured.error().is(kDeviceHung)) out.deviceHung = true;
      entry.Note = graphicsMeasureNote(measured.error());
      opts.warn(format("graphics %s%s: %s", entry.Model.c_str(), names.warningTag, measured.error().text().c_str()));
      continue;
    }
    entry.Tested = true;
    entry.Note.clear();
    entry.API = names.API;
    append(out.results, std::move(*measured));
  }
  NoteUntested(gpus, selection, names.unmatched);
}

std::string graphicsFailureNote(const Error& err) {
  const std::string& t = err.text();
  if (err.is(ErrorKind::DeadlineExceeded) || contains(t, "time limit")) return "graphics time limit reached";
  if (contains(t, "no OpenCL or Vulkan runtime")) return "no OpenCL or Vulkan runtime";
  if (contains(t, "OpenCL runtime unavailable")) return "OpenCL runtime unavailable";
  return "graphics test failed";
}

std::string graphicsMeasureNote(const Error& err) {
  if (contains(err.text(), "reference output did not match")) return "graphics test gave wrong results";
  return graphicsFailureNote(err);
}

GraphicsOutcome benchmarkGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                  const GraphicsOptions& opts) {
  return benchmarkGraphics(ctx, gpus, selection, opts, defaultGraphicsBackends());
}

GraphicsOutcome benchmarkGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                  const GraphicsOptions& opts, const GraphicsBackends& backends) {
  GraphicsOutcome out;
  if (gpus.empty()) return out;
  // Only the exact lower-case values choose a back end; anything else means both.
  const std::string api = backends.api.value_or("");

  std::optional<Error> openCLError;
  if (api != "vulkan") {
    auto cl = backends.openCL(ctx, gpus, selection, opts);
    append(out.results, std::move(cl.results));
    openCLError = std::move(cl.error);
    if (auto e = ctx.err()) {
      out.error = *e;
      return out;
    }
    if (api == "opencl") {
      out.error = std::move(openCLError);
      return out;
    }
  }

  if (graphicsLeft(gpus, selection)) {
    auto vk = backends.vulkan(ctx, gpus, selection, opts);
    append(out.results, std::move(vk.results));
    if (!vk.error || !vk.error->is(kVulkanUnavailable)) {
      out.error = std::move(vk.error);
      return out;
    }
    if (!openCLError && api != "vulkan") return out;
    out.error = Error("no OpenCL or Vulkan runtime");
    return out;
  }
  // Everything wanted was measured: an OpenCL loading error no longer matters.
  return out;
}

std::vector<result::Result> Graphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                     const std::string& selection, const GraphicsOptions& opts) {
  return Graphics(ctx, gpus, selection, opts, defaultGraphicsBackends());
}

std::vector<result::Result> Graphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                     const std::string& selection, const GraphicsOptions& opts,
                                     const GraphicsBackends& backends) {
  if (!GraphicsWanted(gpus, selection)) return {};
  auto out = benchmarkGraphics(ctx, gpus, selection, opts, backends);
  if (out.error) {
    opts.warn("graphics: " + out.error->text());
    NoteUntested(gpus, selection, graphicsFailureNote(*out.error));
  }
  for (const auto& g : gpus)
    if (!g.Note.empty()) opts.warn(g.Model + ": " + g.Note);
  if (out.error || !out.results.empty()) return std::move(out.results);
  if (!graphicsNoted(gpus)) opts.warn("no usable graphics found, skipping the graphics test");
  return std::move(out.results);
}

}  // namespace pelmora::bench
