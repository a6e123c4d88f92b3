#!/usr/bin/env bash
# Builds the machine lab's initramfs: static busybox, the kernel modules the emulated
# devices need (with everything they depend on and a module index of their own), the
# given programs with every library ldd names and the loader, pci.ids, an os-release,
# a nobody user and the lab's init.
#   initramfs.sh KERNEL_TREE OUTPUT PROGRAM...
# KERNEL_TREE is the unpacked kernel package (kernel.sh); the programs land in /usr/bin.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$1" out="$2"
shift 2
version=$(basename "$(ls -d "$tree"/lib/modules/*/ | head -n1)")
# The drivers of every device a shape can have, and the file system of the test drives.
modules=(nvme ahci sd_mod sg xhci_pci usb_storage uas sdhci_pci mmc_block virtio_pci virtio_gpu bochs ext4
  crc32c_generic raid0 raid1)

root=$(mktemp -d)
chmod 0755 "$root"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,run,tmp,mnt,root,lab,usr/share/misc}
cp /bin/busybox "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
# The kernel runs /sbin/modprobe for modules it wants on its own (crc32c for ext4).
ln -s ../bin/busybox "$root/sbin/modprobe"

for m in "${modules[@]}"; do
  modprobe -d "$tree" -S "$version" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  rel=${ko#"$tree"/}
  mkdir -p "$root/$(dirname "$rel")"
  cp "$ko" "$root/$rel"
done
cp "$tree/lib/modules/$version"/modules.{builtin,builtin.modinfo,order} "$root/lib/modules/$version/" 2>/dev/null || true
depmod -b "$root" "$version"
printf '%s\n' "${modules[@]}" >"$root/lab/modules"

for prog in "$@"; do
  cp "$prog" "$root/usr/bin/"
  # Every library with its full path, and the loader (the line without "=>").
  ldd "$prog" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | while read -r lib; do
    mkdir -p "$root/$(dirname "$lib")"
    cp -L "$lib" "$root/$lib"
  done
done
for db in /usr/share/misc/pci.ids /usr/share/hwdata/pci.ids; do
  if [ -f "$db" ]; then
    cp "$db" "$root/usr/share/misc/pci.ids"
    break
  fi
done

cat >"$root/etc/os-release" <<'OS'
PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
ID=debian
OS
echo 12.8 >"$root/etc/debian_version"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
install -m 0755 "$here/init" "$root/init"
install -m 0755 "$here/lab-export" "$here/lab-drive" "$root/usr/bin/"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"
