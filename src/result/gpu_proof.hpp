// The proof each graphics test must reproduce: the SHA-256 digest (lower-case
// hexadecimal) of the output a correct device produces for the reference workload.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::result {

// The expected proof of a graphics test id; empty for any other id.
//   gpu.fp32/v1: digest of the 65536 bytes whose byte i is the low 8 bits of the FP32
//                kernel's expected value for index i, rounded to the nearest integer;
//   gpu.fp16/v1: digest of the 65536 bytes whose byte i is i mod 256;
//   gpu.upload/v1, gpu.membw/v1: digest of the 32 MiB reference pattern.
std::string GPUProof(std::string_view id);

}  // namespace pelmora::result
