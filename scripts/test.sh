#!/usr/bin/env bash
# Installs what is missing, builds in Release with the test suite and runs every test.
# PELMORA_SANITIZE=1 builds and runs the suite under AddressSanitizer + UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
dir=build
args=(-DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=ON)
if [ "${PELMORA_SANITIZE:-0}" = 1 ]; then
  dir=build-sanitize
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=ON -DPELMORA_SANITIZE=ON)
fi
echo "==> Configuring $dir/" >&2
cmake -S . -B "$dir" -G Ninja "${args[@]}" --log-level=WARNING
echo "==> Building pelmora and its tests" >&2
cmake --build "$dir"
echo "==> Running the tests" >&2
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" </dev/null
