#!/usr/bin/env bash
# Measures what managing stored runs costs, on SQLite, over 1,000 stored runs (the
# reference) and over 100,000 (ten results each, filled by server_seed):
# - deleting one run with `admin delete` (median of 15, the process included);
# - `admin backup` while a sender keeps submitting runs (time and size of the copy; every
#   run answered 201 before the backup began is checked in the copy);
# - `admin export` (runs per second);
# - /metrics answers per second and time (wrk, 4 connections), and accepted runs per
#   second with the metrics address scraped 1,000 times a second against none.
#
#   scripts/manage-figures.sh [SECONDS]      (default 5, for each wrk phase)
#
# PELMORA_FIGURES_BIN names a folder holding pelmora-server and server_seed to measure
# instead of building them in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
scripts/deps.sh load
bindir=${PELMORA_FIGURES_BIN:-build}
if [ -z "${PELMORA_FIGURES_BIN:-}" ]; then
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build --target pelmora-server server_seed >/dev/null
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
# An interrupt ends the script (through the cleanup) rather than going on to the next step.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bin=$bindir/pelmora-server
run=tests/server/data/run-desktop.json
echo "pelmora-repeated-pepper-0123456789" >"$work/pepper"

# Starts the service on DB (extra options after it); sets url and pid.
start() {
  local db=$1 log=$2
  shift 2
  "$bin" -listen 127.0.0.1:0 -db "$db" -rate 0 -pepper-file "$work/pepper" "$@" 2>"$log" &
  pid=$!
  pids+=("$pid")
  url=
  for _ in $(seq 1 200); do
    url=$(sed -n 's/.*"msg":"listening","address":"\([^"]*\)".*/\1/p' "$log" | head -1)
    [ -n "$url" ] && return 0
    sleep 0.05
  done
  echo "the service did not start: $(cat "$log")" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" || true; }
now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Each request its own record: scripts/post-runs.lua.
export PELMORA_RUN_BODY="$run"
# A sender that posts runs one after the other and notes the id of each one answered.
cat >"$work/send.py" <<'PY'
import json, sys, urllib.request
url, body, out = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
n = 0
with open(out, "w", buffering=1) as f:
    while True:
        n += 1
        b = body.replace('"duration_ms":2104', '"duration_ms":%d' % (900000000 + n), 1).encode()
        req = urllib.request.Request(url + "/api/v1/runs", b, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req) as r:
            f.write(json.load(r)["id"] + "\n")
PY
rps() {  # wrk's requests/s and mean latency (ms) from its output
  python3 - "$1" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
rps = re.search(r"Requests/sec:\s+([\d.]+)", t).group(1)
m = re.search(r"Latency\s+([\d.]+)(us|ms|s)", t)
lat = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
print(rps, "%.2f" % lat)
PY
}

printf '%-10s %12s %14s %12s %12s %14s\n' runs "delete ms" "backup ms" "copy MiB" "export runs/s" "in copy"
for n in 1000 100000; do
  db=$work/runs-$n.db
  "$bindir/server_seed" "$db" "$n" "$run" >/dev/null
  ids=$(python3 - "$db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
print(" ".join(r[0] for r in c.execute("SELECT id FROM runs ORDER BY received_at DESC LIMIT 15")))
PY
)
  times=()
  for id in $ids; do
    t0=$(now_ms)
    "$bin" -db "$db" admin delete "$id" >/dev/null
    times+=($(($(now_ms) - t0)))
  done
  del=$(printf '%s\n' "${times[@]}" | median)

  start "$db" "$work/server-$n.log"
  python3 "$work/send.py" "$url" "$run" "$work/sent-$n" &
  sender=$!
  pids+=("$sender")
  sleep 1
  before=$(wc -l <"$work/sent-$n")
  head -n "$before" "$work/sent-$n" >"$work/before-$n"
  t0=$(now_ms)
  "$bin" -db "$db" admin backup "$work/copy-$n.db" >/dev/null
  bms=$(($(now_ms) - t0))
  kill "$sender"; wait "$sender" 2>/dev/null || true
  stop
  held=$(python3 - "$work/copy-$n.db" "$work/before-$n" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
ids = {r[0] for r in c.execute("SELECT id FROM runs")}
want = [l.strip() for l in open(sys.argv[2]) if l.strip()]
print("%d of %d" % (sum(1 for w in want if w in ids), len(want)))
PY
)
  mib=$(python3 -c "import os,sys; print('%.1f' % (os.path.getsize(sys.argv[1]) / 1048576))" "$work/copy-$n.db")
  t0=$(now_ms)
  "$bin" -db "$db" admin export "$work/export-$n.jsonl.gz" >"$work/export-$n.out"
  ems=$(($(now_ms) - t0))
  exported=$(sed -n 's/^exported \([0-9]*\) runs.*/\1/p' "$work/export-$n.out")
  printf '%-10s %12s %14s %12s %12s %14s\n' "$n" "$del" "$bms" "$mib" "$((exported * 1000 / (ems > 0 ? ems : 1)))" \
    "$held"
done

echo
echo "/metrics, and accepted runs/s with the metrics scraped about 1,000 times a second or not at all"
start "$work/runs-1000.db" "$work/m.log" -metrics-listen 127.0.0.1:0
murl=$(sed -n 's/.*"msg":"metrics listening","address":"\([^"]*\)".*/\1/p' "$work/m.log" | head -1)
wrk -t1 -c4 -d"${secs}s" "$murl/metrics" >"$work/wrk-m.out" 2>&1
read -r mrps mlat < <(rps "$work/wrk-m.out")
echo "GET /metrics: $mrps answers/s, mean $mlat ms"
# Side by side, alternating, three rounds: without scraping, then with about 1,000 scrapes
# a second on one kept-alive connection.
scrape() {
  python3 - "$murl" "$work/scrapes" <<'PY' &
import http.client, sys, time, urllib.parse
u = urllib.parse.urlparse(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port)
n, start = 0, time.monotonic()
while True:
    c.request("GET", "/metrics")
    c.getresponse().read()
    n += 1
    ahead = start + n / 1000 - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
    if n % 100 == 0:
        open(sys.argv[2], "w").write("%d %.1f\n" % (n, n / (time.monotonic() - start)))
PY
  scraper=$!
  pids+=("$scraper")
}
plain=() scraped=()
for round in 1 2 3; do
  wrk -t2 -c16 -d"${secs}s" -s scripts/post-runs.lua "$url/api/v1/runs" >"$work/wrk-a.out" 2>&1
  read -r r _ < <(rps "$work/wrk-a.out")
  plain+=("$r")
  scrape
  sleep 0.5
  wrk -t2 -c16 -d"${secs}s" -s scripts/post-runs.lua "$url/api/v1/runs" >"$work/wrk-b.out" 2>&1
  read -r r _ < <(rps "$work/wrk-b.out")
  scraped+=("$r")
  kill "$scraper" 2>/dev/null || true
  wait "$scraper" 2>/dev/null || true
done
stop
echo "POST /api/v1/runs runs/s without scraping: ${plain[*]} (median $(printf '%s\n' "${plain[@]}" | median))"
echo "POST /api/v1/runs runs/s while /metrics is scraped: ${scraped[*]} (median $(printf '%s\n' "${scraped[@]}" | median);" \
  "$(cut -d' ' -f2 "$work/scrapes") scrapes/s)"
