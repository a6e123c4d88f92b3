// Graphics tests: which inventory devices are wanted, the order of the two compute back
// ends (OpenCL first, Vulkan for what it left), how a runtime's device is paired with an
// inventory entry, and the note an untested entry carries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "result/catalogue.hpp"
#include "result/records.hpp"

namespace pelmora::bench {

// The callbacks the graphics tests report through: each test as it starts, and each
// warning line (no trailing newline). Either may be empty.
struct GraphicsOptions {
  std::function<void(const result::TestInfo&)> Progress;
  std::function<void(const std::string&)> Warn;

  void warn(const std::string& line) const {
    if (Warn) Warn(line);
  }
};

// What a back end, or the two in sequence, produced: the results measured so far and,
// when the runtime could not be used or the run was cancelled, the error.
struct GraphicsOutcome {
  std::vector<result::Result> results;
  std::optional<Error> error;
  // A device never finished a run: its objects, the runtime's instance and library were
  // left as they were (releasing them could block), so the process should end without
  // tearing anything down.
  bool deviceHung = false;
};

// One OpenCL device of type GPU as the OpenCL back end lists it.
struct OpenCLDevice {
  std::string name;      // reported name, trailing NUL bytes removed
  uint32_t vendor = 0;   // CL_DEVICE_VENDOR_ID, 0 when unknown
  bool layered = false;  // from a translation platform (layeredOpenCL)
};

// Pairing of runtime devices with inventory entries: per device the inventory index it
// measures or -1, and the inventory indexes more than one device claimed.
struct GraphicsAssignment {
  std::vector<int> assignment;
  std::set<int> ambiguous;
};

// A graphics device never finished a run; its objects are still in use.
inline constexpr ErrorKind kDeviceHung{"device hung"};

// How a back end names itself where the shared measure-and-record loop writes: the API
// recorded on a tested entry, the words after the model in a warning ("" or " (Vulkan)"),
// the note of an entry several devices claimed, and that of a wanted entry none matched.
struct BackendNames {
  const char* API;
  const char* warningTag;
  const char* ambiguous;
  const char* unmatched;
};

// Measures one runtime device (by its index in the pairing) for the inventory entry ID.
using MeasureDevice = std::function<Result<std::vector<result::Result>>(std::size_t device, int id)>;

// Measures every device the pairing gives an entry, in device order: a tested entry gets
// its API and loses its note; a failure becomes the entry's note and a warning ("graphics
// MODEL<tag>: error") and, when the device hung, sets out.deviceHung. The wanted entries
// left untested then get the unmatched note. A cancelled context ends the loop between
// devices with its error in out.
void measurePaired(const Context& ctx, std::vector<result::GPUInfo>& gpus, std::string_view selection,
                   const GraphicsOptions& opts, const GraphicsAssignment& pairing, const BackendNames& names,
                   const MeasureDevice& measure, GraphicsOutcome& out);

// Entry points of the two back ends, and the back-end choice (the value of
// PELMORA_GPU_API, none when unset). Tests substitute their own.
using GraphicsBackend = std::function<GraphicsOutcome(const Context&, std::vector<result::GPUInfo>&, const std::string&,
                                                      const GraphicsOptions&)>;
struct GraphicsBackends {
  GraphicsBackend openCL;
  GraphicsBackend vulkan;
  std::optional<std::string> api;
};
// The real back ends and the environment's choice.
GraphicsBackends defaultGraphicsBackends();

// Runs the graphics tests on the wanted entries; never fails: problems become notes on
// the entries and warnings.
std::vector<result::Result> Graphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                     const std::string& selection, const GraphicsOptions& opts);
std::vector<result::Result> Graphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                     const std::string& selection, const GraphicsOptions& opts,
                                     const GraphicsBackends& backends);

// OpenCL first, then Vulkan for the entries left untested, with the fall-back rules.
GraphicsOutcome benchmarkGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                  const GraphicsOptions& opts);
GraphicsOutcome benchmarkGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                  const GraphicsOptions& opts, const GraphicsBackends& backends);

bool gpuWanted(std::string_view selection, const result::GPUInfo& g);
bool GraphicsWanted(const std::vector<result::GPUInfo>& gpus, std::string_view selection);
// Writes note into every wanted entry that is not Tested and has no note yet.
void NoteUntested(std::vector<result::GPUInfo>& gpus, std::string_view selection, const std::string& note);

std::string graphicsFailureNote(const Error& err);
std::string graphicsMeasureNote(const Error& err);

// The comparable form of a device or model name.
std::string graphicsKey(std::string_view name);
bool softwareGraphics(std::string_view name);
// Index of the single non-virtual entry a device matches, or -1.
int graphicsMatch(const std::vector<result::GPUInfo>& gpus, std::string_view name);
int graphicsMatchVendor(const std::vector<result::GPUInfo>& gpus, uint32_t vendor);
// Whether an OpenCL platform translates to another API (and so yields to a native one).
bool layeredOpenCL(std::string_view platform);
GraphicsAssignment assignGraphics(const std::vector<result::GPUInfo>& gpus, const std::vector<OpenCLDevice>& devices,
                                  std::string_view selection);

}  // namespace pelmora::bench
