#!/usr/bin/env bash
# Checks that a built program carries the hardening of a Debian package build:
# position-independent executable, full RELRO (read-only relocations bound at start),
# a non-executable stack, the stack protector and fortified libc calls.
# Usage: elf_hardening.sh PROGRAM [fortified|unfortified]
# (Debug and sanitizer builds are not fortified.)
source "$(dirname "$0")/common.sh"
bin=$1 fortify=${2:-fortified}
[ -x "$bin" ] || fail "$bin is not an executable"

header=$(readelf -hW "$bin")
segments=$(readelf -lW "$bin")
dynamic=$(readelf -dW "$bin")
symbols=$(readelf --dyn-syms -W "$bin")

grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "not position-independent (ELF type is not DYN)"
grep -Eq 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "no PIE flag in the dynamic section"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment (linked without -z relro)"
grep -Eq '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
  fail "no immediate binding (linked without -z now)"
stack=$(grep 'GNU_STACK' <<<"$segments") || fail "no GNU_STACK segment"
grep -Eq 'RWE' <<<"$stack" && fail "the stack is executable"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector (__stack_chk_fail not used)"
if [ "$fortify" = fortified ]; then
  grep -Eq '__[a-z0-9_]+_chk(@|[[:space:]]|$)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
    fail "no fortified libc calls (no __*_chk function used)"
fi
echo "ok: $bin is PIE, full RELRO, BIND_NOW, non-executable stack, stack protector, $fortify"
