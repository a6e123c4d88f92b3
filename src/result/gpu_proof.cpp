#include "result/gpu_proof.hpp"

namespace pelmora::result {

namespace {
// Stored rather than computed at start: the pattern digest alone covers 32 MiB. The
// graphics tests recompute all three from their definitions.
constexpr std::string_view kFP32Proof = "c17a7c4f8006b1f62d75f62fe984b79e4af5a9e96333472529ca2080f437ec4c";
constexpr std::string_view kFP16Proof = "7daca2095d0438260fa849183dfc67faa459fdf4936e1bc91eec6b281b27e4c2";
constexpr std::string_view kPatternProof = "9a2b6e2c0b2d9dec6caae299dc9b5a909763f443f1cf11a234cc4ad027601112";
}  // namespace

std::string GPUProof(std::string_view id) {
  if (id == "gpu.fp32/v1") return std::string(kFP32Proof);
  if (id == "gpu.fp16/v1") return std::string(kFP16Proof);
  if (id == "gpu.upload/v1" || id == "gpu.membw/v1") return std::string(kPatternProof);
  return {};
}

}  // namespace pelmora::result
