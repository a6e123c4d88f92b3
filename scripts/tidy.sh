#!/usr/bin/env bash
# Runs clang-tidy-19 with the checks of .clang-tidy over the program's sources, using the
# compile commands of build/ (configured by scripts/test.sh or scripts/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
mapfile -t files < <(git ls-files 'src/*.cpp')
clang-tidy-19 -p build --quiet "${files[@]}"
