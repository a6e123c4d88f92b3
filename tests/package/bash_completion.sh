#!/usr/bin/env bash
# Asks the bash completion what it proposes, as bash does when Tab is pressed: every
# option of the usage text after a dash, the -gpu values, folders for folder options.
# Usage: bash_completion.sh PROGRAM COMPLETION
source "$(dirname "$0")/common.sh"
bin=$(realpath "$1") completion=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/alpha" "$tmp/beta"
touch "$tmp/file.txt"

# Prints the proposals for the command line "pelmora WORDS..." with the cursor in the
# last word, one a line.
complete_line() {
  (
    cd "$tmp"
    set +eu
    source "$completion"
    COMP_WORDS=(pelmora "$@")
    COMP_CWORD=$#
    COMP_LINE="pelmora $*"
    COMP_POINT=${#COMP_LINE}
    registered=$(complete -p pelmora 2>/dev/null)
    [[ $registered == *"-F _pelmora"* ]] || fail "$completion does not register _pelmora for pelmora"
    _pelmora pelmora "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}"
  )
}

proposed=$(complete_line -)
n=0
while read -r name; do
  grep -qx -- "-$name" <<<"$proposed" || fail "-$name is not proposed after a dash"
  n=$((n + 1))
done < <(usage_options "$bin")
[ "$n" -ge 1 ] || fail "no options read from the usage text"

[ "$(complete_line --no-d)" = "--no-disk" ] || fail "--no-d does not complete to --no-disk"
[ "$(complete_line -gpu '' | sort | tr '\n' ' ')" = "all none " ] || fail "-gpu values are not all and none"
[ "$(complete_line -gpu = n)" = "none" ] || fail "-gpu=n does not complete to none"
for opt in -disk-dir -usb; do
  [ "$(complete_line "$opt" '' | sort | tr '\n' ' ')" = "alpha beta " ] || fail "$opt does not propose folders only"
done
[ -z "$(complete_line -server '')" ] || fail "-server proposes something"
echo "ok: bash completion proposes all $n options and the option values"
