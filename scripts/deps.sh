#!/usr/bin/env bash
# Installs the Debian packages the build needs, and with further words those of:
#   server  the results service (pelmora-server)
#   test    the test suite (which also builds and runs the service)
#   load    the service's load measurement (scripts/server-load.sh)
set -euo pipefail
build_pkgs=(g++ cmake ninja-build pkg-config libre2-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev opencl-headers libvulkan-dev ca-certificates)
test_pkgs=(libgtest-dev libgmock-dev pocl-opencl-icd ocl-icd-libopencl1 libvulkan1 mesa-vulkan-drivers
  glslang-tools spirv-tools vulkan-validationlayers libcpp-httplib-dev fio util-linux e2fsprogs python3 openssl)
server_pkgs=(libcpp-httplib-dev libsqlite3-dev libpq-dev)
pkgs=("${build_pkgs[@]}")
for want in "$@"; do
  case "$want" in
  server) pkgs+=("${server_pkgs[@]}") ;;
  test) pkgs+=("${test_pkgs[@]}" "${server_pkgs[@]}" postgresql chromium) ;;
  load) pkgs+=("${server_pkgs[@]}" postgresql wrk python3) ;;
  *) echo "deps.sh: unknown group $want (server, test or load)" >&2; exit 2 ;;
  esac
done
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
