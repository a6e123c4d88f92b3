#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs build/pelmora with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build build --target pelmora
exec build/pelmora "$@"
