#!/usr/bin/env python3
"""The machine lab: boots Debian's kernel under QEMU (software emulation) with an initramfs
holding the freshly built programs, once per machine shape, and holds what the programs
print against the expectations beside each shape.

A shape is a folder under shapes/ with a `shape` file, one directive a line (words split
as a shell would; '#' starts a comment):

  cpu sockets=2 cores=2 threads=1 [model=max] [vendor=GenuineIntel]
  memory 512M
  user root|nobody                 who runs the commands (default root)
  nvme serial=S [size=1G] [subsys=NAME] [fs=ext4]
                                   an NVMe drive behind its own PCIe root port
  sata model=M rotation=RPM [size=1G] [fs=ext4] [throttle=BYTES]
                                   (rotation 1 means a solid-state drive; throttle holds
                                   the drive to BYTES a second, reads and writes together)
  usb-stick vendor=V product=P [size=512M] [fs=ext4]   bulk-only transport
  uas vendor=V product=P [size=1G] [fs=ext4]           USB attached SCSI
  sd [size=256M]                   an SD card behind an SDHCI controller
  gpu std|virtio                   a graphics device (bochs or virtio-gpu)
  udev-records                     write udev's records for the ATA drives
  mount MODEL FOLDER               mount the drive whose model begins with MODEL
  md LEVEL FOLDER MODEL...         an md array (raid0, raid1) of the drives named by their
                                   models, with a fresh file system mounted on FOLDER
  run NAME [as=USER] [limit=SECONDS] COMMAND...   a command, as the shape's user
  full run ...                     a command of the fuller suite only
  expect-status NAME N             the exit status (default 0)

Beside it: NAME.txt is the exact standard output expected of run NAME (the lines of the
disk list compared by model, not by position), and `checks` holds lines
  NAME PATH = JSON      (PATH into run NAME's JSON output, such as
                         disks[model=QEMU NVMe Ctrl].link.gen; JSON `absent` for a
                         missing field)
  NAME contains TEXT / NAME lacks TEXT      (standard output and error of run NAME)
  @FILE contains TEXT                       (a file brought out with lab-export)

Inside the guest, `lab-export FILE [NAME]` brings a file out to OUT/SHAPE/files/NAME.
`--run NAME=COMMAND` adds a command (a shell text) to every shape, after its own, as the
shape's user: with `--run 'grab=sh -c "tool > /tmp/x && lab-export /tmp/x"'` each shape's
files/x holds what the tool wrote in that guest.
Prints a line per shape and ends with "N passed, N failed".
"""

import argparse
import base64
import concurrent.futures
import difflib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USERS = ("root", "nobody")
DEFAULT_LIMIT = 120
MISSING = object()  # what json_path gives for a path that leads nowhere


class ShapeError(Exception):
    pass


def size_bytes(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text)
    if not m:
        raise ShapeError(f"bad size {text!r}")
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]


def qemu_value(text):
    # QEMU's option syntax doubles a comma inside a value.
    return text.replace(",", ",,")


class Shape:
    def __init__(self, folder):
        self.folder = folder
        self.name = os.path.basename(folder)
        self.cpu = {"sockets": "1", "cores": "2", "threads": "1", "model": "max"}
        self.memory = "512M"
        self.user = "root"
        self.drives = []  # (kind, options)
        self.gpus = []
        self.udev = False
        self.mounts = []
        self.arrays = []  # (level, folder, models)
        self.runs = []  # dicts: name, user, limit, command, full
        self.status = {}
        with open(os.path.join(folder, "shape")) as f:
            for number, line in enumerate(f, 1):
                try:
                    self.directive(line)
                except (ShapeError, ValueError, IndexError) as e:
                    raise ShapeError(f"{self.name}/shape:{number}: {e}") from None

    def directive(self, line):
        words = shlex.split(line, comments=True)
        if not words:
            return
        full = words[0] == "full"
        if full:
            words = words[1:]
        what, rest = words[0], words[1:]
        if full and what != "run":
            raise ShapeError("only a run can belong to the fuller suite")
        opts = {}
        if what in ("cpu", "nvme", "sata", "usb-stick", "uas", "sd"):
            for w in rest:
                k, _, v = w.partition("=")
                opts[k] = v
        if what == "cpu":
            self.cpu.update(opts)
        elif what == "memory":
            self.memory = rest[0]
        elif what == "user":
            if rest[0] not in USERS:
                raise ShapeError(f"unknown user {rest[0]}")
            self.user = rest[0]
        elif what in ("nvme", "sata", "usb-stick", "uas", "sd"):
            self.drives.append((what, opts))
        elif what == "gpu":
            if rest[0] not in ("std", "virtio"):
                raise ShapeError(f"unknown graphics device {rest[0]}")
            self.gpus.append(rest[0])
        elif what == "udev-records":
            self.udev = True
        elif what == "mount":
            self.mounts.append((rest[0], rest[1]))
        elif what == "md":
            if rest[0] not in ("raid0", "raid1") or len(rest) < 4:
                raise ShapeError("md takes raid0 or raid1, a folder and two or more drive models")
            self.arrays.append((rest[0], rest[1], rest[2:]))
        elif what == "run":
            run = {"name": rest[0], "user": self.user, "limit": DEFAULT_LIMIT, "full": full}
            words = rest[1:]
            while words and re.match(r"(as|limit)=", words[0]):
                k, _, v = words.pop(0).partition("=")
                if k == "as":
                    if v not in USERS:
                        raise ShapeError(f"unknown user {v}")
                    run["user"] = v
                else:
                    run["limit"] = int(v)
            if not words:
                raise ShapeError("a run needs a command")
            run["command"] = " ".join(shlex.quote(w) for w in words)
            if any(r["name"] == run["name"] for r in self.runs):
                raise ShapeError(f"two runs named {run['name']}")
            self.runs.append(run)
        elif what == "expect-status":
            self.status[rest[0]] = int(rest[1])
        else:
            raise ShapeError(f"unknown directive {what}")

    # The QEMU options, given the folder of the shared drive images.
    def qemu_args(self, images):
        c = self.cpu
        cpu = c["model"] + (f",vendor={c['vendor']}" if c.get("vendor") else "")
        smp = int(c["sockets"]) * int(c["cores"]) * int(c["threads"])
        args = ["-machine", "q35", "-accel", "tcg", "-nodefaults", "-nic", "none", "-display", "none",
                "-no-reboot", "-m", self.memory, "-cpu", cpu,
                "-smp", f"{smp},sockets={c['sockets']},cores={c['cores']},threads={c['threads']}"]
        sata_port = 0
        xhci = False
        sdhci = False
        subsystems = set()
        for i, (kind, o) in enumerate(self.drives):
            default = {"usb-stick": "512M", "sd": "256M"}.get(kind, "1G")
            img = image(images, size_bytes(o.get("size", default)), o.get("fs", ""))
            throttle = f",throttling.bps-total={int(o['throttle'])}" if o.get("throttle") else ""
            args += ["-drive", f"if=none,id=d{i},file={qemu_value(img)},format=raw,snapshot=on{throttle}"]
            if kind == "nvme":
                port = f"rp{i}"
                args += ["-device", f"pcie-root-port,id={port},chassis={i + 1},slot={i + 1}"]
                sub = ""
                if o.get("subsys"):
                    if o["subsys"] not in subsystems:
                        subsystems.add(o["subsys"])
                        args += ["-device", f"nvme-subsys,id={o['subsys']},nqn=lab.{o['subsys']}"]
                    sub = f",subsys={o['subsys']}"
                args += ["-device", f"nvme,id=nvme{i},serial={qemu_value(o['serial'])},bus={port}{sub}",
                         "-device", f"nvme-ns,drive=d{i},bus=nvme{i},nsid=1"]
            elif kind == "sata":
                if sata_port > 5:
                    raise ShapeError("q35 has six SATA ports")
                args += ["-device", f"ide-hd,drive=d{i},bus=ide.{sata_port},model={qemu_value(o['model'])},"
                         f"rotation_rate={o.get('rotation', '0')},serial=LAB{i:04d}"]
                sata_port += 1
            elif kind in ("usb-stick", "uas"):
                if not xhci:
                    args += ["-device", "qemu-xhci,id=xhci"]
                    xhci = True
                bridge = "usb-bot" if kind == "usb-stick" else "usb-uas"
                removable = ",removable=on" if kind == "usb-stick" else ""
                args += ["-device", f"{bridge},id=usb{i},bus=xhci.0",
                         "-device", f"scsi-hd,drive=d{i},bus=usb{i}.0,scsi-id=0,lun=0,"
                         f"vendor={qemu_value(o['vendor'])},product={qemu_value(o['product'])}{removable}"]
            elif kind == "sd":
                if sdhci:
                    raise ShapeError("one SD card a shape")
                args += ["-device", "sdhci-pci", "-device", f"sd-card,drive=d{i}"]
                sdhci = True
        for g in self.gpus:
            args += ["-device", "VGA" if g == "std" else "virtio-gpu-pci"]
        return args

    # The shell text the guest's init sources.
    def guest_script(self, full):
        out = [f"wait_devices {len(self.drives)} {len(self.gpus)}"]
        if self.udev:
            for kind, o in self.drives:
                if kind != "sata":
                    continue
                model = o["model"]
                enc = "".join(ch if ch.isalnum() or ch in "-_." else f"\\\\x{ord(ch):02x}" for ch in model)
                rpm = "0" if o.get("rotation", "0") == "1" else o.get("rotation", "0")
                record = (f"E:ID_ATA=1\\nE:ID_TYPE=disk\\nE:ID_BUS=ata\\nE:ID_MODEL={model.replace(' ', '_')}\\n"
                          f"E:ID_MODEL_ENC={enc}\\n")
                if rpm != "0" or o.get("rotation") == "1":
                    record += f"E:ID_ATA_ROTATION_RATE_RPM={rpm}\\n"
                # The kernel's model holds the first 16 characters.
                out.append(f"udev_record {shlex.quote(model[:16].rstrip())} {shlex.quote(record)}")
        for model, folder in self.mounts:
            out.append(f"mount_drive {shlex.quote(model)} {shlex.quote(folder)}")
        for level, folder, models in self.arrays:
            out.append(f"md_array {level} {shlex.quote(folder)} " + " ".join(shlex.quote(m) for m in models))
        for r in self.runs:
            if r["full"] and not full:
                continue
            out.append(f"run {shlex.quote(r['name'])} {r['user']} {r['limit']} {shlex.quote(r['command'])}")
        return "\n".join(out) + "\n"

    def boot_limit(self, full):
        return 240 + sum(r["limit"] for r in self.runs if full or not r["full"])


def image(folder, size, fs):
    """A sparse raw image of the size, with an ext4 file system when asked; shared by the
    shapes, which open it with snapshot=on."""
    path = os.path.join(folder, f"{size >> 20}M{'-' + fs if fs else ''}.img")
    if os.path.exists(path):
        return path
    tmp = path + f".{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        f.truncate(size)
    if fs:
        if fs != "ext4":
            raise ShapeError(f"unknown file system {fs}")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "lab", tmp], check=True,
                       stdout=subprocess.DEVNULL)
    os.replace(tmp, path)
    return path


def parse_channel(text):
    """The runs, the files brought out and the notes from the guest's channel."""
    runs, files, notes, marks = {}, {}, [], {}
    current, section, filename, chunks = None, None, None, []
    for line in text.replace("\r", "").split("\n"):
        if filename is not None:
            if line == f"@@LAB endfile {filename}":
                files[filename] = base64.b64decode("".join(chunks))
                filename, chunks = None, []
            else:
                chunks.append(line)
            continue
        if line.startswith("@@LAB "):
            words = line.split(" ")
            kind = words[1]
            if kind == "begin":
                current = {"stdout": [], "stderr": [], "status": None}
                runs[words[2]] = current
                section = "stdout"
                continue
            if kind == "stderr" and current is not None:
                section = "stderr"
                continue
            if kind == "end" and current is not None:
                current["status"] = int(words[-1])
                current, section = None, None
                continue
            if kind == "file":
                filename = words[2]
                continue
            if kind == "note":
                notes.append(" ".join(words[2:]))
                continue
            marks[kind] = " ".join(words[2:])
            continue
        if current is not None and section:
            current[section].append(line)
    for r in runs.values():
        for s in ("stdout", "stderr"):
            # The last line break of the output leaves one empty piece.
            if r[s] and r[s][-1] == "":
                r[s].pop()
            r[s] = "\n".join(r[s]) + ("\n" if r[s] else "")
    return runs, files, notes, marks


def disk_rows_by_model(text):
    """The -list text with the rows of the disk list stripped of their positions and put
    in order: the kernel's asynchronous SCSI scan may name the drives in either order."""
    lines = text.split("\n")
    out, block = [], []
    in_disks = False
    for line in lines:
        if re.match(r"  Disks? ", line):
            in_disks = True
            block.append(re.sub(r"^  Disks? +", "", line))
            continue
        if in_disks and re.match(r" {13}\[\d+\] ", line):
            block.append(line.strip())
            continue
        if in_disks:
            out.append("  Disks: " + " | ".join(sorted(re.sub(r"^\[\d+\] ", "", b) for b in block)))
            in_disks, block = False, []
        out.append(line)
    if in_disks:
        out.append("  Disks: " + " | ".join(sorted(re.sub(r"^\[\d+\] ", "", b) for b in block)))
    return "\n".join(out)


def json_path(doc, path):
    """The value at PATH (keys joined by dots; [field=value] picks the list element whose
    field has the value), or the marker `absent`."""
    cur = doc
    for part in re.findall(r"[^.\[\]]+|\[[^\]]*\]", path):
        if part.startswith("["):
            field, _, value = part[1:-1].partition("=")
            if not isinstance(cur, list):
                return MISSING
            found = [e for e in cur if isinstance(e, dict) and str(e.get(field)) == value]
            if len(found) != 1:
                return MISSING
            cur = found[0]
        else:
            if not isinstance(cur, dict) or part not in cur:
                return MISSING
            cur = cur[part]
    return cur


def check(shape, runs, files, full):
    """The failures of one shape's expectations."""
    fails = []
    for r in shape.runs:
        if r["full"] and not full:
            continue
        got = runs.get(r["name"])
        if got is None:
            fails.append(f"run {r['name']} did not report")
            continue
        want = shape.status.get(r["name"], 0)
        if got["status"] != want:
            err = got["stderr"].strip().replace("\n", " / ")[:300]
            fails.append(f"run {r['name']} ended with status {got['status']}, not {want} ({err})")
        expected = os.path.join(shape.folder, r["name"] + ".txt")
        if os.path.exists(expected):
            with open(expected) as f:
                text = f.read()
            if disk_rows_by_model(got["stdout"]) != disk_rows_by_model(text):
                fails.append(f"run {r['name']}: output differs from {r['name']}.txt:\n"
                             + indent(diff(text, got["stdout"])))
    path = os.path.join(shape.folder, "checks")
    if os.path.exists(path):
        with open(path) as f:
            for number, line in enumerate(f, 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                name, rest = line.split(" ", 1)
                if name.startswith("@"):
                    data = files.get(name[1:])
                    op, _, text = rest.partition(" ")
                    if data is None:
                        fails.append(f"no file {name[1:]} came out")
                    elif op != "contains":
                        fails.append(f"checks:{number}: cannot read {line!r}")
                    elif text.encode() not in data:
                        fails.append(f"file {name[1:]} lacks {text!r}")
                    continue
                wanted = next((r for r in shape.runs if r["name"] == name), None)
                if wanted is None:
                    fails.append(f"checks:{number}: no run {name}")
                    continue
                if wanted["full"] and not full:
                    continue
                got = runs.get(name)
                if got is None:
                    continue  # already reported
                fails += check_line(name, rest, got, number)
    return fails


def check_line(name, rest, got, number):
    op, _, text = rest.partition(" ")
    if op in ("contains", "lacks"):
        both = got["stdout"] + got["stderr"]
        if (text in both) != (op == "contains"):
            return [f"run {name} {'lacks' if op == 'contains' else 'contains'} {text!r}"]
        return []
    path, eq, value = rest.partition(" = ")
    if not eq:
        return [f"checks:{number}: cannot read {rest!r}"]
    try:
        doc = json.loads(got["stdout"])
    except ValueError as e:
        return [f"run {name}: not JSON ({e})"]
    have = json_path(doc, path)
    if value == "absent":
        if have is not MISSING:
            return [f"run {name}: {path} is {json.dumps(have)}, expected to be absent"]
        return []
    try:
        want = json.loads(value)
    except ValueError:
        return [f"checks:{number}: {value!r} is not JSON"]
    if have is MISSING:
        return [f"run {name}: {path} is absent, expected {value}"]
    # true is not 1 here, as it is to Python.
    if have != want or isinstance(have, bool) != isinstance(want, bool):
        return [f"run {name}: {path} is {json.dumps(have)}, expected {value}"]
    return []


def diff(want, got):
    return "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True), "expected", "got"))


def indent(text):
    return "".join("      " + line + "\n" for line in text.splitlines())


def cpio_of(files):
    """A newc archive (uncompressed) of {path: (mode, bytes)}; the kernel unpacks archives
    joined one after another, so this one adds the shape's files to the shared image."""
    out = bytearray()
    ino = 1
    dirs = set()
    entries = []
    for path in sorted(files):
        parts = path.split("/")
        for k in range(1, len(parts)):
            d = "/".join(parts[:k])
            if d not in dirs:
                dirs.add(d)
                entries.append((d, 0o040755, b""))
        entries.append((path, files[path][0], files[path][1]))
    entries.append(("TRAILER!!!", 0, b""))
    for name, mode, data in entries:
        nb = name.encode() + b"\0"
        hdr = "070701" + "".join(f"{v:08x}" for v in (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0))
        out += hdr.encode() + nb
        out += b"\0" * (-len(out) % 4)
        out += data
        out += b"\0" * (-len(out) % 4)
        ino += 1
    return bytes(out)


def run_shape(shape, opts):
    work = os.path.join(opts.out, shape.name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    initrd = os.path.join(work, "initrd")
    with open(opts.initramfs, "rb") as src, open(initrd, "wb") as dst:
        shutil.copyfileobj(src, dst)
        # The kernel looks for a following archive only at a multiple of four bytes, and
        # skips the zeros before it.
        dst.write(b"\0" * (-dst.tell() % 4))
        dst.write(cpio_of({"lab/shape.sh": (0o100644, shape.guest_script(opts.full).encode())}))
    console, channel = os.path.join(work, "console.log"), os.path.join(work, "channel.log")
    args = [opts.qemu] + shape.qemu_args(opts.images) + [
        "-kernel", opts.kernel, "-initrd", initrd,
        "-append", "console=ttyS0 loglevel=4 panic=-1 usb-storage.delay_use=0 nvme_core.multipath=Y",
        "-serial", f"file:{console}", "-serial", f"file:{channel}", "-monitor", "none"]
    with open(os.path.join(work, "qemu.sh"), "w") as f:
        f.write(" ".join(shlex.quote(a) for a in args) + "\n")
    limit = shape.boot_limit(opts.full)
    start = time.monotonic()
    timed_out = False
    proc = subprocess.Popen(["timeout", "-k", "10", str(limit)] + args, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        qemu_out, _ = proc.communicate(timeout=limit + 30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        qemu_out, _ = proc.communicate()
        timed_out = True
    elapsed = time.monotonic() - start
    if proc.returncode == 124:
        timed_out = True
    text = open(channel, errors="replace").read() if os.path.exists(channel) else ""
    runs, files, notes, marks = parse_channel(text)
    if files:
        os.makedirs(os.path.join(work, "files"))
        for name, data in files.items():
            with open(os.path.join(work, "files", name), "wb") as f:
                f.write(data)
    for name, r in runs.items():
        for s in ("stdout", "stderr"):
            with open(os.path.join(work, f"{name}.{s}"), "w") as f:
                f.write(r[s])
    fails = []
    if timed_out:
        fails.append(f"no power-off within {limit} s (see {console})")
    elif proc.returncode != 0:
        fails.append(f"qemu ended with status {proc.returncode}: {qemu_out.decode(errors='replace').strip()[:500]}")
    if "done" not in marks and not timed_out:
        fails.append(f"the guest did not finish (see {console})")
    fails += [f"guest: {n}" for n in notes]
    fails += check(shape, runs, files, opts.full)
    boot = marks.get("boot", "?")
    devices = marks.get("devices", "").split(" after ")
    return {"name": shape.name, "fails": fails, "elapsed": elapsed, "boot": boot,
            "devices": devices[-1] if len(devices) > 1 else "?"}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kernel", required=True, help="the kernel image (vmlinuz)")
    ap.add_argument("--initramfs", required=True, help="the shared initramfs (initramfs.sh)")
    ap.add_argument("--out", required=True, help="folder for each shape's logs and outputs")
    ap.add_argument("--images", help="folder for the drive images (default OUT/images)")
    ap.add_argument("--full", action="store_true", help="the fuller suite: every run of every shape")
    ap.add_argument("--jobs", type=int, default=2, help="guests at once (default 2)")
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--run", action="append", default=[], metavar="NAME=COMMAND",
                    help="a command (shell text) every shape runs after its own")
    ap.add_argument("shapes", nargs="*", help="shape names (default all)")
    opts = ap.parse_args()
    extra = []
    for r in opts.run:
        name, eq, command = r.partition("=")
        if not eq or not re.fullmatch(r"[A-Za-z0-9_.-]+", name) or not command:
            print(f"--run {r!r}: expected NAME=COMMAND", file=sys.stderr)
            return 2
        extra.append((name, command))
    opts.images = opts.images or os.path.join(opts.out, "images")
    os.makedirs(opts.images, exist_ok=True)
    names = opts.shapes or sorted(os.listdir(os.path.join(HERE, "shapes")))
    shapes = []
    for n in names:
        try:
            shape = Shape(os.path.join(HERE, "shapes", n))
            for name, command in extra:
                if any(r["name"] == name for r in shape.runs):
                    raise ShapeError(f"already has a run named {name}")
                shape.runs.append({"name": name, "user": shape.user, "limit": DEFAULT_LIMIT, "full": False,
                                   "command": command})
            shapes.append(shape)
        except (OSError, ShapeError) as e:
            print(f"shape {n}: {e}", file=sys.stderr)
            return 2
    # Images first, one at a time, so two guests never make the same one.
    for s in shapes:
        s.qemu_args(opts.images)
    passed = failed = 0
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for r in pool.map(lambda s: run_shape(s, opts), shapes):
            state = "ok" if not r["fails"] else "FAILED"
            print(f"{r['name']}: {state} (init at {r['boot']} s, devices at {r['devices']} s, "
                  f"{r['elapsed']:.0f} s in all)", flush=True)
            for f in r["fails"]:
                print("    " + f, flush=True)
            if r["fails"]:
                failed += 1
            else:
                passed += 1
    print(f"machine lab: {len(shapes)} shapes in {time.monotonic() - start:.0f} s")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
