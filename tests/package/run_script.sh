#!/usr/bin/env bash
# Runs scripts/run.sh as the README shows it, with -json and its standard output in a
# file, and checks that the file is exactly one JSON document while the set-up is told
# on standard error. The configure and build steps are stood in for by a cmake that is
# as chatty as the real one on both streams and "builds" by copying the built program,
# so the test needs no second build.
# Usage: run_script.sh SOURCE_DIR PROGRAM
source "$(dirname "$0")/common.sh"
src=$1 bin=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cat >"$tmp/bin/cmake" <<FAKE
#!/usr/bin/env bash
echo "-- cmake \$* on stdout"
echo "-- cmake \$* on stderr" >&2
if [ "\$1" = --build ]; then
  echo "[1/1] Linking CXX executable pelmora"
  cp "$bin" "\$2/pelmora"
else
  mkdir -p "\$4"
fi
FAKE
chmod +x "$tmp/bin/cmake"

PATH=$tmp/bin:$PATH PELMORA_BUILD_DIR=$tmp/build "$src/scripts/run.sh" -json -offline -no-disk -gpu none \
  </dev/null >"$tmp/out" 2>"$tmp/err" || fail "scripts/run.sh failed:"$'\n'"$(cat "$tmp/err")"
python3 -c 'import json, sys; json.loads(open(sys.argv[1]).read())' "$tmp/out" 2>"$tmp/why" ||
  fail "standard output is not exactly one JSON document: $(tail -1 "$tmp/why")"$'\n'"$(head -5 "$tmp/out")"
[ "$(head -c1 "$tmp/out")" = "{" ] || fail "standard output does not start with the record"
for line in "==> Configuring the Release build in $tmp/build/" "==> Building pelmora" \
  "==> Running $tmp/build/pelmora -json -offline -no-disk -gpu none" \
  "[1/1] Linking CXX executable pelmora" "Corvelle client $("$bin" -version 2>/dev/null)"; do
  grep -qxF -- "$line" "$tmp/err" || fail "standard error lacks: $line"
done
echo "ok: scripts/run.sh -json writes one JSON document on stdout and its set-up on stderr"
