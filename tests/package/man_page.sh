#!/usr/bin/env bash
# Renders the manual page as man(1) would and checks that it renders without warnings
# and documents every option of the program's usage text, with the same help text and
# default values.
# Usage: man_page.sh PROGRAM MANPAGE
source "$(dirname "$0")/common.sh"
bin=$1 page=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C.UTF-8 MANWIDTH=80

render_man_page "$page" "$tmp/text"

# One line of text with single spaces, so that wrapped sentences can be matched.
flat=$(tr -s ' \n' '  ' <"$tmp/text")

for section in NAME SYNOPSIS DESCRIPTION OPTIONS TESTS "WHEN A FIGURE MAY BE LOW" "THE TEST FILE" "WHAT IS SENT" ENVIRONMENT \
  "EXIT STATUS" FILES; do
  grep -qx "$section" "$tmp/text" || fail "no $section section"
done

n=0
while IFS=$'\t' read -r name help; do
  grep -Eq -- "(^|[[:space:],])-$name( |$)" "$tmp/text" || fail "option -$name is not documented"
  grep -qF -- "$help" <<<"$flat" || fail "the text of -$name differs from the usage text: $help"
  n=$((n + 1))
done < <(usage_entries "$bin")
[ "$n" -ge 1 ] || fail "no options read from the usage text"
[ "$n" -eq "$(usage_options "$bin" | wc -l)" ] || fail "some options of the usage text have no help line"

while read -r value; do
  grep -qF -- "$value" <<<"$flat" || fail "default value $value is not in the manual page"
done < <(usage_defaults "$bin")

for status in 0 1 2 130; do
  grep -Eq "^ +$status\b" "$tmp/text" || fail "exit status $status is not described"
done
for var in PELMORA_KEY PELMORA_GPU_API TMPDIR XDG_CACHE_HOME; do
  grep -q "$var" "$tmp/text" || fail "environment variable $var is not described"
done
version=$("$bin" -version 2>/dev/null)
grep -q "pelmora $version" "$tmp/text" || fail "the page does not name version $version"
echo "ok: $page renders cleanly and documents all $n options"
