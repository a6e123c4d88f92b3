#!/usr/bin/env bash
# Runs clang-tidy-19 with the checks of .clang-tidy over the program's sources, using the
# compile commands of build/ (configured by scripts/test.sh or scripts/run.sh). Files are
# checked a few at a time on PELMORA_TIDY_JOBS processes (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
jobs=${PELMORA_TIDY_JOBS:-$(nproc)}
count=$(git ls-files 'src/*.cpp' | wc -l)
git ls-files -z 'src/*.cpp' | xargs -0 -n 4 -P "$jobs" clang-tidy-19 -p build --quiet
echo "tidy: $count files checked"
