// The OpenCL compute back end.
#pragma once

#include "bench/gpu/graphics.hpp"

namespace pelmora::bench {

// Measures the wanted entries through the OpenCL runtime. Fails only when the runtime
// cannot be used ("OpenCL runtime unavailable: ...", or a missing entry point) or when
// the context is cancelled between devices; per-device trouble becomes a note.
GraphicsOutcome benchmarkOpenCL(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                const std::string& selection, const GraphicsOptions& opts);

}  // namespace pelmora::bench
