#!/usr/bin/python3
"""What a person sees of xfer, and xfer inside the terminal programs.

Every program runs on a real pseudo-terminal. The screen is read through a
terminal screen model (pyte), at 40, 80 and 132 columns; picocom and minicom
run xfer as their transfer program against lrzsz at the far end of a pair
of linked ptys (socat). Every wait is bounded and waits for a condition.

Usage: terminal_test.py XFER_BINARY [unittest options]
A missing peer skips its test, or fails it when XFER_REQUIRE_PEERS=1.
"""
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

try:
    import pyte
except ImportError:  # the screen model comes with Debian's python3-pyte
    pyte = None

XFER = None
LIMIT = 20.0  # seconds any one wait may take
MTIME = 981173106  # 2001-02-03 04:05:06 UTC
LONG_NAME = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"


def need(program):
    """The program's path; skips (or fails under XFER_REQUIRE_PEERS=1) without it."""
    path = shutil.which(program)
    if path is None:
        if os.environ.get("XFER_REQUIRE_PEERS") == "1":
            raise AssertionError(program + " is required")
        raise unittest.SkipTest(program + " is not installed")
    return path


def wait_for(condition, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


class Terminal:
    """A program on a pty of cols x rows, its output kept whole and on a screen."""

    def __init__(self, argv, cols, rows, cwd, env=None, raw=False):
        self.cols, self.rows = cols, rows
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        if raw:  # as a terminal program leaves it: no CR added before LF
            tty.setraw(slave)
        full_env = dict(os.environ, TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        full_env.update(env or {})

        def controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                                     env=full_env, preexec_fn=controlling, close_fds=True)
        os.close(slave)
        self.master = master
        os.set_blocking(master, False)
        self.raw = b""
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.snapshots = []  # the screen's lines after each read

    def pump(self):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, OSError):
            return False
        if not data:
            return False
        self.raw += data
        self.stream.feed(data)
        self.snapshots.append(list(self.screen.display))
        return True

    def text(self):
        self.pump()
        return "\n".join(self.screen.display)

    def resize(self, cols):
        """The window made cols wide (its program told, as by the kernel)."""
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", self.rows, cols, 0, 0))
        self.cols = cols
        self.screen.resize(self.rows, cols)

    def type(self, keys):
        os.write(self.master, keys)

    def wait_screen(self, pattern, limit=LIMIT):
        wait_for(lambda: re.search(pattern, self.text()) is not None,
                 "%r on the screen:\n%s" % (pattern, "\n".join(self.screen.display)), limit)

    def wait_output(self, text, count, limit=LIMIT):
        """Waits until text has come count times in all of the output."""
        def seen():
            self.pump()
            return self.raw.count(text) >= count
        wait_for(seen, "%r %d times:\n%s" % (text, count, "\n".join(self.screen.display)), limit)

    def wait_exit(self, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.pump()
            if self.proc.poll() is not None:
                while self.pump():
                    pass
                return self.proc.returncode
            time.sleep(0.01)
        self.kill()
        raise AssertionError("the program did not end:\n" + "\n".join(self.screen.display))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        os.close(self.master)


class LinkedPtys:
    """Two ptys joined back to back (a null-modem cable), named a and b in dir."""

    def __init__(self, folder, a="a", b="b"):
        socat = need("socat")
        self.a, self.b = os.path.join(folder, a), os.path.join(folder, b)
        # Links of an earlier pair under the same names would pass the wait
        # below at once and join the programs to a cable that is gone.
        for link in (self.a, self.b):
            if os.path.lexists(link):
                os.unlink(link)
        self.proc = subprocess.Popen([socat, "pty,raw,echo=0,link=" + self.a,
                                      "pty,raw,echo=0,link=" + self.b],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.a) and os.path.exists(self.b), "the linked ptys")

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Peer:
    """A program with the line as its standard input and output (a tty, as a
    terminal program gives it), its errors in a file of its folder."""

    def __init__(self, argv, line, cwd):
        fd = os.open(line, os.O_RDWR | os.O_NOCTTY)
        self.errors = os.path.join(cwd, "peer-errors.txt")
        with open(self.errors, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=fd, stdout=fd, stderr=err, cwd=cwd)
        os.close(fd)
        self.name = os.path.basename(argv[0])

    def error_output(self):
        with open(self.errors, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, terminal, limit=LIMIT):
        """Waits for the peer's end and fails, with the peer's own error output
        and the terminal's screen, unless it ended with 0."""
        try:
            status = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = "still running after %.0f s" % limit
        if status != 0:
            raise AssertionError("%s ended with %s\n--- its error output:\n%s\n--- the screen:\n%s"
                                 % (self.name, status, self.error_output(), terminal.text()))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def running(command):
    """Whether a process of this user runs command (its words, as given)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b" ".join(argv).decode(errors="replace").startswith(command):
            return True
    return False


def wait_process(proc, limit=LIMIT):
    try:
        return proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise


# The live rows in the raw output: what stands before each erase-to-end.
ROW = re.compile(rb"(?:^|[\r\n]|\x1b\[J|\x1b\[\d+A)([^\r\n\x1b]*)\x1b\[K")


def live_rows(raw):
    return [m.group(1).decode("utf-8", "replace") for m in ROW.finditer(raw)]


def columns(text):
    """Columns a row takes (East Asian wide characters two)."""
    import unicodedata
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="xfer-screen-")
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        shutil.rmtree(self.dir, ignore_errors=True)

    def make(self, name, size, mtime=MTIME, mode=0o640):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + 3) % 251 for i in range(size)))
        os.chmod(path, mode)
        os.utime(path, (mtime, mtime))
        return path

    def linked(self, a="a", b="b"):
        p = LinkedPtys(self.dir, a, b)
        self.cleanups.append(p.close)
        return p

    def peer(self, argv, line, cwd):
        p = Peer(argv, line, cwd)
        self.cleanups.append(p.kill)
        return p

    def terminal(self, argv, cols=80, rows=24, cwd=None, env=None, raw=False):
        t = Terminal(argv, cols, rows, cwd or self.dir, env, raw)
        self.cleanups.append(t.close)
        return t


class Screen(Base):
    """xfer's own rows, as they appear on a terminal of each width."""

    def send_on_screen(self, cols, rows=24, env=None):
        line = self.linked(LONG_NAME, "far")
        shutil.rmtree(os.path.join(self.dir, "in"), ignore_errors=True)
        os.mkdir(os.path.join(self.dir, "in"))
        self.make("firmware-image-v2.bin", 24 * 1024)
        rx = subprocess.Popen([XFER, "receive", "-y", "-q", "-p", line.b, "--dir", "in"],
                              cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: rx.poll() is None and rx.kill())
        # Short bursts with pauses keep the transfer on the screen for a while.
        tx = self.terminal([XFER, "send", "-y", "-k", "--burst", "256", "--burst-sleep", "15",
                            "-p", line.a, "firmware-image-v2.bin"], cols, rows, env=env)
        self.assertEqual(tx.wait_exit(), 0, tx.text())
        self.assertEqual(wait_process(rx), 0)
        return tx

    def test_rows_fit_40_80_and_132_columns(self):
        for cols in (40, 80, 132):
            with self.subTest(cols=cols):
                tx = self.send_on_screen(cols)
                rows = [r for r in live_rows(tx.raw) if "%" in r]
                self.assertTrue(rows, tx.raw)
                for r in live_rows(tx.raw):
                    self.assertLessEqual(columns(r), cols - 1, r)
                moving = [r for r in rows if not r.rstrip().endswith("100%")]
                # What a person sees: the device's and the file's ends and
                # the percentage at every width; the more room, the more.
                for r in rows:
                    self.assertRegex(r, r"\d+%")
                    self.assertIn("port0", r)
                    self.assertIn(".bin", r)
                if cols >= 80:
                    self.assertTrue(any("KiB" in r for r in rows), rows)
                if cols == 132:
                    self.assertTrue(any("[#" in r and "KiB/s" in r for r in rows), rows)
                    self.assertTrue(any(LONG_NAME in r for r in rows), rows)
                else:
                    self.assertTrue(all(LONG_NAME not in r for r in rows), rows)
                    self.assertTrue(all("\u2026" in r for r in rows), rows)
                self.assertTrue(moving, rows)
                # The summary lines may run over the width: they wrap.
                self.assertIn("sent 1 file", "".join(tx.screen.display))

    def test_a_narrowed_window_loses_no_row_and_no_unit(self):
        """Narrowed from 80 to 40 columns mid-send, the next erase goes up
        over the two lines a reflowing terminal wraps each full row onto;
        widened again, the rows grow back. At 40 columns the total row of
        two ports keeps whole fields."""
        line = self.linked(LONG_NAME, "far")
        self.make("fw.bin", 48 * 1024)
        rx = subprocess.Popen([XFER, "receive", "-q", "-p", line.b, "got.bin"], cwd=self.dir,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: rx.poll() is None and rx.kill())
        tx = self.terminal([XFER, "send", "-k", "--burst", "256", "--burst-sleep", "15", "-p",
                            line.a, "fw.bin"], 80)
        tx.wait_screen(r"\[#+\.+\] +\d+%")
        wide = len(tx.raw)
        self.assertEqual(columns(live_rows(tx.raw)[-1]), 79, live_rows(tx.raw))
        tx.resize(40)
        tx.wait_output(b"\x1b[1A\x1b[J", 1)
        erases = re.findall(rb"\r(?:\x1b\[\d+A)?\x1b\[J", tx.raw[wide:])
        self.assertEqual(erases[0], b"\r\x1b[1A\x1b[J", tx.raw[wide:])
        narrow = len(tx.raw)
        tx.resize(80)
        self.assertEqual(tx.wait_exit(), 0, tx.text())
        self.assertEqual(wait_process(rx), 0)
        self.assertTrue(any(columns(r) > 39 for r in live_rows(tx.raw[narrow:])), tx.raw[narrow:])
        self.make("small.bin", 6000)
        demo = self.terminal([XFER, "demo", "--pairs", "2", "small.bin"], 40)
        self.assertEqual(demo.wait_exit(), 0, demo.text())
        totals = [r for r in live_rows(demo.raw) if r.startswith("total")]
        self.assertTrue(totals, demo.raw)
        unit = r"[\d.]+ (?:B|KiB|MiB|GiB)"
        for r in totals:
            self.assertLessEqual(columns(r), 39, r)
            self.assertRegex(r, r"^total +\d+ of \d+ ports done(?: \(\d+ failed\))?"
                                r"(?:, %s(?:, %s/s)?)?$" % (unit, unit))

    def test_a_dumb_terminal_gets_plain_lines(self):
        tx = self.send_on_screen(80, env={"TERM": "dumb"})
        self.assertNotIn(b"\x1b[", tx.raw)
        self.assertIn(b"sent firmware-image-v2.bin", tx.raw)

    def test_a_send_waits_for_its_receiver_in_words(self):
        """Before the receiver answers, the row says that the send waits for
        it (no 0% bar); once the receiver runs, the bar and the percentage."""
        line = self.linked("dev", "far")
        self.make("fw.bin", 8 * 1024)
        tx = self.terminal([XFER, "send", "-k", "--burst", "256", "--burst-sleep", "15", "-p",
                            line.a, "fw.bin"], 80)
        tx.wait_screen(r"dev  fw\.bin  waiting for the receiver")
        self.assertFalse([r for r in live_rows(tx.raw) if "%" in r], tx.raw)
        rx = subprocess.Popen([XFER, "receive", "-q", "-p", line.b, "got.bin"], cwd=self.dir,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: rx.poll() is None and rx.kill())
        self.assertEqual(tx.wait_exit(), 0, tx.text())
        self.assertEqual(wait_process(rx), 0)
        self.assertTrue(any(re.search(r"\[#+\.*\] +[1-9]\d*%", r) for r in live_rows(tx.raw)), tx.raw)

    def send_on_stdio(self, quiet):
        """xfer sending on --port - with its errors in a pipe, as minicom runs
        it; answers its error output and the seconds the send took."""
        line = self.linked("dev", "far")
        self.make("image.bin", 64 * 1024)
        rx = subprocess.Popen([XFER, "receive", "-q", "-p", line.b, "got-%s.bin" % quiet],
                              cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: rx.poll() is None and rx.kill())
        fd = os.open(line.a, os.O_RDWR | os.O_NOCTTY)
        argv = [XFER, "send", "-k", "--burst", "256", "--burst-sleep", "15", "-p", "-",
                "image.bin"] + (["-q"] if quiet else [])
        start = time.monotonic()
        tx = subprocess.Popen(argv, stdin=fd, stdout=fd, stderr=subprocess.PIPE, cwd=self.dir)
        self.cleanups.append(lambda: tx.poll() is None and tx.kill())
        os.close(fd)
        err = tx.communicate(timeout=LIMIT)[1].decode()
        took = time.monotonic() - start
        self.assertEqual(tx.returncode, 0, err)
        self.assertEqual(wait_process(rx), 0)
        return err, took

    def test_a_terminal_programs_pipe_gets_a_progress_line_a_second(self):
        err, took = self.send_on_stdio(quiet=False)
        shown = [l for l in err.splitlines() if l.startswith("-  image.bin  ")]
        self.assertLessEqual(len(shown), int(took) + 1, err)  # a line a second at most
        lines = [l for l in shown if re.search(r"\d+%", l)]
        self.assertGreaterEqual(len(lines), 2, err)
        self.assertNotIn("\x1b", err)
        self.assertNotIn("\r", err)
        for l in lines:
            self.assertLessEqual(columns(l), 79, l)
            self.assertRegex(l, r"image\.bin  \[[#.]+\] +\d+%  [\d.]+/64\.0 KiB")
        percents = [int(re.search(r"(\d+)%", l).group(1)) for l in lines]
        self.assertEqual(percents, sorted(percents), err)
        self.assertLess(percents[0], 100, err)
        self.assertIn("sent 1 file", err)
        quiet, _ = self.send_on_stdio(quiet=True)
        self.assertEqual(quiet, "")

    def test_a_raw_terminal_gets_whole_lines_from_a_fresh_one(self):
        """On a raw terminal (a terminal program's, its prompt left without an
        end of line) the rows start below the prompt and every line ends in
        CR LF, so no line steps across the screen."""
        line = self.linked("dev", "far")
        self.make("fw.bin", 8 * 1024)
        tx = self.terminal(["/bin/sh", "-c", 'printf "*** file: fw.bin"; exec "$0" "$@"', XFER,
                            "send", "-k", "-p", line.a, "fw.bin"], 80, raw=True)
        tx.wait_screen(r"waiting for the receiver")
        rx = subprocess.Popen([XFER, "receive", "-q", "-p", line.b, "got.bin"], cwd=self.dir,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: rx.poll() is None and rx.kill())
        self.assertEqual(tx.wait_exit(), 0, tx.text())
        self.assertEqual(wait_process(rx), 0)
        screen = [l.rstrip() for l in tx.screen.display]
        self.assertEqual(screen[0], "*** file: fw.bin", screen)
        self.assertEqual(tx.raw.count(b"\n"), tx.raw.count(b"\r\n"), tx.raw)
        self.assertTrue(any(l.startswith(line.a + ": sent 1 file") for l in screen), screen)

    def test_a_failure_is_told_once(self):
        """A receive whose sender cancels part-way: one line says why and what
        was kept, the summary counts; no failed row is left, nothing twice."""
        line = self.linked("dev", "far")
        self.make("fw.bin", 48 * 1024)
        rx = self.terminal([XFER, "receive", "-p", line.a, "got.bin"], 80)
        tx = subprocess.Popen([XFER, "send", "-q", "-k", "--burst", "256", "--burst-sleep", "15",
                               "-p", line.b, "fw.bin"], cwd=self.dir, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: tx.poll() is None and tx.kill())
        rx.wait_screen(r"got\.bin  [1-9][\d.]* KiB")
        tx.send_signal(signal.SIGINT)
        wait_process(tx)
        self.assertEqual(rx.wait_exit(), 1, rx.text())
        told = "".join(l.rstrip() + ("" if len(l.rstrip()) == 80 else "\n")
                       for l in rx.screen.display)
        for once in ("Cancelled by other end (-309)", "kept what arrived as got.bin.part",
                     "FAILED"):
            self.assertEqual(told.count(once), 1, told)
        self.assertNotIn("failed:", told)
        self.assertRegex(told, r"dev: FAILED after 0 files, [\d.]+ KiB\n")
        self.assertTrue(os.path.getsize(os.path.join(self.dir, "got.bin.part")) > 0)

    def test_ctrl_c_leaves_its_echo_after_the_row_and_goes_on_below(self):
        """Ctrl-C on the terminal: its ^C echo stays after the row it stopped,
        and what xfer says then starts on the lines below, whole."""
        line = self.linked("dev", "far")
        self.make("fw.bin", 8 * 1024)
        tx = self.terminal([XFER, "send", "-k", "-p", line.a, "fw.bin"], 80)
        tx.wait_screen(r"waiting for the receiver")
        tx.type(b"\x03")
        self.assertEqual(tx.wait_exit(), 130, tx.text())
        screen = [l.rstrip() for l in tx.screen.display if l.strip()]
        self.assertEqual(screen[0], "dev  fw.bin  waiting for the receiver^C", screen)
        self.assertEqual(screen[1], line.a + ": sending fw.bin: Aborted by user (-318)", screen)
        self.assertEqual(screen[2], line.a + ": FAILED after 0 files, 0 B", screen)

    def test_the_row_counts_naks_live_and_holds_its_rate_while_the_end_waits(self):
        """A receiver on the far pty, played here: it refuses block 3 once
        and answers the EOT only once the sender's screen has shown 100% for
        a while. The row counts the NAK as it happens; at 100% its rate is
        the file's and stays so, not falling while the EOT waits."""
        line = self.linked("dev", "far")
        self.make("fw.bin", 16 * 1024)
        far = os.open(line.b, os.O_RDWR | os.O_NOCTTY)
        self.cleanups.append(lambda: os.close(far))
        os.set_blocking(far, False)
        # Short bursts with pauses keep the row on the screen a while.
        tx = self.terminal([XFER, "send", "-k", "--burst", "256", "--burst-sleep", "15", "-p",
                            line.a, "fw.bin"], 80)
        got, blocks, nak_sent, eot_seen, answered = b"", 0, False, False, False
        start = time.monotonic()
        os.write(far, b"C")
        while tx.proc.poll() is None and time.monotonic() - start < LIMIT:
            tx.pump()
            try:
                got += os.read(far, 4096)
            except BlockingIOError:
                pass
            while got:
                if got[0] == 0x04:  # EOT
                    got, eot_seen = got[1:], True
                elif got[0] == 0x02 and len(got) >= 1029:  # a 1 KiB block
                    got = got[1029:]
                    blocks += 1
                    refuse = blocks == 3 and not nak_sent
                    nak_sent = nak_sent or refuse
                    if refuse:
                        blocks -= 1
                    os.write(far, b"\x15" if refuse else b"\x06")
                elif got[0] not in (0x02, 0x04):
                    got = got[1:]
                else:
                    break
            full = [r for r in live_rows(tx.raw) if "100%" in r]
            if eot_seen and not answered and len(full) >= 4:
                os.write(far, b"\x06")
                answered = True
            time.sleep(0.005)
        self.assertEqual(tx.wait_exit(), 0, tx.text())
        self.assertEqual(blocks, 16)
        rows = live_rows(tx.raw)
        moving = [r for r in rows if re.search(r"\d+%", r) and "100%" not in r]
        self.assertTrue(any(r.endswith("1 NAK") for r in moving), rows)
        full = [r for r in rows if "100%" in r]
        self.assertGreaterEqual(len(full), 4, rows)
        rates = {re.search(r"[\d.]+ KiB/s", r).group(0) for r in full}
        self.assertEqual(len(rates), 1, full)
        self.assertTrue(all("left" not in r for r in full), full)

    def test_text_send_and_capture_rows(self):
        """text-send's row: percentage, bytes and rate, 100% at its end;
        capture's: the bytes so far as they come, the whole count at its
        end."""
        line = self.linked("dev", "far")
        far = os.open(line.b, os.O_RDWR | os.O_NOCTTY)
        self.cleanups.append(lambda: os.close(far))
        with open(os.path.join(self.dir, "conf.txt"), "w") as f:
            f.write("set interface ge0 up\n" * 60)  # 1260 bytes, 1.3 s at 1 ms each
        for cols in (40, 80):
            with self.subTest(cols=cols):
                tx = self.terminal([XFER, "text-send", "--char-delay", "1", "-p", line.a,
                                    "conf.txt"], cols)
                self.assertEqual(tx.wait_exit(), 0, tx.text())
                rows = live_rows(tx.raw)
                self.assertTrue(rows, tx.raw)
                for r in rows:
                    self.assertLessEqual(columns(r), cols - 1, r)
                    self.assertRegex(r, r"\d+%")
                if cols == 80:
                    # About 1000 bytes a second: shown as B/s or, on a busy
                    # machine that sends a run late, as KiB/s.
                    self.assertTrue(any(re.search(r"\d+%  [\d.]+/1\.2 KiB  [\d.]+ (?:B|KiB)/s", r)
                                        for r in rows), rows)
                self.assertIn("100%", rows[-1])
                self.assertIn("sent 1.2 KiB of conf.txt", tx.text().replace("\n", ""))
        cap = self.terminal([XFER, "capture", "-p", line.a, "dump.txt"], 80)
        cap.wait_screen(r"waiting for the first byte")
        for k in range(1, 4):
            os.write(far, b"y" * 700)
            cap.wait_screen(r"dump\.txt  (%s)\b" % {1: "700 B", 2: "1.4 KiB", 3: "2.1 KiB"}[k])
        os.write(far, b"\x18")
        self.assertEqual(cap.wait_exit(), 0, cap.text())
        self.assertIn("dump.txt  2.1 KiB", live_rows(cap.raw)[-1])
        self.assertIn("the sender cancelled (CAN)", cap.text().replace("\n", ""))

    def test_more_ports_than_lines_give_a_compact_view(self):
        self.make("small.bin", 6000)
        tx = self.terminal([XFER, "demo", "--pairs", "5", "small.bin"], 80, 8)
        self.assertEqual(tx.wait_exit(), 0, tx.text())
        compact = [s for s in tx.snapshots if any(line.startswith("+ ") for line in s)]
        self.assertTrue(compact, tx.raw[-2000:])
        for r in live_rows(tx.raw):
            self.assertLessEqual(columns(r), 79, r)
        # The view never grows past the window: no row scrolls away.
        for s in compact:
            self.assertTrue(any(line.startswith("total") for line in s), s)


class TerminalPrograms(Base):
    """picocom and minicom with xfer as their transfer program, lrzsz at the
    far end (rb and sb for YMODEM, rz and sz for ZMODEM): the files arrive
    whole and dated."""

    def check_file(self, path, size, mtime=MTIME):
        self.assertTrue(os.path.exists(path), path)
        st = os.stat(path)
        self.assertEqual(st.st_size, size)
        self.assertEqual(int(st.st_mtime), mtime, time.ctime(st.st_mtime))

    def test_picocom_sends_and_receives_with_xfer(self):
        self.picocom_round_trip("-y -k", "-y", "rb", "sb")

    def test_picocom_sends_and_receives_with_xfer_zmodem(self):
        self.picocom_round_trip("-z", "-z", "rz", "sz")

    def picocom_round_trip(self, send, receive, far_receiver, far_sender):
        picocom = need("picocom")
        rb, sb = need(far_receiver), need(far_sender)
        line = self.linked()
        far = os.path.join(self.dir, "far")
        os.mkdir(far)
        self.make("up.bin", 5000)
        pico = self.terminal([picocom, "-b", "115200", "--send-cmd", XFER + " send %s -p -" % send,
                              "--receive-cmd", XFER + " receive %s -p -" % receive, line.a])
        pico.wait_screen(r"Terminal ready")
        # Upload: the far receiver (rb or rz) dates the file from the header.
        peer = self.peer([rb], line.b, far)
        pico.type(b"\x01\x13")  # C-a C-s
        pico.wait_screen(r"\*\*\* file: ")
        pico.type(b"up.bin\r")
        peer.wait(pico)
        self.check_file(os.path.join(far, "up.bin"), 5000)
        pico.wait_output(b"*** exit status: 0", 1)
        # Download: the far sender's header (sb or sz) dates the file xfer stores.
        down = self.make("far/down.bin", 3000, mtime=MTIME + 3600)
        peer = self.peer([sb, down], line.b, far)
        pico.type(b"\x01\x12")  # C-a C-r
        # The upload's prompt may still be on the screen: wait for a second
        # one, so that the Enter answers this prompt and is not lost before it.
        pico.wait_output(b"*** file: ", 2)
        pico.type(b"\r")
        peer.wait(pico)
        pico.wait_output(b"*** exit status: 0", 2)  # the download's own
        self.check_file(os.path.join(self.dir, "down.bin"), 3000, MTIME + 3600)
        pico.type(b"\x01\x18")  # C-a C-x
        self.assertEqual(pico.wait_exit(), 0)

    def test_minicom_sends_and_receives_with_xfer_protocols(self):
        self.minicom_round_trip("-y -k", "-y", "rb", "sb")

    def test_minicom_sends_and_receives_with_xfer_zmodem(self):
        self.minicom_round_trip("-z", "-z", "rz", "sz")

    def minicom_round_trip(self, send, receive, far_receiver, far_sender):
        minicom = need("minicom")
        rb, sb = need(far_receiver), need(far_sender)
        line = self.linked()
        home = os.path.join(self.dir, "home")
        far = os.path.join(self.dir, "far")
        down = os.path.join(self.dir, "down")
        for d in (home, far, down):
            os.mkdir(d)
        self.make("up.bin", 4000)
        with open(os.path.join(home, ".minirc.xfertest"), "w") as rc:
            rc.write("pu port             %s\n" % line.a)
            rc.write("pu baudrate         115200\n")
            rc.write("pu rtscts           No\n")
            rc.write("pu fselw            No\n")
            rc.write("pu askdndir         No\n")
            rc.write("pu updir            %s\n" % self.dir)
            rc.write("pu downdir          %s\n" % down)
            # name needed, upload or download, not full screen, the line
            # on standard input and output, one file
            rc.write("pu pname1           YUNYNxfer-send\n")
            rc.write("pu pprog1           %s send %s -p -\n" % (XFER, send))
            rc.write("pu pname2           NDNYNxfer-receive\n")
            rc.write("pu pprog2           %s receive %s -p -\n" % (XFER, receive))
        mini = self.terminal([minicom, "-o", "-8", "xfertest"], 80, 24, env={"HOME": home})
        mini.wait_screen(r"Welcome to minicom")
        # Upload: the far receiver (rb or rz) dates the file from the header.
        peer = self.peer([rb], line.b, far)
        mini.type(b"\x01s")
        mini.wait_screen(r"xfer-send")
        mini.type(b"\r")
        mini.wait_screen(r"(?i)upload|file")
        mini.type(b"up.bin\r")
        peer.wait(mini)
        self.check_file(os.path.join(far, "up.bin"), 4000)
        # Download: the far sender's header (sb or sz) dates the file xfer stores.
        sent = self.make("far/down.bin", 3000, mtime=MTIME + 3600)
        mini.wait_screen(r"READY: press any key")  # xfer has ended
        mini.type(b"\r")
        mini.type(b"\x01r")
        mini.wait_screen(r"xfer-receive")
        mini.type(b"\r")
        # The far sender starts once xfer has the line: a ZMODEM sender's
        # start seen by minicom itself would set off its own automatic
        # download instead.
        wait_for(lambda: running(XFER + " receive " + receive), "xfer receiving under minicom")
        peer = self.peer([sb, sent], line.b, far)
        peer.wait(mini)
        wait_for(lambda: os.path.exists(os.path.join(down, "down.bin")), "the downloaded file")
        self.check_file(os.path.join(down, "down.bin"), 3000, MTIME + 3600)
        mini.wait_output(b"READY: press any key", 2)  # the download's xfer has ended too


if __name__ == "__main__":
    XFER = os.path.abspath(sys.argv.pop(1))
    if pyte is None:
        if os.environ.get("XFER_REQUIRE_PEERS") == "1":
            sys.exit("python3-pyte is required")
        print("python3-pyte is not installed: nothing to run")
        sys.exit(0)
    unittest.main()
