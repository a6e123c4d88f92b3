#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a
# temporary folder, runs the installed program, and checks that the package's declared
# dependencies name the Debian package of every shared library the program links.
# Usage: deb_package.sh BUILD_DIR PROGRAM [fortified|unfortified|unhardened]
source "$(dirname "$0")/common.sh"
build=$1 bin=$2 hardening=${3:-fortified}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

version=$("$bin" -version 2>/dev/null)
[ -n "$version" ] || fail "$bin -version printed nothing"
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$tmp/cpack.log")"
deb=$tmp/out/pelmora_${version}_amd64.deb
[ -f "$deb" ] || fail "no pelmora_${version}_amd64.deb; cpack made: $(ls "$tmp/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pelmora ] || fail "package name is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), program version $version"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"

dpkg-deb -x "$deb" "$tmp/root"
installed=$tmp/root/usr/bin/pelmora
[ "$("$installed" -version 2>/dev/null)" = "$version" ] || fail "the installed program does not print $version"
"$tmp/root/usr/bin/pelmora-capture" --help | grep -qF 'usage: pelmora-capture' ||
  fail "the installed pelmora-capture does not print its usage"
for f in usr/share/man/man1/pelmora.1.gz usr/share/man/man1/pelmora-capture.1.gz \
  usr/share/bash-completion/completions/pelmora \
  usr/share/zsh/vendor-completions/_pelmora usr/share/doc/pelmora/README.md usr/share/doc/pelmora/copyright; do
  [ -s "$tmp/root/$f" ] || fail "the package lacks /$f"
done
zcat "$tmp/root/usr/share/man/man1/pelmora.1.gz" | grep -q '^\.TH PELMORA 1' || fail "the manual page is not gzipped roff"
if [ "$hardening" != unhardened ]; then
  "$(dirname "$0")/elf_hardening.sh" "$installed" "$hardening" >/dev/null
fi

# Every linked library, found as the loader finds it, must belong to a Debian package
# that the package depends on.
# The package names of Depends, one a line (alternatives included, versions left out).
depends=$(field Depends | tr ',|' '\n\n' | sed 's/(.*//; s/^[[:space:]]*//; s/[[:space:]]*$//')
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
  grep -qxF -- "$owner" <<<"$depends" || fail "$soname comes from $owner, which Depends does not name: $(field Depends)"
  n=$((n + 1))
done < <(readelf -dW "$installed" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$n" -ge 1 ] || fail "the program links no shared library"
echo "ok: $(basename "$deb") installs a working pelmora $version; Depends covers all $n linked libraries"
