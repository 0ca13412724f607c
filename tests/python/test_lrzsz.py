"""send and receive against lrzsz (sx, rx, sb, rb) on a real pty: socat
links a pty, which the package opens as a tty, to the peer's standard
input and output. A failure shows the peer's own output."""

import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import make_file, program
import serialxfer as sx

LIMIT_S = 30


class Peer:
    """One lrzsz program behind a pty at self.line, run in folder cwd."""

    def __init__(self, argv, cwd, shell=False):
        """shell: the peer is a shell that reads one command line ended by
        Enter (CR), echoes it as a board's terminal does, and runs it; argv
        is unused. (Not on a tty of its own: lrzsz empties a tty's input as
        it sets it up, and may lose a block that comes then.)"""
        socat = program("/usr/bin/socat", "socat")
        self.cwd = Path(cwd)
        self.line = str(self.cwd.parent / f"line-{self.cwd.name}")
        self.err = self.cwd.parent / f"peer-{self.cwd.name}.txt"
        script = self.cwd.parent / f"peer-{self.cwd.name}.sh"
        run = ("IFS= read -r -d $'\\r' cmd\nprintf '%s\\r\\n' \"$cmd\"\neval \"$cmd\""
               if shell else " ".join(argv))
        # The peer's exit status goes into its output, which socat passes on.
        script.write_text(f"#!/bin/bash\n{run}\necho \"peer exit status $?\" >&2\n")
        script.chmod(0o755)
        # wait-slave: nothing moves until the package has opened the pty;
        # -t 5: the peer may finish after the package closed its end.
        self.proc = subprocess.Popen(
            [socat, "-t", "5", f"PTY,rawer,link={self.line},wait-slave", f"EXEC:{script}"],
            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.err, "wb"))
        end = time.monotonic() + 5
        while not os.path.exists(self.line) and time.monotonic() < end:
            time.sleep(0.01)  # bounded: socat makes the link at once

    def output(self):
        return self.err.read_text(errors="replace")

    def finish(self):
        """Waits for the peer to end (its status line), then for socat;
        answers the peer's output."""
        end = time.monotonic() + LIMIT_S
        while "peer exit status" not in self.output() and time.monotonic() < end:
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        try:
            # socat ends at once unless the pty is open again (a console).
            self.proc.wait(1)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()
        return self.output()


@pytest.fixture
def peer(tmp_path):
    started = []

    def start(argv):
        cwd = tmp_path / "peer"
        cwd.mkdir(exist_ok=True)
        program(argv[0], f"lrzsz's {os.path.basename(argv[0])}")
        started.append(Peer(argv, cwd))
        return started[-1]

    yield start
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def data_files(folder, sizes):
    """Files of sizes bytes in folder whose last byte is no XMODEM filler."""
    paths = []
    for i, n in enumerate(sizes):
        p = Path(folder) / f"f{i}.bin"
        data = bytearray(make_file(p, n, seed=i + 10))
        if data and data[-1] == 0x1A:
            data[-1] = 0
            p.write_bytes(data)
        paths.append(str(p))
    return paths


SENDS = [
    # (id, peer command, options, sizes)
    ("rb-ymodem-1k", ["/usr/bin/rb"], dict(protocol="ymodem", one_k=True), [3000, 0]),
    ("rx-xmodem-1k", ["/usr/bin/rx", "-c", "got.bin"], dict(one_k=True), [2000]),
]


@pytest.mark.parametrize("argv,options,sizes", [s[1:] for s in SENDS], ids=[s[0] for s in SENDS])
def test_send_to_lrzsz(tmp_path, peer, argv, options, sizes):
    paths = data_files(tmp_path, sizes)
    p = peer(argv)
    r = sx.send(p.line, paths, **options)
    out = p.finish()
    assert r.ok, f"{r}\npeer said:\n{out}"
    assert "peer exit status 0" in out, out
    for path in paths:
        want = Path(path).read_bytes()
        got = (p.cwd / ("got.bin" if "got.bin" in argv else os.path.basename(path))).read_bytes()
        assert got[:len(want)] == want and set(got[len(want):]) <= {0x1A}, out
        assert options.get("protocol") != "ymodem" or got == want, out
    assert [f.bytes for f in r.ports[0].files] == sizes


RECEIVES = [
    ("sb-ymodem-1k", ["/usr/bin/sb", "-k"], dict(protocol="ymodem"), [5000, 129]),
    ("sx-xmodem-crc", ["/usr/bin/sx"], dict(file="got.bin", strip_pad=True), [1500]),
]


@pytest.mark.parametrize("argv,options,sizes", [s[1:] for s in RECEIVES],
                         ids=[s[0] for s in RECEIVES])
def test_receive_from_lrzsz(tmp_path, peer, argv, options, sizes):
    paths = data_files(tmp_path, sizes)
    p = peer(argv + paths)
    out_dir = tmp_path / "in"
    out_dir.mkdir()
    if "file" in options:
        options = dict(options, file=str(out_dir / options["file"]))
    r = sx.receive(p.line, dir=str(out_dir), **options)
    out = p.finish()
    assert r.ok, f"{r}\npeer said:\n{out}"
    assert "peer exit status 0" in out, out
    got = r.ports[0].files
    assert [Path(f.saved_as).read_bytes() for f in got] == [Path(x).read_bytes() for x in paths]
    assert [f.bytes for f in got] == sizes
    assert sorted(os.listdir(out_dir)) == sorted(os.path.basename(f.saved_as) for f in got)
