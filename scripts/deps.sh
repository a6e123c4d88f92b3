#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the test suite; with "fuzz",
# the fuzz targets) needs.
set -euo pipefail
build_pkgs=(g++ cmake ninja-build pkg-config libre2-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev opencl-headers libvulkan-dev ca-certificates)
test_pkgs=(libgtest-dev libgmock-dev pocl-opencl-icd ocl-icd-libopencl1 libvulkan1 mesa-vulkan-drivers
  glslang-tools spirv-tools vulkan-validationlayers libcpp-httplib-dev fio util-linux e2fsprogs python3 openssl)
pkgs=("${build_pkgs[@]}")
# Debian 12's clang-15 cannot compile std::expected against its libstdc++; clang-19 can.
fuzz_pkgs=(clang-19 libclang-rt-19-dev)
[ "${1:-}" = test ] && pkgs+=("${test_pkgs[@]}")
[ "${1:-}" = fuzz ] && pkgs+=("${fuzz_pkgs[@]}")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
