#!/usr/bin/env bash
# The layering check passes on this tree, and refuses a copy of it in which a library
# includes one it may not use, in either include form.
# Usage: layering.sh SOURCE_DIR
source "$(dirname "$0")/common.sh"
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$src/scripts/check-layers.sh" "$src" || fail "the tree breaks its declared layering"

cp "$src/CMakeLists.txt" "$tmp/"
cp -r "$src/src" "$tmp/src"
for include in '#include "cli/run.hpp"' '#include <cli/run.hpp>'; do
  cp "$src/src/hw/kernel_text.cpp" "$tmp/src/hw/kernel_text.cpp"
  echo "$include" >>"$tmp/src/hw/kernel_text.cpp"
  out=$("$src/scripts/check-layers.sh" "$tmp") && fail "$include in hw was accepted"
  [ "$out" = "src/hw/kernel_text.cpp:$(wc -l <"$tmp/src/hw/kernel_text.cpp"): hw may not include cli (DEPS: result base)" ] ||
    fail "unexpected report for $include: $out"
done
echo "ok: every include follows the layering in CMakeLists.txt"
