#!/usr/bin/env bash
# Installs what the results service needs, builds it in Release and runs it on this
# machine with a SQLite file, until Ctrl+C.
#
#   scripts/serve.sh [pelmora-server options]
#
# PORT (default 8080) picks the port on 127.0.0.1; the runs are kept in
# ${XDG_DATA_HOME:-~/.local/share}/pelmora/server.db unless -db says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh server
# A build folder configured before (with or without the tests) is kept as it is.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build build --target pelmora-server
data=${XDG_DATA_HOME:-$HOME/.local/share}/pelmora
mkdir -p "$data"
echo "pelmora-server on http://127.0.0.1:${PORT:-8080} (send a run with: scripts/run.sh -server http://127.0.0.1:${PORT:-8080})" >&2
exec build/pelmora-server -listen "127.0.0.1:${PORT:-8080}" -db "$data/server.db" "$@"
