#!/usr/bin/env bash
# Captures every machine shape of the lab inside its guest with pelmora-capture, and
# replays each capture on this machine: `pelmora -list` of the capture must print what
# the guest's own `pelmora -list` printed.
#   scripts/lab-capture.sh [SHAPE...]
# Runs the lab's -list suite (scripts/lab.sh) with pelmora-capture added to the guests;
# skips as the lab does when its packages or kernel cannot be had.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${PELMORA_BUILD_DIR:-build}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=ON --log-level=WARNING >&2
fi
cmake --build "$dir" --target pelmora pelmora-capture >&2
log=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$log" "$work"' EXIT

# The guest's user may not write in the current folder: the tarball goes to /tmp.
PELMORA_LAB_PROGRAMS="$dir/pelmora-capture" scripts/lab.sh \
  --run 'capture=sh -c "cd /tmp && pelmora-capture /tmp/capture.tar.gz && lab-export /tmp/capture.tar.gz capture.tar.gz"' \
  "$@" | tee "$log"
if grep -q '^machine lab: SKIPPED' "$log"; then exit 0; fi

out="$dir/lab/list"
failed=0 n=0
for shape in "$out"/*/; do
  name=$(basename "$shape")
  [ -f "$shape/list.stdout" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qxF "$name"; then continue; fi
  n=$((n + 1))
  if [ ! -s "$shape/files/capture.tar.gz" ]; then
    echo "FAIL $name: no capture came out of the guest (see $shape/capture.stderr)"
    failed=$((failed + 1))
    continue
  fi
  mkdir -p "$work/$name"
  tar -C "$work/$name" -xzf "$shape/files/capture.tar.gz"
  if PELMORA_FSROOT="$work/$name/pelmora-capture" "$dir/pelmora" -list >"$work/$name/list" 2>"$work/$name/err" &&
    cmp -s "$work/$name/list" "$shape/list.stdout"; then
    echo "ok   $name: the capture lists as the guest"
  else
    echo "FAIL $name: the capture lists otherwise than the guest:"
    diff "$shape/list.stdout" "$work/$name/list" | sed 's/^/    /' || true
    sed 's/^/    /' "$work/$name/err"
    failed=$((failed + 1))
  fi
done
[ "$n" -gt 0 ] || {
  echo "no shape was captured" >&2
  exit 1
}
echo "capture and replay: $((n - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
