# Helpers shared by the packaging tests (sourced).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Renders manual page PAGE as man(1) would into OUT (80 columns); fails on any warning
# of the renderer or on an empty page.
render_man_page() {
  local page=$1 out=$2
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$out" 2>"$out.warnings" ||
    fail "man -l failed: $(cat "$out.warnings")"
  [ -s "$out.warnings" ] && fail "warnings while rendering $page:"$'\n'"$(cat "$out.warnings")"
  [ -s "$out" ] || fail "empty rendering of $page"
}

# The option names of the program's usage text, one a line, without the dash.
usage_options() {
  local usage
  usage=$("$1" -help 2>&1 >/dev/null || true)
  sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p' <<<"$usage"
}

# The usage text's entries as "name<TAB>help", the help without its default note.
usage_entries() {
  "$1" -help 2>&1 >/dev/null | awk '
    /^  -[a-z]/ { name = substr($1, 2); next }
    /^    \t/ && name != "" {
      text = substr($0, 6)
      sub(/ \(default "[^"]*"\)$/, "", text)
      print name "\t" text
      name = ""
    }' || true
}

# The values the usage text shows as defaults, one a line.
usage_defaults() {
  "$1" -help 2>&1 >/dev/null | sed -n 's/.* (default "\([^"]*\)")$/\1/p' || true
}

# Every library PROGRAM links, found as the loader finds it, belongs to a Debian package
# that the Depends of DEB names. Prints how many libraries were checked.
depends_cover_links() {
  local deb=$1 installed=$2 depends n soname path owner candidate
  # The package names of Depends, one a line (alternatives included, versions left out).
  depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/^[[:space:]]*//; s/[[:space:]]*$//')
  n=0
  while read -r soname; do
    # "libz.so.1 => /lib/.../libz.so.1 (0x...)", or the dynamic loader's own line,
    # "/lib64/ld-linux-x86-64.so.2 (0x...)".
    path=$(ldd "$installed" | awk -v s="$soname" '
      $1 == s && $3 ~ /^\// { print $3; exit }
      substr($1, 1, 1) == "/" && substr($1, length($1) - length(s)) == "/" s { print $1; exit }')
    [ -n "$path" ] || fail "$soname is not found by the loader"
    owner=
    for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "no Debian package owns $path ($soname)"
    grep -qxF -- "$owner" <<<"$depends" || fail "$soname comes from $owner, which Depends does not name: $(dpkg-deb -f "$deb" Depends)"
    n=$((n + 1))
  done < <(readelf -dW "$installed" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ "$n" -ge 1 ] || fail "the program links no shared library"
  echo "$n"
}
