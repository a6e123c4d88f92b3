#!/usr/bin/env bash
# The machine lab: boots Debian's kernel under QEMU (software emulation, no KVM needed)
# once per machine shape in tests/lab/shapes, with the freshly built pelmora inside, and
# holds its output against each shape's expectations.
#   scripts/lab.sh [-full] [--run NAME=COMMAND]... [SHAPE...]
# Without -full it runs each shape's -list suite (a few minutes); -full adds the file
# tests, direct reads and a whole run on the emulated drives. Installs its packages and
# fetches the kernel once (kept in ~/.cache/pelmora-lab). Without them (no package
# mirror), it says so and skips; PELMORA_LAB=require makes that a failure.
# PELMORA_BUILD_DIR names the build folder (default build); PELMORA_LAB_PROGRAMS adds
# programs (paths, separated by spaces) to the guest's /usr/bin. Options from --run on
# go to tests/lab/lab.py (--run NAME=COMMAND adds a command to every shape).
set -euo pipefail
cd "$(dirname "$0")/.."
full=()
if [ "${1:-}" = -full ]; then
  full=(--full)
  shift
fi
dir=${PELMORA_BUILD_DIR:-build}
skip() {
  echo "machine lab: SKIPPED, $*"
  [ "${PELMORA_LAB:-}" = require ] && exit 1
  exit 0
}
scripts/deps.sh lab || skip "its Debian packages could not be installed (no package mirror?)"
tree=$(tests/lab/kernel.sh) || skip "Debian's kernel package could not be fetched (no package mirror?)"
if [ ! -f "$dir/build.ninja" ]; then
  echo "==> Configuring $dir/" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=ON --log-level=WARNING >&2
fi
echo "==> Building pelmora and the lab's helpers" >&2
cmake --build "$dir" --target pelmora lab_probe disk_probe >&2
mkdir -p "$dir/lab"
echo "==> Building the initramfs" >&2
read -r -a extra <<<"${PELMORA_LAB_PROGRAMS:-}"
tests/lab/initramfs.sh "$tree" "$dir/lab/initramfs.gz" "$dir/pelmora" "$dir/tests/lab_probe" "$dir/tests/disk_probe" \
  "${extra[@]}"
kernel=$(ls "$tree"/boot/vmlinuz-* | head -n1)
out="$dir/lab/list"
[ ${#full[@]} -eq 0 ] || out="$dir/lab/full"
exec python3 tests/lab/lab.py --kernel "$kernel" --initramfs "$dir/lab/initramfs.gz" --out "$out" \
  --images "$dir/lab/images" "${full[@]}" "$@"
