#!/usr/bin/env bash
# Runs scripts/deps.sh for every group on a machine where nothing is installed, with
# dpkg-query, apt-get and sudo stood in for, and checks that each package is named
# once on the line that announces the installation and once to apt-get.
# Usage: deps_script.sh SOURCE_DIR
source "$(dirname "$0")/common.sh"
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\necho "$@" >>"%s/apt-get.log"\n' "$tmp" >"$tmp/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/"*
for groups in "" "test" "package server" "test server load"; do
  : >"$tmp/apt-get.log"
  # shellcheck disable=SC2086
  said=$(PATH="$tmp/bin:$PATH" bash "$src/scripts/deps.sh" $groups 2>&1) || fail "deps.sh $groups failed: $said"
  line=$(grep '^==> Installing' <<<"$said") || fail "deps.sh $groups announced nothing: $said"
  names=$(sed 's/^==> Installing [0-9]* Debian packages with apt-get: //' <<<"$line" | tr ' ' '\n')
  count=$(sed -n 's/^==> Installing \([0-9]*\) .*/\1/p' <<<"$line")
  twice=$(sort <<<"$names" | uniq -d)
  [ -z "$twice" ] || fail "deps.sh $groups names these twice: $twice"
  [ "$count" -eq "$(wc -l <<<"$names")" ] || fail "deps.sh $groups counts $count for: $names"
  installed=$(grep ' install ' "$tmp/apt-get.log" | tr ' ' '\n' | grep -v '^-' | grep -v '^install$' | sort | uniq -d)
  [ -z "$installed" ] || fail "deps.sh $groups hands apt-get these twice: $installed"
done
echo "deps.sh names each package once"
