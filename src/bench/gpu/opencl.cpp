#include "bench/gpu/opencl.hpp"

namespace pelmora::bench {

// This build has no OpenCL measurement code yet, so the runtime is unusable from here:
// report exactly that, in the form a loader failure takes, and leave the notes to the
// caller.
GraphicsOutcome benchmarkOpenCL(const Context&, std::vector<result::GPUInfo>&, const std::string&,
                                const GraphicsOptions&) {
  return {{}, wrap("OpenCL runtime unavailable", Error("no OpenCL back end in this build"))};
}

}  // namespace pelmora::bench
