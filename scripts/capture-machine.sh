#!/usr/bin/env bash
# Captures what pelmora reads of this machine into a tarball, so that the machine can be
# looked at (and kept as a test fixture) elsewhere:
#
#   scripts/capture-machine.sh [--serials] [OUT.tar.gz]      (default: pelmora-capture.tar.gz)
#
# The tarball holds one folder, pelmora-capture/, with
#   root/        copies of exactly the kernel and system files pelmora reads (processor,
#                memory, block devices with their sysfs attributes and links, the mount
#                table, the udev records of disks and memory, graphics devices, firmware
#                tables when readable); symbolic links stay links, with their targets as
#                the kernel wrote them, and files are copied only from inside /sys, /proc,
#                /run/udev, /etc and /usr/share
#   facts.json   what is not a file: kernel release, usable processors, whether the run
#                was an administrator's, the test folder, file status and file system
#                answers, zfs/zpool answers, drive power-on counters
# Serial numbers, UUIDs, WWNs, asset tags and volume labels are replaced by stable
# placeholders (the same value gives the same placeholder) unless --serials is given.
# `PELMORA_FSROOT=DIR pelmora -list` shows what pelmora makes of the unpacked folder DIR.
set -euo pipefail
serials=0  # 1 keeps identifying values (--serials)

usage() {
  echo "usage: $0 [--serials] [OUT.tar.gz]" >&2
  exit 2
}

# --- the captured tree -------------------------------------------------------------

inside_tree() {
  case $1 in
    /sys/* | /proc/* | /run/udev/* | /etc/* | /usr/share/* | /usr/lib/os-release) return 0 ;;
  esac
  return 1
}

# Walks a host path one component at a time as the program's resolver does: every
# symbolic link met on the way is recreated in the capture with its target text, and
# the walk goes on at the target. Sets resolved to the resolved path; fails when a
# component is missing, links loop, or (unless a second argument "anywhere" is given)
# the walk leaves the captured tree.
resolve() {
  local -a todo parts
  local done="" comp next target links=0 i
  IFS=/ read -ra todo <<<"${1#/}"
  while ((${#todo[@]})); do
    comp=${todo[0]}
    todo=("${todo[@]:1}")
    case $comp in
      "" | .) continue ;;
      ..) done=${done%/*}; continue ;;
    esac
    next=$done/$comp
    if [ -L "$next" ]; then
      ((++links <= 40)) || return 1
      target=$(readlink "$next")
      mkdir -p "$root$done"
      [ -L "$root$next" ] || ln -s "$target" "$root$next"
      [[ $target == /* ]] && done=""
      IFS=/ read -ra parts <<<"${target#/}"
      todo=("${parts[@]}" "${todo[@]}")
    elif [ -e "$next" ]; then
      done=$next
    else
      return 1
    fi
  done
  [ "${2:-}" = anywhere ] || inside_tree "${done:-/}" || return 1
  resolved=${done:-/}
}

# Copies one file as the program would read it (links on the way kept as links).
take() {
  local real
  resolve "$1" || return 0
  real=$resolved
  [ -f "$real" ] || return 0
  mkdir -p "$root${real%/*}"
  if ! cat "$real" >"$root$real" 2>/dev/null; then
    # A file this user may not read is worth saying; one the kernel refuses to
    # produce (an attribute without a value) is not.
    rm -f "$root$real"
    if [ ! -r "$real" ]; then unreadable+=("$1"); fi
  fi
}

# Keeps a symbolic link itself (the program reads only its target text).
take_link() {
  local dir
  [ -L "$1" ] || return 0
  resolve "${1%/*}" || return 0
  dir=$resolved
  mkdir -p "$root$dir"
  [ -L "$root$dir/${1##*/}" ] || ln -s "$(readlink "$1")" "$root$dir/${1##*/}"
}

# Sets dir to the resolved path of a folder, its links recorded; fails when it cannot
# be reached.
take_dir() {
  resolve "$1" || return 1
  [ -d "$resolved" ] || return 1
  mkdir -p "$root$resolved"
  dir=$resolved
}

# --- placeholders for identifying values ---------------------------------------------

# The placeholder of a value: the same value always gives the same one.
placeholder() {
  local kind=$1 value=$2 line n
  while IFS=$'\t' read -r n line; do
    if [ "$line" = "$kind:$value" ]; then
      printf '%s-%s' "$kind" "$n"
      return
    fi
  done <"$placeholders"
  n=$(($(wc -l <"$placeholders") + 1))
  printf '%s\t%s\n' "$n" "$kind:$value" >>"$placeholders"
  printf '%s-%s' "$kind" "$n"
}

# A udev record without its identifying values: device link names (they carry serial
# numbers) dropped, serials, UUIDs, WWNs, asset tags and labels replaced.
redact_udev() {
  local file=$1 line key value tmp
  [ "$serials" = 1 ] && return 0
  [ -f "$file" ] || return 0
  tmp=$file.new
  : >"$tmp"
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      S:*) continue ;;
      E:*=*)
        key=${line%%=*}
        value=${line#*=}
        case $key in
          *SERIAL* | *UUID* | *WWN* | *ASSET_TAG* | *LABEL*)
            if [ -n "$value" ]; then line="$key=$(placeholder redacted "$value")"; fi ;;
        esac
        ;;
    esac
    printf '%s\n' "$line" >>"$tmp"
  done <"$file"
  mv "$tmp" "$file"
}

# Overwrites count bytes at offset with the given byte (an escape that tr reads).
patch_bytes() {
  local file=$1 offset=$2 count=$3 byte=$4
  printf "%${count}s" "" | tr ' ' "$byte" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

# The SMBIOS table with serial numbers, asset tags and the system UUID overwritten in
# place (same lengths, so every structure stays where it was).
redact_smbios() {
  local file=$1 len pos type flen start end idx s
  [ "$serials" = 1 ] && return 0
  [ -f "$file" ] || return 0
  local -a b
  mapfile -t b < <(od -An -v -tu1 -w1 "$file" | tr -d ' ')
  len=${#b[@]}
  pos=0
  while ((pos + 4 <= len)); do
    type=${b[pos]}
    flen=${b[pos + 1]}
    ((flen >= 4 && pos + flen <= len)) || break
    # String offsets: the strings follow the formatted area up to a double NUL.
    local -a sstart=() slen=()
    start=$((pos + flen))
    end=$start
    while ((end + 1 < len)) && ! ((b[end] == 0 && b[end + 1] == 0)); do
      if ((b[end] == 0)); then
        sstart+=("$start"); slen+=($((end - start))); start=$((end + 1))
      fi
      ((++end))
    done
    ((end > start)) && { sstart+=("$start"); slen+=($((end - start))); }
    local -a refs=()
    case $type in
      1) refs=(7); ((flen >= 24)) && patch_bytes "$file" $((pos + 8)) 16 '\000' ;;
      2 | 3) refs=(7 8) ;;
      4) refs=(32 33) ;;
      17) refs=(24 25) ;;
    esac
    for s in "${refs[@]}"; do
      ((s < flen)) || continue
      idx=${b[pos + s]}
      ((idx >= 1 && idx <= ${#sstart[@]})) || continue
      ((slen[idx - 1] > 0)) && patch_bytes "$file" "${sstart[idx - 1]}" "${slen[idx - 1]}" 0
    done
    ((type == 127)) && break
    pos=$((end + 2))
  done
}

# SPD EEPROMs: the module serial number (4 bytes) zeroed; dates and part numbers stay.
redact_spd() {
  local file=$1 kind
  [ "$serials" = 1 ] && return 0
  [ -f "$file" ] || return 0
  kind=$(od -An -j2 -N1 -tu1 "$file" | tr -d ' ')
  case $kind in
    12) patch_bytes "$file" 325 4 '\000' ;;  # DDR4
    18) patch_bytes "$file" 517 4 '\000' ;;  # DDR5
  esac
}

take_above() {
  local dir=$1 f
  shift
  while [[ $dir == /sys/devices/* ]]; do
    for f in "$@"; do if [ -e "$dir/$f" ]; then take "$dir/$f"; fi; done
    dir=${dir%/*}
  done
}

# --- facts.json ----------------------------------------------------------------------

json_str() {
  local s=$1 out="" c i
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\t'/\\t}
  s=${s//$'\r'/\\r}
  if [[ $s == *[$'\x01'-$'\x1f']* ]]; then
    for ((i = 0; i < ${#s}; i++)); do
      c=${s:i:1}
      if [[ $c == [$'\x01'-$'\x1f'] ]]; then out+=$(printf '\\u%04x' "'$c"); else out+=$c; fi
    done
    s=$out
  fi
  printf '"%s"' "$s"
}

# Runs a query as the program would (3-second limit) and keeps its answer; a missing or
# failing command is left out, as the program then finds no answer either.
run_query() {
  local output
  query_output=""
  command -v "$1" >/dev/null 2>&1 || return 0
  output=$(timeout 3 "$@" 2>/dev/null && printf x) || return 0
  query_output=${output%x}
  commands+=("$*")
  outputs+=("$query_output")
}

json_object() {
  local query=$1 sep="" p entry
  local -A seen=()
  shift
  printf '{'
  for p in "$@"; do
    [ -z "${seen[$p]:-}" ] || continue
    seen[$p]=1
    entry=$("$query" "$p") || continue
    printf '%s\n    %s: %s' "$sep" "$(json_str "$p")" "$entry"
    sep=","
  done
  printf '\n  }'
}
stat_entry() {
  local st d r kind
  st=$(stat -L -c '%Hd:%Ld %Hr:%Lr %F' -- "$1" 2>/dev/null) || return 1
  read -r d r kind <<<"$st"
  if [ "$kind" = "block special file" ]; then
    printf '{"dev": "%s", "rdev": "%s", "block": true}' "$d" "$r"
  else
    printf '{"dev": "%s"}' "$d"
  fi
}
statfs_entry() {
  local st blocks avail bsize
  st=$(stat -f -L -c '%b %a %s' -- "$1" 2>/dev/null) || return 1
  read -r blocks avail bsize <<<"$st"
  printf '{"blocks": %s, "available": %s, "block_size": %s}' "$blocks" "$avail" "$bsize"
}

main() {
  serials=0
  out=""
  for arg in "$@"; do
    case $arg in
      --serials) serials=1 ;;
      -*) usage ;;
      *) [ -z "$out" ] || usage; out=$arg ;;
    esac
  done
  out=${out:-pelmora-capture.tar.gz}

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  dest=$work/pelmora-capture
  root=$dest/root
  mkdir -p "$root"
  placeholders=$work/placeholders
  : >"$placeholders"
  unreadable=()

  # --- what the program reads ----------------------------------------------------------

  # Processes see their own mount table through /proc/self; the capture keeps it as a file.
  mkdir -p "$root/proc/self"
  cat /proc/self/mountinfo >"$root/proc/self/mountinfo"
  cat /proc/cpuinfo >"$root/proc/cpuinfo"
  cat /proc/meminfo >"$root/proc/meminfo"
  take /proc/device-tree/model
  for f in /etc/os-release /usr/lib/os-release /etc/debian_version; do take "$f"; done
  for cpu in /sys/devices/system/cpu/cpu[0-9]*; do
    for f in core_cpus_list thread_siblings_list; do take "$cpu/topology/$f"; done
  done
  for f in sys_vendor product_name board_vendor board_name; do take "/sys/class/dmi/id/$f"; done
  take /sys/firmware/dmi/tables/DMI
  redact_smbios "$root/sys/firmware/dmi/tables/DMI"
  take "/run/udev/data/+dmi:id"
  redact_udev "$root/run/udev/data/+dmi:id"
  for driver in ee1004 spd5118; do
    for entry in "/sys/bus/i2c/drivers/$driver"/*; do
      [ -e "$entry/eeprom" ] || continue
      take "$entry/eeprom"
      if resolve "$entry/eeprom"; then redact_spd "$root$resolved"; fi
    done
  done

  # Attributes read at a device directory and at each folder above it.
  pcie_attrs=(current_link_speed current_link_width max_link_speed max_link_width)

  # Block devices: every entry of /sys/block (layers such as dm and md too, for the path
  # from a mount down to its disk), their partitions and the links between them.
  for entry in /sys/block/*; do
    take_dir "$entry" || continue
    for f in size removable dev partition queue/rotational dm/uuid device/model device/vendor device/rev \
      device/firmware_rev device/transport device/name; do
      take "$dir/$f"
    done
    for f in "${pcie_attrs[@]}"; do take "$dir/device/device/$f"; done
    for slave in "$dir"/slaves/*; do if [ -e "$slave" ]; then take "$slave/dev"; fi; done
    for part in "$dir"/*/partition; do
      [ -e "$part" ] || continue
      take "$part"
      take "${part%/partition}/dev"
      for slave in "${part%/partition}"/slaves/*; do if [ -e "$slave" ]; then take "$slave/dev"; fi; done
    done
    take_above "$dir" idVendor idProduct product speed
    if [ -r "$dir/dev" ]; then
      take "/run/udev/data/b$(cat "$dir/dev")"
      redact_udev "$root/run/udev/data/b$(cat "$dir/dev")"
    fi
  done
  for link in /sys/dev/block/*; do take_link "$link"; done
  for link in /sys/class/ata_link/*; do take "$link/sata_spd"; done

  # Graphics: display cards, then display-class PCI devices.
  gpu_dirs=()
  for card in /sys/class/drm/card[0-9]*; do
    [[ ${card##*/} == *-* ]] && continue
    if take_dir "$card/device"; then gpu_dirs+=("$dir"); fi
  done
  for dev in /sys/bus/pci/devices/*; do
    take "$dev/class"
    [[ $(cat "$dev/class" 2>/dev/null) == 0x03* ]] || continue
    if take_dir "$dev"; then gpu_dirs+=("$dir"); fi
  done
  for dir in "${gpu_dirs[@]}"; do
    for f in vendor device class mem_info_vram_total of_node/name "${pcie_attrs[@]}"; do take "$dir/$f"; done
    take_link "$dir/driver"
    take_above "$dir" removable
  done
  for db in /usr/share/hwdata/pci.ids /usr/share/misc/pci.ids /usr/share/pci.ids; do
    if [ -r "$db" ]; then
      take "$db"
      break
    fi
  done


  # The folder a run would test the system disk in: the user's cache folder, as the
  # program chooses it, without creating anything.
  if [ -n "${XDG_CACHE_HOME:-}" ]; then
    cache=""
    [[ $XDG_CACHE_HOME == /* ]] && cache=$XDG_CACHE_HOME
  elif [ -n "${HOME:-}" ]; then
    cache=$HOME/.cache
  else
    cache=""
  fi
  if [ -n "$cache" ]; then folder=$cache/pelmora; else folder=${TMPDIR:-/tmp}; fi

  # The mount table: point, file system type and source of each entry, unescaped.
  mount_points=()
  mount_types=()
  mount_sources=()
  while read -r _ _ _ _ point _ rest; do
    after=${rest#* - }
    read -r fstype source _ <<<"$after"
    mount_points+=("$(printf '%b' "${point//\\/\\0}")")
    mount_types+=("$fstype")
    mount_sources+=("$(printf '%b' "${source//\\/\\0}")")
  done </proc/self/mountinfo

  # The folder's own path (folders only, links kept) for finding the mount that holds it.
  if resolve "$folder" anywhere && [ -d "$resolved" ]; then mkdir -p "$root$resolved"; fi

  stat_paths=("$folder" /)
  statfs_paths=("$folder")
  for i in "${!mount_points[@]}"; do
    source=${mount_sources[i]}
    if [[ $source == /dev/* ]]; then stat_paths+=("$source"); fi
    if [[ $source == /dev/* || ${mount_types[i]} == zfs ]]; then
      stat_paths+=("${mount_points[i]}")
      statfs_paths+=("${mount_points[i]}")
    fi
  done
  for entry in /sys/block/*; do stat_paths+=("/dev/${entry##*/}"); done

  commands=()
  outputs=()
  for i in "${!mount_points[@]}"; do
    [ "${mount_types[i]}" = zfs ] || continue
    dataset=${mount_sources[i]}
    run_query zfs get -H -o value encryption "$dataset"
    run_query zpool list -vHP "${dataset%%/*}"
    while read -r dev _; do
      if [[ $dev == /dev/* ]]; then stat_paths+=("$dev"); fi
    done <<<"$query_output"
  done

  admin=false
  [ "$(id -u)" = 0 ] && admin=true
  hours=()
  if [ "$admin" = true ] && command -v smartctl >/dev/null 2>&1; then
    for entry in /sys/block/*; do
      name=${entry##*/}
      case $name in
        nvme*n*)
          h=$(smartctl -A "/dev/$name" 2>/dev/null | sed -n 's/^Power On Hours: *\([0-9,]*\).*/\1/p' | tr -d ,)
          if [ -n "$h" ]; then hours+=("$(json_str "/dev/${name%n*}"): $h"); fi
          ;;
        sd*)
          h=$(smartctl -A "/dev/$name" 2>/dev/null | awk '$1 == 9 { print $10; exit }' | sed 's/[^0-9].*//')
          if [ -n "$h" ]; then hours+=("$(json_str "/dev/$name"): $h"); fi
          ;;
      esac
    done
  fi

  # One JSON object: for each distinct path, the answer of the query function (none when
  # it fails, as when the path does not exist).

  {
    printf '{\n  "platform": {"kernel_release": %s, "threads": %s, "admin": %s},\n' \
      "$(json_str "$(uname -r)")" "$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)" "$admin"
    printf '  "folder": %s,\n' "$(json_str "$folder")"
    printf '  "stat": '
    json_object stat_entry "${stat_paths[@]}"
    printf ',\n  "statfs": '
    json_object statfs_entry "${statfs_paths[@]}"
    printf ',\n  "commands": {'
    sep=""
    for i in "${!commands[@]}"; do
      printf '%s\n    %s: %s' "$sep" "$(json_str "${commands[i]}")" "$(json_str "${outputs[i]}")"
      sep=","
    done
    printf '\n  },\n  "power_on_hours": {'
    sep=""
    for h in "${hours[@]}"; do
      printf '%s\n    %s' "$sep" "$h"
      sep=","
    done
    printf '\n  }\n}\n'
  } >"$dest/facts.json"

  tar -C "$work" --owner=0 --group=0 --numeric-owner -czf "$out" pelmora-capture
  echo "Wrote $out"
  if ((${#unreadable[@]})); then
    echo "Not readable without root (run with sudo to include them; memory modules and drive" >&2
    echo "counters may be missing from the capture):" >&2
    printf '  %s\n' "${unreadable[@]}" >&2
  fi
  if [ "$admin" != true ]; then
    echo "Drive power-on counters need root; not captured." >&2
  elif ! command -v smartctl >/dev/null 2>&1; then
    echo "Drive power-on counters need smartctl (Debian package smartmontools); not captured." >&2
  fi

}

# Sourced (as the tests do) it only defines its functions; run, it captures.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
