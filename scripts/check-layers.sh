#!/usr/bin/env bash
# Checks the declared layering: every #include "<lib>/..." (or <<lib>/...>) in src/<lib2>/ names lib2
# itself or a library that CMakeLists.txt lists after DEPS in pelmora_library(lib2 ...).
# Prints each include that breaks it and exits 1; exit 0 when there is none.
#   scripts/check-layers.sh [SOURCE_DIR]
set -euo pipefail
src=${1:-$(dirname "$0")/..}

declare -A allowed=()
# One pelmora_library call may span lines: join the file, then take each call.
while read -r lib deps; do
  allowed[$lib]="$lib $deps"
done < <(tr '\n' ' ' <"$src/CMakeLists.txt" | grep -oE 'pelmora_library\([a-z_]+ DEPS [^)]*\)' |
  sed -E 's/pelmora_library\(([a-z_]+) DEPS ([^)]*)\)/\1 \2/' |
  awk '{ out = $1; for (i = 2; i <= NF; i++) if ($i ~ /^pelmora_/) out = out " " substr($i, 9); print out }')

((${#allowed[@]})) || {
  echo "no pelmora_library calls found in $src/CMakeLists.txt" >&2
  exit 1
}

bad=0
for lib in "${!allowed[@]}"; do
  [ -d "$src/src/$lib" ] || continue
  while IFS=: read -r file line text; do
    used=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([a-z_]+)\/.*/\1/' <<<"$text")
    [ -d "$src/src/$used" ] || continue  # not one of ours
    case " ${allowed[$lib]} " in
      *" $used "*) ;;
      *)
        echo "${file#"$src/"}:$line: $lib may not include $used (DEPS:${allowed[$lib]#"$lib"})"
        bad=1
        ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][a-z_]+/' "$src/src/$lib" || true)
done
exit $bad
