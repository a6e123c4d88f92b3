#!/usr/bin/env bash
# Measures pelmora-server under load on this machine, with wrk against 127.0.0.1 only:
# accepted submissions per second and their 99th-percentile answer time, with SQLite and
# with PostgreSQL (a throw-away cluster), and run-page and comparison-page views per
# second. The rate limit is lifted for the measurement. Each phase is bounded in time
# and connections; everything started is stopped and removed at the end.
#
# Then /healthz while 300 connections trickle one header line every 2 s and 40 send
# nothing, and the server's memory after 20 MiB of header lines on one connection, after
# 20 connections with a 20 MiB chunk extension each and after a 50 MiB trailer section
# (with /healthz meanwhile); /healthz while nine networks hold every connection silent,
# while nobody reads standard error, and while another session locks the runs table
# (PostgreSQL).
#
# Last, comparison-page views per second over 1,000 and over 100,000 stored runs (ten
# results each, filled by server_seed through the store's bulk insert), on SQLite and on
# PostgreSQL: the page's cost should not grow with the number of runs; over 100,000 runs
# also a processor-and-disk scope with runs beside one with none. Then over 100,000
# runs whose figures lie within about 1 % of each other, as many runs of one machine do,
# so that a few buckets hold them all: nor with the number of runs in one bucket. Beside
# each comparison page, the first run's page (with its standings), its processor's model
# page and a model search.
#
#   scripts/server-load.sh [SECONDS] [CONNECTIONS]     (defaults 10 and 16)
#
# PELMORA_LOAD_PHASES=compare runs only the last part; =transport all but the last;
# =submit only submissions, several rounds with the binaries in turn (below).
# PELMORA_LOAD_ENGINES=sqlite or =postgres limits the last part to one engine.
#
# PELMORA_SERVER_BINS names the server binaries to measure one after the other in the same
# run (default: build/pelmora-server), for example this tree's and an older build's; the
# comparison part seeds with the server_seed beside each.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-16}
scripts/deps.sh load
# A build folder configured before (with or without the tests) is kept as it is.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build build --target pelmora-server server_seed >/dev/null
bins=${PELMORA_SERVER_BINS:-build/pelmora-server}
phases=${PELMORA_LOAD_PHASES:-all}

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  # Whatever else still runs in the background: load clients, the stalled reader, a lock.
  local left
  left=$(jobs -p)
  if [ -n "$left" ]; then kill $left 2>/dev/null || true; wait $left 2>/dev/null || true; fi
  for pg in pg pg1 pg2 pg3; do scripts/pg-cluster.sh stop "$work/$pg" 2>/dev/null || true; done
  rm -rf "$work"
}
# An interrupt ends the script (through the cleanup) rather than going on to the next step.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cp tests/server/data/run-desktop.json "$work/run.json"
# Each request its own record: scripts/post-runs.lua.
export PELMORA_RUN_BODY="$work/run.json"

# Clients that hold connections open: $1 port, $2 trickling, $3 silent, $4 seconds. A
# trickling one sends a request line, then one header line every 2 s.
cat >"$work/slow.py" <<'PY'
import socket, sys, time
port, trickling, silent, secs = (int(a) for a in sys.argv[1:5])
def connect():
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    return s
slow = [connect() for _ in range(trickling)]
quiet = [connect() for _ in range(silent)]
for s in slow:
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: load\r\n")
end = time.time() + secs
n = 0
while time.time() < end:
    time.sleep(2)
    n += 1
    for s in slow:
        try:
            s.send(b"X-Slow-%d: still here\r\n" % n)
        except OSError:
            pass
PY
# 20 MiB of header lines on one connection ($1 port); prints the first line of the answer.
cat >"$work/flood.py" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
line = b"X-Filler: " + b"f" * 54 + b"\r\n"
chunk = line * (1 << 14)
try:
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: load\r\n")
    for _ in range(20):
        s.sendall(chunk)
    s.sendall(b"\r\n")
except OSError:
    pass
s.settimeout(30)
try:
    print(s.recv(200).split(b"\r\n")[0].decode() or "(closed)")
except OSError as e:
    print(f"(no answer: {e})")
PY

# Floods inside a request's body: $1 port, $2 "extension" (20 connections, a 20 MiB chunk
# extension each) or "trailer" (one connection, a 50 MiB trailer section); prints the
# first line of each answer, counted.
cat >"$work/body_flood.py" <<'PY'
import collections, socket, sys, threading
port, kind = int(sys.argv[1]), sys.argv[2]
head = b"POST /api/v1/runs HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
answers = collections.Counter()
def one(start, filler, total):
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(head + start)
        sent = 0
        while sent < total:
            s.sendall(filler)
            sent += len(filler)
    except OSError:
        pass
    s.settimeout(30)
    try:
        answers[s.recv(200).split(b"\r\n")[0].decode() or "(closed)"] += 1
    except OSError as e:
        answers[f"(no answer: {e})"] += 1
if kind == "extension":
    jobs = [(b"1;ext=", b"e" * (1 << 20), 20 << 20)] * 20
else:
    line = b"X-Trailer: " + b"t" * 100 + b"\r\n"
    jobs = [(b"2\r\n{}\r\n0\r\n", line * 8192, 50 << 20)]
threads = [threading.Thread(target=one, args=j) for j in jobs]
for t in threads: t.start()
for t in threads: t.join()
print(", ".join(f"{n}x {a}" for a, n in answers.items()))
PY
# Silent connections from $3 networks 127.0.N.0/24, $4 each: $1 port, $2 seconds.
cat >"$work/networks.py" <<'PY'
import socket, sys, time
port, secs, nets, each = (int(a) for a in sys.argv[1:5])
held = []
for n in range(1, nets + 1):
    for h in range(1, each + 1):
        s = socket.socket()
        s.bind((f"127.0.{n}.{h % 250 + 1}", 0))
        s.connect(("127.0.0.1", port))
        held.append(s)
time.sleep(secs)
PY

start_server() {  # $1 database, then extra flags; sets server_pid and url
  : >"$work/server.log"
  # The key pepper from the environment: none is made in the working folder for
  # PostgreSQL, and builds from before the pepper ignore it.
  PELMORA_SERVER_PEPPER=load-test-pepper-0123456789 \
    "$bin" -listen 127.0.0.1:0 -rate 0 -db "$@" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 100); do
    url=$(grep -o '"address":"http://127.0.0.1:[0-9]*' "$work/server.log" | head -1 | cut -d'"' -f4 || true)
    [ -n "$url" ] && return 0
    sleep 0.1
  done
  echo "the server did not start:" >&2; cat "$work/server.log" >&2; exit 1
}
stop_server() {
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
}
# wrk's figures as "requests/s p99 non2xx total"
measure() {  # $@: wrk arguments after the common ones
  wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s --latency "$@" >"$work/wrk.out" 2>&1
  python3 - "$work/wrk.out" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
def ms(v, unit): return float(v) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", t)
if not p99:  # no request finished
    p99 = re.match(r"(nan)(ms)", "nanms")
total = int(re.search(r"(\d+) requests in", t).group(1))
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
errs = re.search(r"Socket errors: (.*)", t)
print(f"{rps:.0f} {ms(*p99.groups()):.2f} {int(bad.group(1)) if bad else 0} {total} {errs.group(1).replace(' ', '') if errs else 'none'}")
PY
}

report_submissions() {  # $1 what is measured; sets accepted_rate
  read -r rps p99 bad total errs < <(measure -s scripts/post-runs.lua "$url/api/v1/runs")
  accepted_rate=$(python3 -c "print(f'{($total - $bad) / $secs:.0f}')")
  echo "$1: $accepted_rate accepted runs/s (wrk: $rps answers/s, $bad refused of $total), p99 ${p99} ms, socket errors: $errs"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); wrk -t2 -c$conns -d${secs}s per phase" >&2

# /healthz while a load started in the background runs: $1 what it is, $2 its pid,
# which is stopped after.
health_while() {
  sleep 2
  read -r rps p99 bad total errs < <(conns=4 measure "$url/healthz")
  echo "/healthz $1: $rps answers/s, p99 $p99 ms, $bad not 200 of $total, socket errors: $errs"
  kill "$2" 2>/dev/null || true
  wait "$2" 2>/dev/null || true
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }

# Submissions alone, the binaries in turn: PELMORA_LOAD_ROUNDS rounds (5 unless given),
# the binaries' order alternating from round to round, each on a fresh SQLite file and
# a fresh PostgreSQL cluster; then each binary's median accepted runs/s per engine and
# its ratio to the first binary's median.
if [ "$phases" = submit ]; then
  read -ra list <<<"$bins"
  rounds=${PELMORA_LOAD_ROUNDS:-5}
  : >"$work/submit.txt"
  for round in $(seq 1 "$rounds"); do
    order=("${list[@]}")
    if [ $((round % 2)) -eq 0 ]; then
      order=()
      for ((i = ${#list[@]} - 1; i >= 0; i--)); do order+=("${list[$i]}"); done
    fi
    for bin in "${order[@]}"; do
      for engine in ${PELMORA_LOAD_ENGINES:-sqlite postgres}; do
        if [ "$engine" = sqlite ]; then
          rm -f "$work/submit.db"*
          start_server "$work/submit.db"
        elif address=$(scripts/pg-cluster.sh start "$work/pg" 2>"$work/pg.why"); then
          start_server "$address"
        else
          echo "PostgreSQL skipped: $(cat "$work/pg.why")"; continue
        fi
        report_submissions "round $round, $engine, $bin"
        echo "$engine $bin $accepted_rate" >>"$work/submit.txt"
        stop_server
        if [ "$engine" = postgres ]; then scripts/pg-cluster.sh stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "${work:?}/pg"; fi
      done
    done
  done
  python3 - "$work/submit.txt" "${list[0]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
first = sys.argv[2]
for engine in dict.fromkeys(r[0] for r in rows):
    med = {b: statistics.median(float(r[2]) for r in rows if r[0] == engine and r[1] == b)
           for b in dict.fromkeys(r[1] for r in rows if r[0] == engine)}
    for b, m in med.items():
        print(f"{engine} submissions, {b}: median {m:.0f} accepted runs/s, {m / med[first]:.2f}x of {first}")
PY
  exit 0
fi

n=0
[ "$phases" = compare ] && bins=""
for bin in $bins; do
n=$((n + 1))
echo "== $bin"
db="$work/runs-$n.db"
start_server "$db"
report_submissions "SQLite submissions"
stored=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from runs').fetchone()[0])" "$db")
echo "  runs stored in the SQLite file: $stored"
id=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select id from runs limit 1').fetchone()[0])" "$db")
read -r rps p99 bad total errs < <(measure "$url/runs/$id")
echo "run page views (SQLite): $rps pages/s, p99 $p99 ms, $bad not 200 of $total"
read -r rps p99 bad total errs < <(measure "$url/compare?test=mem.copy%2Fv1&run=$id")
echo "comparison page views over $stored runs (SQLite): $rps pages/s, p99 $p99 ms, $bad not 200 of $total"

port=${url##*:}
python3 "$work/slow.py" "$port" 300 40 $((secs + 6)) &
health_while "with 300 trickling and 40 silent connections open" $!

before=$(rss_kib)
answer=$(timeout 60 python3 "$work/flood.py" "$port" || echo "(no answer)")
sleep 1
after=$(rss_kib)
echo "RSS after 20 MiB of header lines on one connection: $before KiB -> $after KiB (+$(((after - before) / 1024)) MiB), answer: $answer"

for kind in extension trailer; do
  before=$(rss_kib)
  timeout 120 python3 "$work/body_flood.py" "$port" "$kind" >"$work/flood.out" 2>&1 &
  flood_pid=$!
  read -r rps p99 bad total errs < <(conns=4 secs=3 measure "$url/healthz")
  wait "$flood_pid" || true
  sleep 1
  after=$(rss_kib)
  what="20 connections with a 20 MiB chunk extension each"
  [ "$kind" = trailer ] && what="a 50 MiB trailer section"
  echo "$what: RSS $before KiB -> $after KiB (+$(((after - before) / 1024)) MiB), answers: $(cat "$work/flood.out"); /healthz meanwhile p99 $p99 ms, $bad not 200 of $total"
done
stop_server

# Nine networks hold every connection with silent ones: /healthz from a tenth.
start_server "$db" -max-connections 900 -max-connections-per-address 100
port=${url##*:}
python3 "$work/networks.py" "$port" $((secs + 5)) 9 100 &
health_while "while 9 networks hold all 900 connections silent" $!
stop_server

# Standard error read by nobody: a FIFO whose reader never reads.
mkfifo "$work/stalled"
sleep 1000 <"$work/stalled" &
reader_pid=$!
port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])")
PELMORA_SERVER_PEPPER=load-test-pepper-0123456789 "$bin" -listen "127.0.0.1:$port" -rate 0 -db "$db" 2>"$work/stalled" &
server_pid=$!
sleep 1
read -r rps p99 bad total errs < <(conns=4 measure "http://127.0.0.1:$port/healthz")
echo "/healthz with standard error never read: $rps answers/s, p99 $p99 ms, $bad not 200 of $total, socket errors: $errs"
kill -KILL "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
kill "$reader_pid" 2>/dev/null || true
wait "$reader_pid" 2>/dev/null || true
rm -f "$work/stalled"

if address=$(scripts/pg-cluster.sh start "$work/pg" 2>"$work/pg.why"); then
  start_server "$address"
  report_submissions "PostgreSQL submissions"
  id=$(python3 -c "import re,sys,urllib.request; print(re.search(r'/runs/([a-z0-9]+)', urllib.request.urlopen(sys.argv[1]).read().decode()).group(1))" "$url/")
  read -r rps p99 bad total errs < <(measure "$url/runs/$id")
  echo "run page views (PostgreSQL): $rps pages/s, p99 $p99 ms, $bad not 200 of $total"
  # The runs table locked by another session for the length of a phase.
  psql="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)/psql"
  "$psql" -X -q -d "$address" -c "BEGIN; LOCK TABLE runs; SELECT pg_sleep($((secs + 3))); COMMIT" >/dev/null 2>&1 &
  lock_pid=$!
  sleep 1
  read -r rps p99 bad total errs < <(conns=4 measure "$url/healthz")
  echo "/healthz while another session holds LOCK TABLE runs: $rps answers/s, p99 $p99 ms, $bad not 200 of $total"
  wait "$lock_pid" || true
  stop_server
  scripts/pg-cluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work/pg"
else
  echo "PostgreSQL skipped: $(cat "$work/pg.why")"
fi
echo "load now: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

# Comparison pages over many stored runs: the same page, the first seeded run marked.
compare_scaling() {  # $1 engine name, $2 $3 $4 database addresses for 1k, 100k and 100k crowded
  local sizes=(1000 100000 100000) spreads=(0.3 0.3 0.003) dbs=("$2" "$3" "$4") i size spread db
  for i in 0 1 2; do
    size=${sizes[$i]} spread=${spreads[$i]} db=${dbs[$i]}
    local started=$SECONDS
    id=$("$(dirname "$bin")/server_seed" "$db" "$size" tests/server/data/run-desktop.json "$spread")
    echo "  $1: $size runs (spread $spread) stored in $((SECONDS - started)) s" >&2
    # A long-running database has been vacuumed and analysed long since; a freshly
    # filled one is brought to that state first, or the measurement meets autovacuum.
    if [ "$1" = PostgreSQL ]; then
      "$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)/psql" -X -q -d "$db" -c "VACUUM ANALYZE" >/dev/null
    else
      python3 -c "import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute('ANALYZE')" "$db"
    fi
    start_server "$db"
    python3 -c "import sys,urllib.request; urllib.request.urlopen(sys.argv[1]).read()" \
      "$url/compare?test=mem.copy%2Fv1&run=$id"  # warms the caches once
    read -r rps p99 bad total errs < <(measure "$url/compare?test=mem.copy%2Fv1&run=$id")
    local what="$size stored runs"
    [ "$spread" = 0.003 ] && what="$size stored runs within about 1 %"
    echo "comparison page views over $what ($1, $bin): $rps pages/s, p99 $p99 ms, $bad not 200 of $total; load $(cut -d' ' -f1 /proc/loadavg)"
    # The first run's page with its standings, its processor's page and a model search.
    read -r rps p99 bad total errs < <(measure "$url/runs/$id")
    echo "run page views over $what ($1, $bin): $rps pages/s, p99 $p99 ms, $bad not 200 of $total"
    read -r rps p99 bad total errs < <(measure "$url/models/processor?name=AMD%20Ryzen%207%205800X%208-Core%20Processor")
    echo "processor model page views over $what ($1, $bin): $rps pages/s, p99 $p99 ms, $bad not 200 of $total"
    read -r rps p99 bad total errs < <(measure "$url/api/v1/models?q=amd")
    echo "model searches over $what ($1, $bin): $rps answers/s, p99 $p99 ms, $bad not 200 of $total"
    if [ "$i" = 1 ]; then
      # A processor-and-disk pair that has runs, and one that has none (the seeds pair
      # processor k with disk k mod 8 only).
      for pair in "Disk+model+1:populated" "Disk+model+2:empty"; do
        read -r rps p99 bad total errs < <(measure "$url/compare?test=mem.copy%2Fv1&run=$id&cpu=Processor+model+1&disk=${pair%%:*}")
        echo "  the ${pair##*:} processor-and-disk scope over $size runs ($1): $rps pages/s, p99 $p99 ms, $bad not 200 of $total"
      done
    fi
    stop_server
  done
}
engines=${PELMORA_LOAD_ENGINES:-sqlite postgres}
n=0
for bin in ${PELMORA_SERVER_BINS:-build/pelmora-server}; do
  [ "$phases" != transport ] || break
  n=$((n + 1))
  if [[ " $engines " == *" sqlite "* ]]; then
    compare_scaling SQLite "$work/seed-$n-1k.db" "$work/seed-$n-100k.db" "$work/seed-$n-crowded.db"
  fi
  if [[ " $engines " == *" postgres "* ]]; then
    if scripts/pg-cluster.sh start "$work/pg1" >"$work/pg1.address" 2>"$work/pg.why" &&
      scripts/pg-cluster.sh start "$work/pg2" >"$work/pg2.address" 2>>"$work/pg.why" &&
      scripts/pg-cluster.sh start "$work/pg3" >"$work/pg3.address" 2>>"$work/pg.why"; then
      compare_scaling PostgreSQL "$(cat "$work/pg1.address")" "$(cat "$work/pg2.address")" "$(cat "$work/pg3.address")"
    else
      echo "PostgreSQL skipped: $(cat "$work/pg.why")"
    fi
    for pg in pg1 pg2 pg3; do
      scripts/pg-cluster.sh stop "$work/$pg" >/dev/null 2>&1 || true
      rm -rf "${work:?}/$pg"
    done
  fi
  echo "load now: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
