#!/usr/bin/env bash
# Renders pelmora-capture's manual page as man(1) would, checks that it renders without
# warnings, and that it documents the program's usage line and exit statuses.
# Usage: capture_man_page.sh PROGRAM MANPAGE
source "$(dirname "$0")/common.sh"
bin=$1 page=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C.UTF-8 MANWIDTH=80

render_man_page "$page" "$tmp/text"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT; do
  grep -qx "$section" "$tmp/text" || fail "no $section section"
done
usage=$("$bin" --help)
[ "$usage" = "usage: pelmora-capture [--serials] [OUT.tar.gz]" ] || fail "unexpected usage line: $usage"
grep -q -- "pelmora-capture \[--serials\] \[OUT.tar.gz\]" "$tmp/text" || fail "the synopsis differs from the usage line"
grep -q -- "--serials" "$tmp/text" || fail "--serials is not documented"
for status in 0 1 2; do
  grep -Eq "^ +$status\b" "$tmp/text" || fail "exit status $status is not described"
done
"$bin" --no-such-option 2>/dev/null && fail "an unknown option was accepted"
[ $? -eq 2 ] || fail "an unknown option does not end with status 2"
echo "ok: $page renders cleanly and matches the usage line"
