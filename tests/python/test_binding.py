"""The binding itself: its names agree with the headers, it finds the
libraries or says where it looked, and bad input raises XferError with the
libraries' code before anything is sent, opened or written."""

import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE, make_file
import serialxfer as sx
from serialxfer import codes


def header_values():
    """Every NAME (value) #define of the public headers the package uses."""
    found = {}
    for h in ("portsvc/include/portsvc.h", "blkxfer/include/blkxfer.h",
              "ldrxfer/include/ldrxfer.h"):
        for name, value in re.findall(r"#define\s+([A-Z_0-9]+)\s+\(?(-?(?:0x[0-9A-Fa-f]+|\d+))\)?",
                                      (SOURCE / h).read_text()):
            found[name] = int(value, 0)
        for name, alias in re.findall(r"#define\s+([A-Z_0-9]+)\s+([A-Z][A-Z_0-9]+)\s*(?:/|$)",
                                      (SOURCE / h).read_text(), re.M):
            if alias in found:
                found[name] = found[alias]
    return found


def test_every_name_has_its_header_value():
    headers = header_values()
    ours = {k: v for k, v in vars(codes).items() if k.isupper()}
    assert ours, "codes defines no names"
    assert {k: headers.get(k) for k in ours} == ours


def test_a_build_tree_without_the_libraries_is_named_in_the_error(tmp_path):
    # In a process of its own: the libraries load once per process.
    probe = ("import serialxfer\n"
             "try:\n    serialxfer.send('sim://x', __file__)\n"
             "except serialxfer.XferError as e:\n    print(e.code, e.text)\n")
    script = tmp_path / "probe.py"
    script.write_text(probe)
    env = dict(os.environ, XFER_BUILD_DIR=str(tmp_path / "nothing"))
    out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                         timeout=30)
    assert out.stdout.startswith(f"{codes.PORT_ERR_SYSTEM} cannot load libportsvc"), out
    assert str(tmp_path / "nothing" / "portsvc" / "libportsvc.so.1") in out.stdout


@pytest.fixture
def place(tmp_path):
    """A folder with one file to send and one existing received file."""
    make_file(tmp_path / "a.bin", 300)
    make_file(tmp_path / "b.bin", 200, seed=2)
    (tmp_path / "in").mkdir()
    make_file(tmp_path / "in" / "old.bin", 50, seed=3)
    os.chdir(tmp_path)
    return tmp_path


def snapshot(root):
    return {str(p.relative_to(root)): p.read_bytes() if p.is_file() else None
            for p in sorted(root.rglob("*"))}


BAD = [
    # (call, arguments, code, words of the text)
    ("send", dict(device="sim://t", files="missing.bin"), codes.BLK_ERR_CANNOT_OPEN, "missing.bin"),
    ("send", dict(device="sim://t", files="in"), codes.BLK_ERR_CANNOT_OPEN, "not a regular file"),
    ("send", dict(device="sim://t", files=[]), codes.PORT_ERR_RANGE, "at least one file"),
    ("send", dict(device="sim://t", files=["a.bin", "b.bin"]), codes.PORT_ERR_RANGE, "one file"),
    ("send", dict(device="sim://t", files=["a.bin", "in/../a.bin"], protocol="ymodem"),
     codes.BLK_ERR_CANNOT_OPEN, "two files of the batch"),
    ("send", dict(device="sim://t", files="a.bin", protocol="zmodem"), codes.PORT_ERR_RANGE,
     "protocol"),
    ("send", dict(device="sim://t?nonsense=1", files="a.bin"), codes.PORT_ERR_DEVICE, "nonsense"),
    ("send", dict(device="/dev/no-such-tty", files="a.bin"), codes.PORT_ERR_SYSTEM,
     "no-such-tty"),
    ("send", dict(device="", files="a.bin"), codes.PORT_ERR_DEVICE, "non-empty"),
    ("send", dict(device=["sim://t"] * 21, files="a.bin"), codes.PORT_ERR_RANGE, "at most 20"),
    ("send", dict(device=["-", "-"], files="a.bin"), codes.PORT_ERR_ALREADY_OPEN, "one port"),
    # the second device fails: the first, opened already, is closed again
    ("send", dict(device=["sim://t", "sim://t?drop=2"], files="a.bin"), codes.PORT_ERR_DEVICE,
     "drop"),
    ("send", dict(device="sim://t", files="a.bin", timeout_unit_ms=70000), codes.PORT_ERR_RANGE,
     "timeout_unit_ms"),
    ("send", dict(device="sim://t", files="a.bin", wait_factor=11), codes.PORT_ERR_RANGE,
     "wait_factor 11"),
    ("send", dict(device="sim://t", files="a.bin", eot_wait_ms=0), codes.PORT_ERR_RANGE,
     "eot_wait_ms 0"),
    ("send", dict(device="sim://t", files="a.bin", no_such=1), codes.PORT_ERR_RANGE, "no_such"),
    ("send", dict(device="sim://t", files="a.bin", baud="fast"), codes.PORT_ERR_RANGE, "baud"),
    ("receive", dict(device="sim://t"), codes.PORT_ERR_RANGE, "needs a file"),
    ("receive", dict(device="sim://t", file="in/old.bin"), codes.BLK_ERR_CANNOT_OPEN, "exists"),
    ("receive", dict(device="sim://t", file="in"), codes.BLK_ERR_CANNOT_OPEN, "regular file"),
    ("receive", dict(device="sim://t", file="nowhere/x.bin"), codes.BLK_ERR_CANNOT_OPEN,
     "not a folder"),
    ("receive", dict(device="sim://t", protocol="ymodem", dir="missing"),
     codes.BLK_ERR_CANNOT_OPEN, "not a folder"),
    ("receive", dict(device="sim://t", protocol="ymodem", dir="in", collision="replace"),
     codes.PORT_ERR_RANGE, "collision"),
    ("receive", dict(device="sim://t", file="x.bin", check="sum"), codes.PORT_ERR_RANGE, "check"),
    ("receive", dict(device="sim://t", protocol="ymodem", strip_pad=True), codes.PORT_ERR_RANGE,
     "strip_pad"),
    ("receive", dict(device="sim://t", file="x.bin", wait=-1), codes.PORT_ERR_RANGE, "wait"),
    ("receive", dict(device="sim://t", file="x.bin", command="rb\n"), codes.PORT_ERR_RANGE,
     "command"),
    ("load", dict(device="sim://t", file="missing.bin"), codes.BLK_ERR_CANNOT_OPEN, "missing"),
    ("load", dict(device="-", file="a.bin"), codes.PORT_ERR_DEVICE, "console"),
    ("load", dict(device="sim://t", file="a.bin", loader="grub"), codes.LDR_ERR_BAD_OPTION,
     "u-boot"),
    ("load", dict(device="sim://t", file="a.bin", protocol="zmodem"), codes.LDR_ERR_BAD_OPTION,
     "protocol"),
    ("load", dict(device="sim://t", file="a.bin", then=["go 0x40200000\r"]),
     codes.LDR_ERR_BAD_OPTION, "then"),
    ("load", dict(device="sim://t", file="a.bin", then=["version"] * 17),
     codes.LDR_ERR_BAD_OPTION, "at most 16"),
    ("load", dict(device="sim://t", file="a.bin", address="0x" + "4" * 300),
     codes.LDR_ERR_BAD_OPTION, "address"),
    ("load", dict(device="sim://t", file="a.bin", timeout_s=0), codes.PORT_ERR_RANGE,
     "timeout_s"),
]


@pytest.mark.parametrize("call,args,code,words", BAD,
                         ids=[f"{c}-{w}" for c, _, _, w in BAD])
def test_bad_input_raises_and_changes_nothing(place, call, args, code, words):
    before = snapshot(place)
    with pytest.raises(sx.XferError) as e:
        getattr(sx, call)(**args)
    assert e.value.code == code, e.value
    assert words in e.value.text
    assert snapshot(place) == before
    # Every port was closed again: the cable takes its two ends.
    r = sx.run(sx.send_plan("sim://t", "a.bin", baud=0),
               sx.receive_plan("sim://t", "got.bin", baud=0, strip_pad=True))
    assert r.ok and (place / "got.bin").read_bytes() == (place / "a.bin").read_bytes()
