#!/usr/bin/env bash
# Installs the Debian packages the build needs; "package" adds what making the .deb
# needs, "test" what the test suite needs (which includes making the .deb), "fuzz" what
# the fuzz targets need. Everything it prints goes to standard error, so a caller's
# standard output stays its own.
set -euo pipefail
exec 1>&2
build_pkgs=(g++ cmake ninja-build pkg-config libre2-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev opencl-headers libvulkan-dev ca-certificates)
package_pkgs=(dpkg-dev file binutils)
test_pkgs=(libgtest-dev libgmock-dev pocl-opencl-icd ocl-icd-libopencl1 libvulkan1 mesa-vulkan-drivers
  glslang-tools spirv-tools vulkan-validationlayers libcpp-httplib-dev fio util-linux e2fsprogs python3 openssl
  man-db groff-base zsh)
pkgs=("${build_pkgs[@]}")
# Debian 12's clang-15 cannot compile std::expected against its libstdc++; clang-19 can.
fuzz_pkgs=(clang-19 libclang-rt-19-dev)
case "${1:-}" in
  package) pkgs+=("${package_pkgs[@]}") ;;
  test) pkgs+=("${package_pkgs[@]}" "${test_pkgs[@]}") ;;
  fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "==> Build dependencies: all installed"
  exit 0
fi
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "==> Installing ${#missing[@]} Debian packages with apt-get: ${missing[*]}"
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
