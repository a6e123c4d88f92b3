#!/usr/bin/env bash
# Fetches the kernel that Debian's linux-image-amd64 names, unpacks it (without installing
# it) into a cache folder and builds its module index. Prints the unpacked tree's folder
# on standard output: it holds boot/vmlinuz-VERSION and lib/modules/VERSION.
# The tree is kept between runs in CACHE (default ~/.cache/pelmora-lab).
set -euo pipefail
cache="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/pelmora-lab}"
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
if [ -z "$pkg" ]; then
  echo "kernel.sh: apt-cache names no kernel package for linux-image-amd64" >&2
  exit 1
fi
tree="$cache/$pkg"
if [ -f "$tree/.ready" ]; then
  echo "$tree"
  exit 0
fi
mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt fetches as its own user when it can reach the folder.
chmod 0755 "$work"
echo "==> Fetching $pkg" >&2
if ! (cd "$work" && apt-get download "$pkg" >&2); then
  # A package list older than the mirror names a version the mirror no longer has.
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo -n)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update >&2
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
  tree="$cache/$pkg"
  (cd "$work" && apt-get download "$pkg" >&2)
fi
deb=$(ls "$work"/*.deb)
dpkg-deb -x "$deb" "$work/root"
version=${pkg#linux-image-}
depmod -b "$work/root" "$version"
[ -f "$work/root/boot/vmlinuz-$version" ] || { echo "kernel.sh: $deb holds no boot/vmlinuz-$version" >&2; exit 1; }
rm -rf "$tree"
mv "$work/root" "$tree"
touch "$tree/.ready"
# Kernels that Debian has since replaced only take room.
for old in "$cache"/linux-image-*; do
  [ "$old" = "$tree" ] || rm -rf "$old"
done
echo "$tree"
