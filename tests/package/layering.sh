#!/usr/bin/env bash
# The layering check passes on this tree, and refuses a copy of it in which a library
# includes one it may not use.
# Usage: layering.sh SOURCE_DIR
source "$(dirname "$0")/common.sh"
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$src/scripts/check-layers.sh" "$src" || fail "the tree breaks its declared layering"

cp "$src/CMakeLists.txt" "$tmp/"
cp -r "$src/src" "$tmp/src"
echo '#include "cli/run.hpp"' >>"$tmp/src/hw/kernel_text.cpp"
out=$("$src/scripts/check-layers.sh" "$tmp") && fail "an include of cli from hw was accepted"
[ "$out" = "src/hw/kernel_text.cpp:$(wc -l <"$tmp/src/hw/kernel_text.cpp"): hw may not include cli (DEPS: result base)" ] ||
  fail "unexpected report: $out"
echo "ok: every include follows the layering in CMakeLists.txt"
