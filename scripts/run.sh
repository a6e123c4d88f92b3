#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs build/pelmora with the given options.
# Everything of the set-up goes to standard error; standard output is the program's own,
# so "scripts/run.sh -json ... > run.json" gives exactly the run record.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 3>&1 1>&2
scripts/deps.sh
echo "==> Configuring the Release build in build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF --log-level=WARNING
echo "==> Building pelmora"
cmake --build build --target pelmora
echo "==> Running build/pelmora $*"
exec build/pelmora "$@" 1>&3 3>&-
