#!/usr/bin/env bash
# Installs what is missing, builds in Release with the test suite and runs every test.
# PELMORA_SANITIZE=1 builds and runs the suite under AddressSanitizer + UBSan instead,
# PELMORA_SANITIZE=thread under ThreadSanitizer; each has its own build folder.
# The Release build then runs the machine lab's -list suite with a capture of each shape
# replayed on this machine (scripts/lab-capture.sh around scripts/lab.sh, a few minutes
# under emulation).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
dir=build
args=(-DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=ON)
case "${PELMORA_SANITIZE:-0}" in
  0 | "") ;;
  1)
    dir=build-sanitize
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=ON -DPELMORA_SANITIZE=ON)
    ;;
  thread)
    dir=build-tsan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=ON -DPELMORA_SANITIZE=thread)
    # Stop at the first report, with the stacks of both accesses.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
    ;;
  *)
    echo "PELMORA_SANITIZE must be 1 or thread" >&2
    exit 2
    ;;
esac
echo "==> Configuring $dir/" >&2
cmake -S . -B "$dir" -G Ninja "${args[@]}" --log-level=WARNING
echo "==> Building pelmora and its tests" >&2
cmake --build "$dir"
echo "==> Running the tests" >&2
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" </dev/null
if [ "$dir" = build ]; then
  echo "==> Running the machine lab" >&2
  PELMORA_BUILD_DIR="$dir" scripts/lab-capture.sh
else
  echo "machine lab: SKIPPED, it runs with the Release build (scripts/test.sh without PELMORA_SANITIZE)"
fi
