#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 (libFuzzer, AddressSanitizer, UBSan) in
# build-fuzz and runs every target (or the TARGETs named) for SECONDS (default 60), at
# most two at a time,
# then prints executions and findings per target. Each target starts from its committed
# seeds (fuzz/corpus/<target>), its past findings (fuzz/regressions/<target>) and what
# earlier runs here added (build-fuzz/corpus/<target>). An input that breaks a target is
# written to build-fuzz/findings/<target>/; keep it in fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
if ! [[ $secs =~ ^[0-9]+$ ]] || [ "$secs" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
for t in "$@"; do
  if ! [ -d "fuzz/corpus/$t" ]; then
    echo "no fuzz target $t; the targets: $(ls fuzz/corpus | tr '\n' ' ')" >&2
    exit 2
  fi
done
scripts/deps.sh fuzz
dir=build-fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DPELMORA_TESTS=OFF -DPELMORA_FUZZ=ON >/dev/null
cmake --build "$dir" --target pelmora-fuzz
fuzzer=$dir/fuzz/pelmora-fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
fi
mkdir -p "$dir/logs"

run_target() {
  local t=$1 dirs=("$dir/corpus/$1" "fuzz/corpus/$1")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  rm -rf "$dir/findings/$t"
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  PELMORA_FUZZ_TARGET=$t "$fuzzer" -max_total_time="$secs" -print_final_stats=1 -timeout=30 \
    -artifact_prefix="$dir/findings/$t/" "${dirs[@]}" >"$dir/logs/$t.log" 2>&1
}

echo "Fuzzing ${#targets[@]} targets for ${secs} s each, two at a time..."
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge 2 ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

stat_of() { sed -n "s/^stat::$1: *//p" "$dir/logs/$2.log" | tail -n 1; }
total=0
printf '%-14s %14s %10s %10s %9s\n' target executions "execs/s" "new units" findings
for t in "${targets[@]}"; do
  found=$(find "$dir/findings/$t" -type f | wc -l)
  total=$((total + found))
  printf '%-14s %14s %10s %10s %9s\n' "$t" "$(stat_of number_of_executed_units "$t")" \
    "$(stat_of average_exec_per_sec "$t")" "$(stat_of new_units_added "$t")" "$found"
done
if [ "$total" -gt 0 ]; then
  echo "Findings (inputs in $dir/findings, fuzzer output in $dir/logs):"
  find "$dir/findings" -type f | sort
  exit 1
fi
echo "No findings."
