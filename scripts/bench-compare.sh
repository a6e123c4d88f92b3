#!/usr/bin/env bash
# Compares the processor and memory figures with reference tools on the same machine.
# Each of the program's tests (run through its own library, exactly as a run runs it)
# is paired back to back with its reference, and the ratio is taken per pair, so that
# a busy machine moves both sides of a ratio alike:
#   SHA-256, 1 thread   vs  openssl speed -evp sha256 -bytes 16384, and a plain EVP loop
#   DEFLATE, 1 thread   vs  a plain zlib raw level-1 loop on the same corpus
#   copy bandwidth      vs  the best of three plain loops over two 128 MiB buffers:
#                           memcpy, `rep movsb` and AVX non-temporal stores
#   latency             vs  an independent pointer chase over 128 MiB of 64-byte nodes
# Then whole runs of the program report the six figures, peak resident memory (from
# /usr/bin/time -v) and the run's duration against its sampling budgets; and the
# preparation of the corpus and the latency chain is timed.
#
# The stress mode shows the interference check at work: a few whole runs (disk tests
# included, in a temporary folder) on the machine as it is, then one run beside a
# competing processor load (one busy process), which tests warned in each, and whether
# each run's JSON record carries the same warnings as its report.
#
# Usage: scripts/bench-compare.sh [pairs] [runs]   (defaults 5 and 2; builds build/ first)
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
trap cleanup EXIT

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

pairs=${1:-5}
runs=${2:-2}
cp build/bench_reference "$work/ref"
cp build/bench_ours "$work/ours"

log="$work/log"
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')  # the first processor this script may use
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$work/ref" corpus >>"$log"
"$work/ours" check "$work" >>"$log"
for p in $(seq 1 "$pairs"); do
  echo "pair round $p of $pairs" >&2
  "$work/ours" prep >>"$log"
  "$work/ours" sha >>"$log"
  openssl speed -evp sha256 -bytes 16384 -seconds 2 -mr 2>/dev/null | sed -n 's/^+F:[0-9]*:sha256:/openssl /p' >>"$log"
  "$work/ref" sha >>"$log"
  "$work/ours" flate >>"$log"
  "$work/ref" flate >>"$log"
  # Each process gets its own physical pages, and on a virtual machine their place on the
  # host moves a copy figure by tens of per cent; the ones started next reuse the pages
  # just freed. So the copies run in a group whose order turns from round to round, and
  # no side always goes first. All of them run on one processor: the virtual processors
  # of a guest can sit at different distances from its memory on the host.
  copies=("ours copy" "ref memcpy" "ref movsb" "ref ntcopy")
  echo copygroup >>"$log"
  for c in 0 1 2 3; do
    read -r prog mode <<<"${copies[$(((c + p) % 4))]}"
    taskset -c "$cpu" "$work/$prog" "$mode" >>"$log"
  done
  echo copyend >>"$log"
  "$work/ours" latency >>"$log"
  "$work/ref" latency >>"$log"
done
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
vals, runs, prep = {}, [], []
pairs = {k: [] for k in ("sha_openssl", "sha_evp", "flate", "copy", "copy_best", "latency")}
last, round_copies = {}, {}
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
    elif k == "copygroup":
        round_copies = {}
    elif k == "copyend":
        # ours and the reference copies the processor has, in this round's order
        pairs["copy"].append(last["ours-copy"] / round_copies["memcpy"])
        best = max(round_copies.values())
        vals.setdefault("best-copy", []).append(best)
        pairs["copy_best"].append(last["ours-copy"] / best)
    elif k == "prep":
        prep.append((float(f[1]), float(f[2])))
    elif len(f) > 1 and f[1] == "unsupported":
        print(f"reference {k}: not supported by this processor")
    elif k == "run":
        rec = json.load(open(f[2]))
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(f[3]).read()).group(1))
        runs.append((rec, rss))
    else:
        v = float(f[1].split(":")[0]) / 1048576 if k == "openssl" else float(f[1])
        vals.setdefault(k, []).append(v)
        last[k] = v
        if k == "openssl": pairs["sha_openssl"].append(last["ours-sha"] / v)
        if k == "sha": pairs["sha_evp"].append(last["ours-sha"] / v)
        if k == "flate": pairs["flate"].append(last["ours-flate"] / v)
        if k in ("memcpy", "movsb", "ntcopy"): round_copies[k] = v
        if k == "latency": pairs["latency"].append(v / last["ours-latency"])

def line(name, ours, ref, unit, ratios):
    print(f"{name:<36} ours {med(vals[ours]):9.1f} {unit:<5} ref {med(vals[ref]):9.1f}   "
          f"ratio median {med(ratios):.3f} (per pair: {', '.join(f'{r:.3f}' for r in ratios)})")
print("back-to-back pairs (ratio > 1: ours faster / lower latency):")
line("SHA-256 1 thread vs openssl speed", "ours-sha", "openssl", "MiB/s", pairs["sha_openssl"])
line("SHA-256 1 thread vs EVP loop", "ours-sha", "sha", "MiB/s", pairs["sha_evp"])
line("DEFLATE 1 thread vs zlib loop", "ours-flate", "flate", "MiB/s", pairs["flate"])
line("copy vs memcpy loop", "ours-copy", "memcpy", "MiB/s", pairs["copy"])
for c, label in (("movsb", "rep movsb loop"), ("ntcopy", "non-temporal loop")):
    if c in vals: print(f"{'  reference ' + label:<36} {'':14} ref {med(vals[c]):9.1f} MiB/s")
if pairs["copy_best"]:
    line("copy vs best of the three copies", "ours-copy", "best-copy", "MiB/s", pairs["copy_best"])
    # The round-by-round best above takes the luckiest of three noisy figures each round;
    # the fastest method over the whole script run is the steadier yardstick.
    fastest = max((c for c in ("memcpy", "movsb", "ntcopy") if c in vals), key=lambda c: med(vals[c]))
    print(f"{'copy vs the fastest reference method':<36} ours {med(vals['ours-copy']):9.1f} MiB/s ref "
          f"{med(vals[fastest]):9.1f}   ratio of medians {med(vals['ours-copy']) / med(vals[fastest]):.3f} ({fastest})")
line("latency vs pointer chase", "ours-latency", "latency", "ns", pairs["latency"])
print(f"preparation: corpus median {med([p[0] for p in prep]):.1f} ms (max {max(p[0] for p in prep):.1f}), "
      f"latency chain median {med([p[1] for p in prep]):.1f} ms (max {max(p[1] for p in prep):.1f})")
print("full runs (-json -offline -no-disk -gpu none):")
for rec, rss in runs:
    figs = ", ".join(f"{r['test']} {r['value']:g} {r['unit']} ({len(r['samples'])} samples, {r['threads']} thr)"
                     for r in rec["results"])
    print(f"  peak RSS {rss/1024:.0f} MiB, duration {rec['duration_ms']} ms of 20000+2000 allowed: {figs}")
PY
