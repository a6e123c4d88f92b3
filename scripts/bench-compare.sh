#!/usr/bin/env bash
# Compares the processor and memory figures with reference tools on the same machine.
# Each of the program's tests (run through its own library, exactly as a run runs it)
# is paired back to back with its reference, the pair's order alternating from round
# to round, and the ratio is taken per round, so that a busy machine moves both sides
# of a ratio alike:
#   SHA-256, 1 thread     vs  openssl speed -evp sha256 -bytes 16384, and a plain EVP loop
#   SHA-256, all threads  vs  openssl speed -multi N (the same on N processes)
#   DEFLATE, 1 thread     vs  a plain zlib raw level-1 loop on the same corpus
#   DEFLATE, all threads  vs  the same loop on N threads, a sample ending with the last
#   copy bandwidth        vs  the best of three plain loops over two 128 MiB buffers:
#                             memcpy, `rep movsb` and AVX non-temporal stores
#   latency               vs  an independent pointer chase over 128 MiB of 64-byte nodes,
#                             on huge pages (no page walks) and on small pages
# N is the number of processors this script may use (its affinity, as the program's).
# Then whole runs of the program report the six figures, peak resident memory (from
# /usr/bin/time -v) and the run's duration against its sampling budgets; and the
# preparation of the corpus and the latency chain is timed.
#
# The scaling mode runs both all-threads tests beside their references on the first
# 1, 2, 4, 8, ... processors (taskset) up to all of them. The spread mode runs the whole
# program (disk tests in a temporary folder included) several times in a row and shows
# each test's spread.
#
# The stress mode shows the interference check at work: a few whole runs (disk tests
# included, in a temporary folder) on the machine as it is, then one run beside a
# competing processor load (one busy process), which tests warned in each, and whether
# each run's JSON record carries the same warnings as its report.
#
# Usage: scripts/bench-compare.sh [rounds] [runs]   (defaults 3 and 2; builds build/ first)
#        scripts/bench-compare.sh scaling
#        scripts/bench-compare.sh spread [runs]     (default 5)
#        scripts/bench-compare.sh stress [runs]     (default 5 runs before the loaded one)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j2 pelmora bench_ours bench_reference >/dev/null

work=$(mktemp -d)
load=
cleanup() {
  if [ -n "$load" ]; then kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; fi
  rm -rf "$work"
}
# A signal ends the script through the cleanup too (bash runs no EXIT trap on one).
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "${1:-}" = stress ]; then
  runs=${2:-5}
  mkdir "$work/disk"
  stressrun() {  # name: one whole offline run, its report kept
    echo "$1 run (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    build/pelmora -json -gpu none -disk-dir "$work/disk" >"$work/$1.json" 2>"$work/$1.out" </dev/null
    echo "$1 $work/$1.out $work/$1.json" >>"$work/runs"
  }
  for r in $(seq 1 "$runs"); do stressrun "plain-$r"; done
  # The competing load: one process that never sleeps, as a busy program would.
  ( while :; do :; done ) &
  load=$!
  stressrun loaded
  kill "$load"; wait "$load" 2>/dev/null || true; load=
  python3 - "$work/runs" <<'PY'
import json, re, sys
runs = [l.split() for l in open(sys.argv[1])]
tests, table, same = [], {}, {}
for name, path, record in runs:
    current, printed = None, []
    for line in open(path):
        m = re.match(r"  \[\d+/\d+\] (.*)$", line.rstrip("\n"))
        if m:
            current = m.group(1)
            if current not in tests: tests.append(current)
            table.setdefault((name, current), [])
        elif line.startswith("  warning: ") and current:
            printed.append(line.rstrip("\n").split(": ", 2)[-1])
            w = re.search(r"(other programs used|the hypervisor took) (\d+%) of the (processor time|disk's transfers)", line)
            if w: table[(name, current)].append(f"{w.group(1).split()[0]} {w.group(2)} {'cpu' if w.group(3)[0] == 'p' else 'io'}")
            elif "so its figure may be low" in line or "measured a cache" in line:
                table[(name, current)].append(line.split(": ", 2)[-1].split(" during")[0][:24])
    # The run record must carry exactly the warnings printed for its tests.
    kept = [w for r in json.load(open(record))["results"] for w in r.get("warnings", [])]
    same[name] = sorted(kept) == sorted(printed)
    print(f"{name}: {len(printed)} warnings printed, {len(kept)} in the JSON record, same: {same[name]}")
names = [n for n, _, _ in runs]
cells = {k: ", ".join(v) or "-" for k, v in table.items()}
width = max([len(n) for n in names] + [len(c) for c in cells.values()]) + 2
print("interference warnings per test and run (- for none):")
print(f"{'test':<28}" + "".join(f"{n:>{width}}" for n in names))
for t in tests:
    print(f"{t:<28}" + "".join(f"{cells.get((n, t), '-'):>{width}}" for n in names))
PY
  exit 0
fi

if [ "${1:-}" = scaling ]; then
  mapfile -t allowed < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1}')
  counts=()
  for ((k = 1; k < ${#allowed[@]}; k *= 2)); do counts+=("$k"); done
  counts+=("${#allowed[@]}")
  cp build/bench_reference "$work/ref"
  cp build/bench_ours "$work/ours"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  for k in "${counts[@]}"; do
    set=$(IFS=,; echo "${allowed[*]:0:$k}")
    echo "scaling: $k processors ($set)" >&2
    on() { taskset -c "$set" "$@"; }
    {
      echo "procs $k"
      on "$work/ours" sha-multi
      on openssl speed -multi "$k" -evp sha256 -bytes 16384 -seconds 2 -mr 2>/dev/null |
        sed -n 's/^+F:[0-9]*:sha256:/openssl /p'
      on "$work/ref" flate "$k" | sed 's/^flate[0-9]*/flate/'
      on "$work/ours" flate-multi
    } >>"$work/log"
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  python3 - "$work/log" <<'PY'
import sys
rows, cur = [], None
for f in (l.split() for l in open(sys.argv[1]) if l.strip()):
    if f[0] == "procs": cur = {"k": int(f[1])}; rows.append(cur)
    elif f[0] == "openssl": cur[f[0]] = float(f[1]) / 1048576
    else: cur[f[0]] = float(f[1])
one = rows[0]
print("all-threads tests on the first k processors (MiB/s; x: against 1 processor; ratio: ours / reference)")
print(f"{'k':>3} {'SHA-256':>10} {'x':>6} {'openssl':>10} {'x':>6} {'ratio':>6}   "
      f"{'DEFLATE':>10} {'x':>6} {'zlib':>10} {'x':>6} {'ratio':>6}")
for r in rows:
    print(f"{r['k']:>3} {r['ours-sha-multi']:>10.1f} {r['ours-sha-multi'] / one['ours-sha-multi']:>6.2f} "
          f"{r['openssl']:>10.1f} {r['openssl'] / one['openssl']:>6.2f} {r['ours-sha-multi'] / r['openssl']:>6.3f}   "
          f"{r['ours-flate-multi']:>10.1f} {r['ours-flate-multi'] / one['ours-flate-multi']:>6.2f} "
          f"{r['flate']:>10.1f} {r['flate'] / one['flate']:>6.2f} {r['ours-flate-multi'] / r['flate']:>6.3f}")
PY
  exit 0
fi

if [ "${1:-}" = spread ]; then
  runs=${2:-5}
  mkdir "$work/disk"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  for r in $(seq 1 "$runs"); do
    echo "run $r of $runs" >&2
    build/pelmora -json -offline -gpu none -disk-dir "$work/disk" >"$work/run.$r.json" 2>/dev/null </dev/null
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  python3 - "$work" "$runs" <<'PY'
import json, statistics, sys
tests, vals, warned = [], {}, {}
for r in range(1, int(sys.argv[2]) + 1):
    for res in json.load(open(f"{sys.argv[1]}/run.{r}.json"))["results"]:
        t = res["test"]
        if t not in vals: tests.append(t); vals[t] = []; warned[t] = 0
        vals[t].append(res["value"])
        warned[t] += bool(res.get("warnings"))
print(f"{'test':<24} {'median':>10} {'min':>10} {'max':>10} {'spread':>7}  warned  values")
for t in tests:
    v = vals[t]; m = statistics.median(v)
    print(f"{t:<24} {m:>10g} {min(v):>10g} {max(v):>10g} {(max(v) - min(v)) / m * 100:>6.1f}%  {warned[t]}/{len(v)}     "
          + " ".join(f"{x:g}" for x in v))
PY
  exit 0
fi

rounds=${1:-3}
runs=${2:-2}
cp build/bench_reference "$work/ref"
cp build/bench_ours "$work/ours"
threads=$(nproc)  # the processors this script, and so the program, may use

log="$work/log"
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')  # the first processor this script may use
# One pair of a round: ours and its reference(s), ours first in odd rounds.
pair() {  # round, ours command, reference commands...
  local p=$1 ours=$2
  shift 2
  if [ $((p % 2)) -eq 1 ]; then eval "$ours"; fi
  for ref in "$@"; do eval "$ref"; done
  if [ $((p % 2)) -eq 0 ]; then eval "$ours"; fi
}
openssl_sha() {  # processes, tag
  openssl speed ${1:+-multi "$1"} -evp sha256 -bytes 16384 -seconds 2 -mr 2>/dev/null |
    sed -n "s/^+F:[0-9]*:sha256:/$2 /p"
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $threads processors" >&2
"$work/ref" corpus >>"$log"
"$work/ours" check "$work" >>"$log"
# The commands of a pair are quoted for pair's eval.
# shellcheck disable=SC2016
for p in $(seq 1 "$rounds"); do
  echo "round $p of $rounds" >&2
  echo "round $p"
  "$work/ours" prep
  pair "$p" '"$work/ours" sha' 'openssl_sha "" openssl' '"$work/ref" sha'
  pair "$p" '"$work/ours" sha-multi' 'openssl_sha "$threads" openssl-multi'
  pair "$p" '"$work/ours" flate' '"$work/ref" flate'
  pair "$p" '"$work/ours" flate-multi' '"$work/ref" flate "$threads" | sed "s/^flate[0-9]*/flate-multi/"'
  # Each process gets its own physical pages, and on a virtual machine their place on the
  # host moves a copy figure by tens of per cent; the ones started next reuse the pages
  # just freed. So the copies run in a group whose order turns from round to round, and
  # no side always goes first. All of them run on one processor: the virtual processors
  # of a guest can sit at different distances from its memory on the host.
  copies=("ours copy" "ref memcpy" "ref movsb" "ref ntcopy")
  for c in 0 1 2 3; do
    read -r prog mode <<<"${copies[$(((c + p) % 4))]}"
    taskset -c "$cpu" "$work/$prog" "$mode"
  done
  pair "$p" '"$work/ours" latency' '"$work/ref" hugelatency' '"$work/ref" latency'
done >>"$log"
for r in $(seq 1 "$runs"); do
  echo "full run $r of $runs" >&2
  /usr/bin/time -v -o "$work/time.$r" build/pelmora -json -offline -no-disk -gpu none \
    >"$work/run.$r.json" 2>"$work/run.$r.err"
  echo "run $r $work/run.$r.json $work/time.$r" >>"$log"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$log" <<'PY'
import json, re, statistics, sys
med = statistics.median
seq = [l.split() for l in open(sys.argv[1]) if l.strip()]
vals, runs, prep, rounds = {}, [], [], []
for f in seq:
    k = f[0]
    if k == "corpus":
        print(f"corpus SHA-256 from the independent reference: {f[1]}")
    elif k == "check":
        print(f"interference check: {float(f[1]):.0f} us per storage test window (counters read before and after), "
              f"{float(f[1]) / 30000:.4f} % of the shortest 3 s sampling budget; disk counters of the work folder: {f[2]}")
        print(f"  processor test window over {f[7]} processors, 30 samples: {float(f[3]):.0f} us; memory test: "
              f"{float(f[4]):.0f} us; the slowdown reads alone: {float(f[5]):.0f} us ({f[8]}); "
              f"one sysfs read: {float(f[6]):.1f} us")
    elif k == "round":
        rounds.append({})
    elif k == "prep":
        prep.append((float(f[1]), float(f[2])))
    elif len(f) > 1 and f[1] == "unsupported":
        print(f"reference {k}: not supported by this processor")
    elif k == "run":
        rec = json.load(open(f[2]))
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(f[3]).read()).group(1))
        runs.append((rec, rss))
    else:
        v = float(f[1].split(":")[0]) / 1048576 if k.startswith("openssl") else float(f[1])
        vals.setdefault(k, []).append(v)
        rounds[-1][k] = v

def ratios(ours, ref, lower_better=False):
    out = []
    for r in rounds:
        if ours in r and ref in r: out.append(r[ref] / r[ours] if lower_better else r[ours] / r[ref])
    return out
for r in rounds:
    copies = [r[c] for c in ("memcpy", "movsb", "ntcopy") if c in r]
    if copies: r["best-copy"] = max(copies)
    if "best-copy" in r: vals.setdefault("best-copy", []).append(r["best-copy"])

def line(name, ours, ref, unit, lower_better=False):
    rs = ratios(ours, ref, lower_better)
    if not rs: return
    print(f"{name:<38} ours {med(vals[ours]):9.1f} {unit:<5} ref {med(vals[ref]):9.1f}   ratio median {med(rs):.3f} "
          f"min {min(rs):.3f} max {max(rs):.3f} (per round: {', '.join(f'{x:.3f}' for x in rs)})")
print(f"back-to-back pairs, {len(rounds)} rounds (ratio > 1: ours faster / lower latency):")
line("SHA-256 1 thread vs openssl speed", "ours-sha", "openssl", "MiB/s")
line("SHA-256 1 thread vs EVP loop", "ours-sha", "sha", "MiB/s")
line("SHA-256 all threads vs openssl -multi", "ours-sha-multi", "openssl-multi", "MiB/s")
line("DEFLATE 1 thread vs zlib loop", "ours-flate", "flate", "MiB/s")
line("DEFLATE all threads vs zlib threads", "ours-flate-multi", "flate-multi", "MiB/s")
line("copy vs memcpy loop", "ours-copy", "memcpy", "MiB/s")
for c, label in (("movsb", "rep movsb loop"), ("ntcopy", "non-temporal loop")):
    if c in vals: print(f"{'  reference ' + label:<38} {'':14} ref {med(vals[c]):9.1f} MiB/s")
line("copy vs best of the three copies", "ours-copy", "best-copy", "MiB/s")
if "best-copy" in vals:
    # The round-by-round best above takes the luckiest of three noisy figures each round;
    # the fastest method over the whole script run is the steadier yardstick.
    fastest = max((c for c in ("memcpy", "movsb", "ntcopy") if c in vals), key=lambda c: med(vals[c]))
    print(f"{'copy vs the fastest reference method':<38} ours {med(vals['ours-copy']):9.1f} MiB/s ref "
          f"{med(vals[fastest]):9.1f}   ratio of medians {med(vals['ours-copy']) / med(vals[fastest]):.3f} ({fastest})")
line("latency vs pointer chase, huge pages", "ours-latency", "hugelatency", "ns", True)
line("latency vs pointer chase, small pages", "ours-latency", "latency", "ns", True)
print(f"preparation: corpus median {med([p[0] for p in prep]):.1f} ms (max {max(p[0] for p in prep):.1f}), "
      f"latency chain median {med([p[1] for p in prep]):.1f} ms (max {max(p[1] for p in prep):.1f})")
print("full runs (-json -offline -no-disk -gpu none):")
for rec, rss in runs:
    figs = ", ".join(f"{r['test']} {r['value']:g} {r['unit']} ({len(r['samples'])} samples, {r['threads']} thr)"
                     for r in rec["results"])
    print(f"  peak RSS {rss/1024:.0f} MiB, duration {rec['duration_ms']} ms of 20000+2000 allowed: {figs}")
PY
