// Small graphics inventories shared by the graphics tests.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "result/records.hpp"

namespace pelmora::testing {

inline result::GPUInfo gpu(int id, std::string model, std::string vendor = "", std::string kind = "") {
  result::GPUInfo g;
  g.ID = id;
  g.Model = std::move(model);
  g.VendorID = std::move(vendor);
  g.Kind = std::move(kind);
  return g;
}

// The desktop of the inventory tests: an Intel iGPU and an NVIDIA card.
inline std::vector<result::GPUInfo> desktopGPUs() {
  return {gpu(0, "Intel UHD Graphics 630", "8086", "integrated"),
          gpu(1, "NVIDIA GeForce RTX 3070", "10de", "discrete")};
}

// SHA-256 in lower-case hex through OpenSSL's EVP interface, a code path of its own
// beside the program's checksum.
inline std::string sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "digest failed";
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

}  // namespace pelmora::testing
