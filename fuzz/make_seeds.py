#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs (fuzz/corpus/<target>/) from the test fixtures and
from small images built the way firmware and drives lay them out. Run it again after
changing a fixture; the seeds are committed."""
import json
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIX = ROOT / "tests" / "fixtures"
OUT = ROOT / "fuzz" / "corpus"


def seeds(target, items):
    d = OUT / target
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    for name, data in items:
        if isinstance(data, str):
            data = data.encode()
        (d / name).write_bytes(data)


def sel(n, data):
    return bytes([n]) + (data.encode() if isinstance(data, str) else data)


def js(v):
    return json.dumps(v, separators=(",", ":"))


# SMBIOS: formatted area (type and length filled in), strings, then one more NUL.
def structure(stype, formatted, strings=()):
    formatted[0], formatted[1] = stype, len(formatted)
    body = bytes(formatted) + b"".join(s.encode() + b"\0" for s in strings)
    return body + (b"\0\0" if not strings else b"\0")


def memory_array(devices):
    b = bytearray(23)
    b[4] = b[5] = 3
    struct.pack_into("<H", b, 13, devices)
    return structure(16, b)


def memory_device(size_mib, form, mtype, speed, configured, rank, strings):
    b = bytearray(0x28)
    struct.pack_into("<H", b, 12, size_mib)
    b[14], b[16], b[17], b[18] = form, 1, 2, mtype
    struct.pack_into("<H", b, 21, speed)
    b[23], b[26], b[27] = 3, 4, rank
    struct.pack_into("<H", b, 32, configured)
    return structure(17, b, strings)


def smbios(devices):
    t = memory_array(len(devices))
    for d in devices:
        t += memory_device(*d)
    return t + structure(127, bytearray(4))


def spd(size, dtype, date_off, year, week, part_off, part_len, part):
    b = bytearray(size)
    b[2] = dtype
    b[date_off], b[date_off + 1] = year, week
    p = part.encode().ljust(part_len, b" ")
    b[part_off:part_off + part_len] = p[:part_len]
    return bytes(b)


DDR4 = spd(512, 0x0C, 323, 0x21, 0x10, 329, 20, "F4-3200C16-16GVK")
DDR5 = spd(1024, 0x12, 515, 0x23, 0x15, 521, 30, "M425R2GA3BB0-CQKOD")
SMBIOS_DDR4 = smbios([(16384, 0x09, 0x1A, 3200, 3200, 2, ["DIMM_A1", "BANK 0", "G Skill", "F4-3200C16-16GVK"]),
                      (16384, 0x09, 0x1A, 3200, 3200, 2, ["DIMM_B1", "BANK 1", "G Skill", "F4-3200C16-16GVK"])])
SMBIOS_LPDDR5 = smbios([(8192, 0x0B, 0x23, 6400, 6400, 1, ["Controller0-ChannelA", "BANK 0", "Samsung", "K3LKBKB0BM-MGCP"])])

machines = {p.parent.name: json.loads(p.read_text()) for p in FIX.glob("*/expected.json")}
gpus = {p.parent.name: json.loads(p.read_text()) for p in FIX.glob("*/expected-gpus.json")}
disks = {p.parent.name: json.loads(p.read_text()) for p in FIX.glob("*/expected-disks.json")}
udev_dmi = {p.parents[4].name: p.read_bytes() for p in FIX.glob("*/root/run/udev/data/+dmi:id")}
mountinfo = {p.parents[2].name: p.read_bytes() for p in FIX.glob("*/proc/self/mountinfo")}
udev_block = (FIX / "desktop-sata-nvme-usbssd/run/udev/data/b8:16").read_bytes()

result = {"test": "cpu.multi.flate/v1", "value": 1234.5, "unit": "MB/s", "samples": [1230, 1234.5, 1240],
          "threads": 16, "duration_ms": 5012}
gpu_result = {"device": 0, "proof": "sha256:9f2c", "test": "gpu.fp32/v1", "value": 0.0000001, "unit": "TFLOPS",
              "samples": [1e-7], "threads": 1, "duration_ms": 1}


def run(machine):
    return {"schema": "pelmora.run/v1", "client": {"version": "0.30.1", "os": "linux", "arch": "amd64", "go": "GNU 12.2.0"},
            "machine": machine, "results": [result], "started_at": "2025-03-01T14:05:09Z", "duration_ms": 61234,
            "country": "off"}


json_seeds = [(f"run-{n}", sel(0, js(run(m)))) for n, m in sorted(machines.items())]
json_seeds.append(("run-disks", sel(0, js(run({"cpu": {"model": "x", "cores": 1, "threads": 2}, "memory_bytes": 1,
                                               "disk": {"model": "Samsung SSD 870 EVO 1TB", "free_pct": 0,
                                                        "encrypted": False},
                                               "disks": disks["desktop-sata-nvme-usbssd"]})))))
json_seeds.append(("run-null-results", sel(0, '{"schema":"pelmora.run/v1","results":null,"Started_At":"2025-03-01T14:05:09.999+01:00"}')))
for n, g in sorted(gpus.items()):
    json_seeds.append((f"request-{n}", sel(1, js({"GPUs": g, "Selection": "all"}))))
    tested = [dict(x, api="opencl", tested=True) for x in g]
    json_seeds.append((f"answer-{n}", sel(2, js({"GPUs": tested, "Results": [gpu_result]}))))
json_seeds.append(("answer-nothing-measured", sel(2, '{"GPUs":[{"id":0,"note":"no OpenCL or Vulkan device"}],"Results":null}')))
json_seeds.append(("service-created", sel(3, js({"id": "r-1", "url": "https://results.pelmora.invalid/r/r-1", "status": "flagged",
                                                "flags": ["cpu.single.sha256/v1 out of range"], "latest": "0.31.0",
                                                "claim_token": "t", "claim_url": "https://results.pelmora.invalid/claim/t"}))))
json_seeds.append(("service-refusal", sel(4, js({"error": "invalid run", "problems": ["results: empty", "machine.cpu: missing"]}))))
seeds("json", json_seeds)

seeds("memory", [(f"udev-{n}", sel(0, d)) for n, d in sorted(udev_dmi.items())] + [
    ("smbios-ddr4", sel(1, SMBIOS_DDR4)),
    ("smbios-lpddr5", sel(1, SMBIOS_LPDDR5)),
    ("spd-ddr4", sel(2, DDR4)),
    ("spd-ddr5", sel(3, DDR5)),
])

rules = (ROOT / "src/result/disks.txt").read_text().splitlines(keepends=True)
rule_seeds = [("whole-file", "".join(rules) + "\0Samsung SSD 970 EVO Plus 1TB")]
body = [l for l in rules if l.strip() and not l.startswith("#")]
for i in range(0, len(body), 12):
    rule_seeds.append((f"lines-{i:03d}", "".join(body[i:i + 12]) + "\0" + "CT1000MX500SSD1"))
rule_seeds.append(("templates", "(?P<cap>\\d+)GB (\\w+) => ${2} ${cap}GB$$ $1GB ; ssd ; form=M.2\0ACME 512GB Turbo"))
seeds("disk_rules", rule_seeds)

models = sorted({d["model"] for ds in disks.values() for d in ds} | {"CT1000MX 500SSD1", "WDC  WDS500G2B0A-00SM50"})
name_seeds = [(f"disk-{i}", sel(0, m)) for i, m in enumerate(models)]
name_seeds += [("usb-generic", sel(1, b"USB DISK 3.0\x000781:5581\x00\x00\x00\x00\x0e\xe6\xb2\x80\x00")),
               ("usb-empty", sel(1, b"\x00abcd:1234")),
               ("cpu-model", sel(2, "Intel(R) Core(TM) i7-1360P  ®  ™ (tm)")),
               ("clean", sel(4, "  To Be Filled\tBy O.E.M.\u00a0\u2003x\x7f ")),
               ("fields", sel(5, " a \t b\n c "))]
for n, g in sorted(gpus.items()):
    for x in g:
        name_seeds.append((f"gpu-{n}-{x['id']}", sel(3, f"{x.get('model', '')}\0{x.get('vendor_id', '')}\0{x.get('device_id', '')}")))
seeds("names", name_seeds)

kernel = [("mount-escapes", sel(0, "/media/usb\\040stick\\011tab\\134\\777\\0")),
          ("udev-escapes", sel(1, "CT1000MX500SSD1\\x20\\x20\\x2fend\\x")),
          ("pcie-speed", sel(2, "8.0 GT/s PCIe")), ("sata-speed", sel(2, "6.0 Gbps")), ("usb-speed", sel(2, "1.5")),
          ("int", sel(3, "-9223372036854775808")), ("uint", sel(3, "18446744073709551615")),
          ("dev", sel(4, "259:0\n")),
          ("zpool", sel(5, "tank\t928G\t1.2G\n\t/dev/nvme0n1p3\t928G\t1.2G\n")),
          ("nvme-node", sel(6, "/dev/nvme10n2"))]
seeds("kernel_text", kernel)

seeds("client_text", [
    ("versions", sel(0, "0.30.1\x000.31.0")), ("versions-suffix", sel(0, "v1.2.3-rc1+build\x001.2.3")),
    ("retry-after", sel(1, " 30 ")), ("retry-after-date", sel(1, "Wed, 21 Oct 2015 07:28:00 GMT")),
    ("wait-90.5s", sel(2, struct.pack("<q", 90_500_000_000))), ("wait-negative", sel(2, struct.pack("<q", -1_500_000_000))),
    ("host", sel(3, "https://results.pelmora.invalid//")), ("host-port", sel(3, "http://localhost:8080/x/")),
])

seeds("command_line", [
    ("options", sel(0, "-yes\0-offline=false\0--disks\x001,2=/mnt/data\0-gpu=0\0-json\0rest")),
    ("options-bad-bool", sel(0, "-json=maybe")), ("options-help", sel(0, "-h")),
    ("options-missing-arg", sel(0, "-usb")), ("options-end", sel(0, "--\0-yes")),
    ("gpu-index", sel(1, "9223372036854775807")), ("gpu-all", sel(1, "all")),
    ("answer", sel(2, b"\x0f 1, 2=/srv/data ,+3\n")), ("answer-all", sel(2, b"\x06ALL\n")),
])

nvme = bytearray(512)
struct.pack_into("<Q", nvme, 128, 1234)
ata = bytearray(512)
ata[2:14] = bytes([9, 0x32, 0, 100, 100, 0x10, 0x27, 0, 0, 0, 0, 0])
ata[511] = (-sum(ata)) % 256
seeds("drive_logs", [("nvme", sel(0, bytes(nvme))), ("ata", sel(1, bytes(ata)))])

SEP = b"\n=====\n"
ddr5_udev = udev_dmi.get("laptop-ddr5-sodimm", b"")
fake = []
for n, m in sorted(mountinfo.items()):
    fake.append((f"{n}", SEP.join([m, ddr5_udev, b"", DDR4, DDR5, udev_block])))
fake.append(("smbios-only", SEP.join([mountinfo["qemu-virtio-root"], b"", SMBIOS_DDR4, DDR4, b"", b""])))
seeds("fake_root", fake)

# The results service's input path: forms and query strings (0), run records (1).
RUN = (ROOT / "tests" / "server" / "data" / "run-desktop.json").read_text()
seeds("service_input", [
    ("form-key", sel(0, "key=abc%2B+d&a=1")), ("form-empty", sel(0, "key=&&=x&%zz")),
    ("query-compare", sel(0, "test=cpu.multi.flate%2Fv1&run=abc123&device=0&cpu=AMD+Ryzen")),
    ("run-desktop", sel(1, RUN)),
    ("run-null-disk-model", sel(1, RUN.replace('"model":"Samsung SSD 980 PRO 1TB"', '"model":null', 1))),
    ("run-duplicate-key", sel(1, RUN.replace('"cores":8', '"cores":8,"cores":9', 1))),
    ("run-deep", sel(1, '{"schema":' + "[" * 40 + "]" * 40 + "}")),
])
