#!/usr/bin/env bash
# Checks that the zsh completion parses and offers every option of the usage text.
# Usage: zsh_completion.sh PROGRAM COMPLETION
source "$(dirname "$0")/common.sh"
bin=$1 completion=$2
command -v zsh >/dev/null || fail "zsh is not installed (scripts/deps.sh test installs it)"
zsh -n "$completion" || fail "$completion does not parse"
head -1 "$completion" | grep -qx '#compdef pelmora' || fail "$completion does not start with #compdef pelmora"
n=0
while read -r name; do
  grep -qF -- "'-$name[" "$completion" || fail "-$name is not offered"
  n=$((n + 1))
done < <(usage_options "$bin")
[ "$n" -ge 1 ] || fail "no options read from the usage text"
grep -q -- "-gpu\[.*(all none)" "$completion" || fail "-gpu values are not offered"
echo "ok: zsh completion offers all $n options"
