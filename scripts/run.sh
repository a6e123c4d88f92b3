#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs build/pelmora with the given options.
# Everything of the set-up goes to standard error; standard output is the program's own,
# so "scripts/run.sh -json ... > run.json" gives exactly the run record.
# PELMORA_BUILD_DIR chooses another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${PELMORA_BUILD_DIR:-build}
exec 3>&1 1>&2
scripts/deps.sh
echo "==> Configuring the Release build in $dir/"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF --log-level=WARNING
echo "==> Building pelmora"
cmake --build "$dir" --target pelmora
echo "==> Running $dir/pelmora $*"
exec "$dir/pelmora" "$@" 1>&3 3>&-
