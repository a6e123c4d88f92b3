#!/usr/bin/env bash
# Compares the storage tests with fio doing the same work on the same folder, and the
# direct reads with fio on the same loop device (root only), in one run.
#
#   scripts/disk-compare.sh [FOLDER] [ROUNDS]
#
# FOLDER defaults to a fresh folder under $TMPDIR (or /tmp); ROUNDS (default 3) runs of
# each tool alternate, and the medians of the runs are compared. Needs fio and a build
# with the test suite (build/tests/disk_probe). Uses about 1.3 GiB of the folder's disk
# while it runs and removes everything it made. On a folder in memory (/dev/shm) the
# figures compare the two tools' own overhead rather than a drive.
set -euo pipefail
cd "$(dirname "$0")/.."
probe=build/tests/disk_probe
[ -x "$probe" ] || { echo "build first: $probe is missing" >&2; exit 1; }
command -v fio >/dev/null || { echo "fio is missing (scripts/deps.sh test installs it)" >&2; exit 1; }

base=${1:-}
rounds=${2:-3}
work=$(mktemp -d "${base:-${TMPDIR:-/tmp}}/disk-compare-XXXXXX")
loop=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
# An interrupt ends the script (through the cleanup) rather than going on to the next step.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

size=512M
declare -A vals  # "<tool> <test>" -> space-separated values of the runs

add() { vals["$1 $2"]="${vals["$1 $2"]:-} $3"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# One value from fio's JSON: read or write bandwidth in MiB/s, or read IOPS.
fiojq() {
  python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; k=sys.argv[1]
print({"wbw": j["write"]["bw_bytes"]/1048576, "rbw": j["read"]["bw_bytes"]/1048576, "iops": j["read"]["iops"]}[k])' "$1"
}
# The buffer is mapped memory, as the storage tests' buffer is, and fio keeps no per-I/O
# latency records, which the storage tests do not keep either.
fiorun() { fio --output-format=json --name=job --ioengine=psync --iodepth=1 --numjobs=1 --iomem=mmap --gtod_reduce=1 "$@"; }

# fio's sequential write: 1 MiB writes of the whole file and one fsync at the end,
# three passes over the same file (the first one allocates it), as the write test does.
# The write test's later passes overwrite pages its earlier ones left in the file cache,
# so fio must not drop the file's cache before each pass as it does by default.
fio_file() {
  local f="$work/fio.dat" w=() r=()
  for p in 1 2 3; do
    w+=("$(fiorun --filename="$f" --rw=write --bs=1M --size=$size --end_fsync=1 --invalidate=0 | fiojq wbw)")
  done
  for p in 1 2 3; do r+=("$(fiorun --filename="$f" --rw=read --bs=1M --size=$size --direct=1 | fiojq rbw)"); done
  local rnd
  rnd=$(fiorun --filename="$f" --rw=randread --bs=4k --size=$size --direct=1 --time_based --runtime=4 \
    --randrepeat=0 | fiojq iops)
  rm -f "$f"
  add fio disk.seqwrite/v1 "$(printf '%s\n' "${w[@]}" | median)"
  add fio disk.seqread/v1 "$(printf '%s\n' "${r[@]}" | median)"
  add fio disk.rand4k/v1 "$rnd"
}

pelmora_file() {
  while read -r id value _; do add pelmora "$id" "$value"; done < <("$probe" file "$work")
}

# Direct reads: a loop device with direct I/O over a file of real data in the folder.
raw_setup() {
  [ "$(id -u)" -eq 0 ] || { echo "not root: skipping the direct-read comparison" >&2; return 1; }
  command -v losetup >/dev/null || { echo "losetup missing: skipping the direct-read comparison" >&2; return 1; }
  fio --name=fill --filename="$work/raw.img" --rw=write --bs=1M --size=768M --end_fsync=1 >/dev/null
  loop=$(losetup --find --show --direct-io=on "$work/raw.img")
  # One full read first, so that neither tool profits from caches below the device
  # that the other one warmed.
  fio --name=warm --filename="$loop" --readonly --rw=read --bs=1M --direct=1 >/dev/null
}
# The same pattern as the direct sequential read: 128 MiB from the start of each third.
fio_raw() {
  local s=() third=$((768 / 3))
  for k in 0 1 2; do
    s+=("$(fiorun --filename="$loop" --readonly --rw=read --bs=1M --direct=1 --offset=$((third * k))M --size=128M \
      | fiojq rbw)")
  done
  add fio disk.raw.seqread/v1 "$(printf '%s\n' "${s[@]}" | median)"
  add fio disk.raw.rand4k/v1 "$(fiorun --filename="$loop" --readonly --rw=randread --bs=4k --direct=1 \
    --time_based --runtime=2.25 --randrepeat=0 | fiojq iops)"
}
pelmora_raw() {
  while read -r id value _; do add pelmora "$id" "$value"; done < <("$probe" raw "$loop" $((768 << 20)))
}

echo "folder: $work ($(df -P "$work" | awk 'NR==2 {print $1}')), $rounds rounds" >&2
for i in $(seq "$rounds"); do
  echo "round $i: file tests" >&2
  if [ $((i % 2)) -eq 1 ]; then pelmora_file; fio_file; else fio_file; pelmora_file; fi
done
tests=(disk.seqwrite/v1 disk.seqread/v1 disk.rand4k/v1)
if raw_setup; then
  for i in $(seq "$rounds"); do
    echo "round $i: direct reads" >&2
    if [ $((i % 2)) -eq 1 ]; then pelmora_raw; fio_raw; else fio_raw; pelmora_raw; fi
  done
  tests+=(disk.raw.seqread/v1 disk.raw.rand4k/v1)
fi

printf '%-22s %12s %12s %8s   %s\n' test pelmora fio ratio "runs (pelmora | fio)"
for t in "${tests[@]}"; do
  p=$(echo "${vals["pelmora $t"]:-}" | median)
  f=$(echo "${vals["fio $t"]:-}" | median)
  ratio=$(awk -v a="$p" -v b="$f" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "-"}')
  printf '%-22s %12.1f %12.1f %8s   %s |%s\n' "$t" "$p" "$f" "$ratio" "${vals["pelmora $t"]:-}" "${vals["fio $t"]:-}"
done
