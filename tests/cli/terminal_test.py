#!/usr/bin/env python3
"""The built program in a pseudo-terminal, as a user at a keyboard runs it.

Usage: terminal_test.py PELMORA [CASE...]

Cases: leftover, question, progress, pipe, slowdrive (root only: a loop-mounted file
system throttled by the block I/O controller). Without CASE every case runs. Exits 0
when every case passed or was skipped, 1 otherwise.
"""

import errno
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)
    return ok


class Terminal:
    """The program on the slave side of a pseudo-terminal; everything it writes is
    collected from the master side."""

    def __init__(self, args, env=None, cgroup_procs=None):
        self.out = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                if cgroup_procs:
                    with open(cgroup_procs, "w") as f:
                        f.write("0")
                os.execve(BINARY, [BINARY] + args, env if env is not None else os.environ)
            finally:
                os._exit(127)
        self.status = None
        self.ended_at = None

    def pump(self, timeout):
        """Reads what arrives within timeout; notes the exit when the program ends."""
        r, _, _ = select.select([self.fd], [], [], timeout)
        if r:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                chunk = b""
            self.out += chunk
        self.poll()

    def poll(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = st
                self.ended_at = time.monotonic()
        return self.status

    def wait_for(self, pattern, limit):
        """Reads until the output matches pattern (bytes regex); returns the match."""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            m = re.search(pattern, self.out)
            if m:
                return m
            if self.status is not None:
                # Whatever is still buffered in the terminal.
                self.pump(0.05)
                return re.search(pattern, self.out)
            self.pump(0.1)
        return None

    def finish(self, limit):
        """Reads until the program has ended; returns its exit code, or None."""
        until = time.monotonic() + limit
        while self.status is None and time.monotonic() < until:
            self.pump(0.02)
        # The rest of its output.
        while True:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                break
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        if self.status is None:
            return None
        return os.waitstatus_to_exitcode(self.status)

    def kill(self):
        if self.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def interrupt(self, limit):
        """Ctrl+C, then waits up to limit seconds for the end: the exit status and the
        seconds from the key to the end."""
        pressed = time.monotonic()
        self.ctrl_c()
        code = self.finish(limit)
        return code, (self.ended_at or time.monotonic()) - pressed

    def text(self):
        # The terminal writes each newline as CR LF.
        return self.out.decode("utf-8", "replace").replace("\r\n", "\n")


def run_binary(args, stdin=subprocess.DEVNULL):
    p = subprocess.run([BINARY] + args, stdin=stdin, capture_output=True, timeout=600)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def case_leftover():
    # A forgotten dash: refused before the banner, with the usage text; nothing runs.
    for args, word in ((["list"], '"list"'), (["-no-disk", "-gpu", "none", "x", "-offline", "-yes"], '"x"'),
                       (["-list", "--", "-offline"], '"-offline"')):
        t = Terminal(args)
        code = t.finish(30)
        t.kill()
        text = t.text()
        check(code == 2, "leftover %s: exit %s" % (args, code))
        check(text.startswith("unexpected argument %s: options start with a dash\nCorvelle client " % word),
              "leftover %s: output %r" % (args, text[:200]))
        check("Usage: pelmora [options]" in text and "Running tests" not in text,
              "leftover %s: usage and no run: %r" % (args, text[-300:]))


class Listener:
    """A port that counts the connections made to it: nothing may be sent."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def connections(self):
        n = 0
        while True:
            try:
                c, _ = self.sock.accept()
            except BlockingIOError:
                return n
            c.close()
            n += 1


def progress_lines(text):
    return re.findall(r"  \[\d+/\d+\] [^\n\r]*", text)


def case_question_and_progress():
    """One run in a terminal: its live progress lines, then Ctrl+C at the consent
    question."""
    srv = Listener()
    t = Terminal(["-no-disk", "-gpu", "none", "-server", srv.url])
    try:
        asked = t.wait_for(rb"\[y/N\] ", 600)
        if not check(asked is not None, "question: no consent question; output %r" % t.text()[-2000:]):
            return
        time.sleep(0.3)
        code, took = t.interrupt(10)
        text = t.text()
        check(code == 130, "question: exit %s" % code)
        check(took < 1.0, "question: %.2f s from Ctrl+C to the end" % took)
        check(text.endswith("[y/N] ^C\nCancelled.\n") or text.endswith("[y/N] \nCancelled.\n"),
              "question: ending %r" % text[-200:])
        check("Not sent." not in text, "question: 'Not sent.' printed")
        check(srv.connections() == 0, "question: something was sent")

        # Live progress: each long test was redrawn with its details, at most four
        # times a second, and finally left as its plain line.
        raw = t.out.decode("utf-8", "replace")
        live = re.findall(r"\r(  \[\d+/\d+\] [^\r\n·]+) · (\d+) s · (\d+) samples? · ([0-9.]+) ([^\r\n ]+)", raw)
        check(len(live) > 0, "progress: no live detail was drawn: %r" % raw[:3000])
        labels = {m[0] for m in live}
        for label in labels:
            n = sum(1 for m in live if m[0] == label)
            secs = max(int(m[1]) for m in live if m[0] == label)
            check(n <= 4 * (secs + 1) + 1, "progress: %s redrawn %d times in %d s" % (label, n, secs))
        # What remains on the screen: every step once, plain, in order.
        screen = []
        for line in text.split("\n"):
            screen.append(line.split("\r")[-1])
        steps = [l for l in screen if re.fullmatch(r"  \[\d+/6\] .*", l)]
        check([re.match(r"  \[(\d+)/6\]", l).group(1) for l in steps] == [str(i) for i in range(1, 7)],
              "progress: final lines %r" % steps)
        check(all(" · " not in l.rstrip() or l.rstrip().endswith(")") for l in steps),
              "progress: details left on a final line: %r" % steps)
    finally:
        t.kill()


def case_pipe():
    # Off a terminal nothing is redrawn: one line per test, no carriage return.
    code, out, err = run_binary(["-no-disk", "-gpu", "none", "-offline"])
    check(code == 0, "pipe: exit %d: %s" % (code, err))
    check("\r" not in out, "pipe: a carriage return in the output")
    lines = progress_lines(out)
    check([l for l in out.split("\n") if l.startswith("  [")] == lines and len(lines) == 6,
          "pipe: progress lines %r" % lines)
    check(all(" · " not in l for l in lines), "pipe: live details off a terminal: %r" % lines)


# --- A slow drive -------------------------------------------------------------------

def sh(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


class ThrottledFolder:
    """A loop-mounted ext4 file system whose reads and writes are limited to 15 MiB/s for
    the processes of one control group (cgroup v2 io.max where the io controller is on
    the unified hierarchy, otherwise the v1 blkio throttle)."""

    RATE = 15 * 1024 * 1024

    def __init__(self):
        self.ok = False
        self.why = ""
        self.tmp = tempfile.mkdtemp(prefix="pelmora-slow-")
        self.image = os.path.join(self.tmp, "image")
        self.mnt = os.path.join(self.tmp, "mnt")
        os.mkdir(self.mnt)
        self.loop = None
        self.cgroup = None
        self.mounted = False
        with open(self.image, "wb") as f:
            f.truncate(900 << 20)
        if sh("mkfs.ext4", "-q", "-F", self.image).returncode != 0:
            self.why = "mkfs.ext4 failed"
            return
        r = sh("losetup", "--find", "--show", self.image)
        if r.returncode != 0:
            self.why = "no loop device: " + r.stderr.strip()
            return
        self.loop = r.stdout.strip()
        if sh("mount", self.loop, self.mnt).returncode != 0:
            self.why = "mount failed"
            return
        self.mounted = True
        st = os.stat(self.loop)
        dev = "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
        self.procs = self.make_cgroup(dev)
        self.ok = self.procs is not None

    def make_cgroup(self, dev):
        name = "pelmora-slow-%d" % os.getpid()
        for root in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
            try:
                controllers = open(os.path.join(root, "cgroup.controllers")).read().split()
            except OSError:
                continue
            if "io" not in controllers:
                continue
            try:
                with open(os.path.join(root, "cgroup.subtree_control"), "w") as f:
                    f.write("+io")
                path = os.path.join(root, name)
                os.mkdir(path)
                self.cgroup = path
                with open(os.path.join(path, "io.max"), "w") as f:
                    f.write("%s rbps=%d wbps=%d" % (dev, self.RATE, self.RATE))
                return os.path.join(path, "cgroup.procs")
            except OSError as e:
                self.why = "cgroup v2 io.max: %s" % e
        root = "/sys/fs/cgroup/blkio"
        if os.path.exists(os.path.join(root, "blkio.throttle.write_bps_device")):
            try:
                path = os.path.join(root, name)
                os.mkdir(path)
                self.cgroup = path
                for knob in ("blkio.throttle.write_bps_device", "blkio.throttle.read_bps_device"):
                    with open(os.path.join(path, knob), "w") as f:
                        f.write("%s %d" % (dev, self.RATE))
                return os.path.join(path, "cgroup.procs")
            except OSError as e:
                self.why = "blkio throttle: %s" % e
                return None
        self.why = self.why or "no block I/O controller"
        return None

    def close(self):
        # A killed run may still be waiting for the drive; it ends once the throttled
        # writes are through.
        if self.cgroup:
            began = time.monotonic()
            until = began + 180
            while time.monotonic() < until:
                try:
                    if not open(os.path.join(self.cgroup, "cgroup.procs")).read().strip():
                        break
                except OSError:
                    break
                time.sleep(0.2)
            # How long the drive held the killed run: what Ctrl+C would have waited for.
            print("note: the throttled drive held the run %.1f s more" % (time.monotonic() - began))
            try:
                os.rmdir(self.cgroup)
            except OSError as e:
                print("note: cgroup %s not removed: %s" % (self.cgroup, e))
        if self.mounted:
            for _ in range(100):
                if sh("umount", self.mnt).returncode == 0:
                    break
                time.sleep(0.2)
        if self.loop:
            sh("losetup", "-d", self.loop)
        sh("rm", "-rf", self.tmp)


def case_slowdrive():
    if os.geteuid() != 0:
        print("skip slowdrive: needs root (loop devices, control groups)")
        return
    folder = ThrottledFolder()
    try:
        if not folder.ok:
            print("skip slowdrive: " + folder.why)
            return
        t = Terminal(["-offline", "-gpu", "none", "-disks", "none", "-disk-dir", folder.mnt],
                     cgroup_procs=folder.procs)
        try:
            seen = t.wait_for(rb"Sequential write \+ fsync", 600)
            if not check(seen is not None, "slowdrive: the write test never started: %r" % t.text()[-2000:]):
                return
            # Long enough for the writes to be in the page cache and the flush to be
            # waiting for the throttled drive.
            time.sleep(4)
            code, took = t.interrupt(60)
            text = t.text()
            print("slowdrive: %.2f s from Ctrl+C to the exit" % took)
            check(code == 130, "slowdrive: exit %s" % code)
            check(took < 1.0, "slowdrive: %.2f s from Ctrl+C to the exit" % took)
            check(text.rstrip("\n").endswith("Cancelled.") and text.count("Cancelled.") == 1,
                  "slowdrive: ending %r" % text[-300:])
            left = [n for n in os.listdir(folder.mnt) if n.startswith(".pelmora-")]
            check(not left, "slowdrive: files left: %r" % left)
        finally:
            t.kill()
    finally:
        folder.close()


CASES = {
    "leftover": case_leftover,
    "question": case_question_and_progress,
    "pipe": case_pipe,
    "slowdrive": case_slowdrive,
}

for name in sys.argv[2:] or list(CASES):
    print("== " + name, flush=True)
    CASES[name]()
if FAILURES:
    print("%d failure(s)" % len(FAILURES))
    sys.exit(1)
print("all passed")
