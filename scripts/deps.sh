#!/usr/bin/env bash
# Installs the Debian packages the build needs; further words add those of:
#   package  making the .deb
#   server   the results service (pelmora-server)
#   test     the test suite (which includes making the .deb and the service's tests)
#   load     the service's load measurement (scripts/server-load.sh)
#   fuzz     the fuzz targets (clang-19 with libFuzzer)
#   lab      the machine lab (QEMU, static busybox, cpio, kmod, e2fsprogs, pci.ids, python3)
# Everything it prints goes to standard error, so a caller's standard output stays its own.
set -euo pipefail
exec 1>&2
build_pkgs=(g++ cmake ninja-build pkg-config libre2-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev opencl-headers libvulkan-dev ca-certificates)
package_pkgs=(dpkg-dev file binutils lintian)
test_pkgs=(libgtest-dev libgmock-dev pocl-opencl-icd ocl-icd-libopencl1 libvulkan1 mesa-vulkan-drivers
  glslang-tools spirv-tools vulkan-validationlayers libcpp-httplib-dev fio util-linux e2fsprogs python3 openssl
  man-db groff-base zsh clang-format-19 clang-tidy-19 python3-prometheus-client nginx-core)
server_pkgs=(libboost-dev libsqlite3-dev libpq-dev)
# The machine lab boots Debian's kernel under QEMU with an initramfs it builds itself.
lab_pkgs=(qemu-system-x86 busybox-static cpio kmod e2fsprogs pci.ids python3)
pkgs=("${build_pkgs[@]}")
# Debian 12's clang-15 cannot compile std::expected against its libstdc++; clang-19 can.
fuzz_pkgs=(clang-19 libclang-rt-19-dev)
for want in "$@"; do
  case "$want" in
  package) pkgs+=("${package_pkgs[@]}") ;;
  server) pkgs+=("${server_pkgs[@]}") ;;
  test) pkgs+=("${package_pkgs[@]}" "${test_pkgs[@]}" "${server_pkgs[@]}" postgresql chromium) ;;
  load) pkgs+=("${server_pkgs[@]}" postgresql wrk python3) ;;
  fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
  lab) pkgs+=("${lab_pkgs[@]}") ;;
  *) echo "deps.sh: unknown group $want (package, server, test, load, fuzz or lab)" >&2; exit 2 ;;
  esac
done
# Groups share packages (the test group includes the service's); each is named once.
declare -A listed=()
missing=()
for p in "${pkgs[@]}"; do
  [ -z "${listed[$p]:-}" ] || continue
  listed[$p]=1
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
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}" </dev/null
