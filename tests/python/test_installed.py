"""cmake --install puts the package where Debian's python3 finds it under
the prefix, and the installed package loads the installed libraries, not
those of a build tree, even when the prefix is not the configured one."""

import os
import re
import subprocess
from pathlib import Path

import pytest


PROBE = """
import ctypes, os, sys, tempfile
import serialxfer
from serialxfer._library import library
here = os.path.dirname(serialxfer.__file__)
loaded = [library(n)._name for n in ("portsvc", "blkxfer")]
d = tempfile.mkdtemp()
open(os.path.join(d, "a.bin"), "wb").write(bytes(range(256)) * 9)
r = serialxfer.run(serialxfer.send_plan("sim://i", os.path.join(d, "a.bin"), baud=0),
                   serialxfer.receive_plan("sim://i", os.path.join(d, "b.bin"), baud=0,
                                           strip_pad=True))
same = open(os.path.join(d, "b.bin"), "rb").read() == bytes(range(256)) * 9
print(here, *loaded, r.ok and same)
"""


@pytest.fixture(scope="module")
def build():
    b = os.environ.get("XFER_BUILD_DIR")
    if not b or not (Path(b) / "CMakeCache.txt").exists():
        pytest.skip("XFER_BUILD_DIR names no build tree (CTest sets it)")
    return Path(b)


def test_the_installed_package_runs_on_the_installed_libraries(build, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=120)
    cache = (build / "CMakeCache.txt").read_text()
    pydir = re.search(r"^XFER_PYTHON_INSTALL_DIR:STRING=(.*)$", cache, re.M).group(1)
    assert re.fullmatch(r"lib/python3(\.\d+)?/dist-packages", pydir), pydir
    package = prefix / pydir / "serialxfer"
    assert (package / "__init__.py").is_file() and (package / "_installed.py").is_file()
    assert not list(package.rglob("__pycache__"))
    env = {k: v for k, v in os.environ.items() if k not in ("XFER_BUILD_DIR", "PYTHONPATH")}
    env["PYTHONPATH"] = str(prefix / pydir)
    out = subprocess.run(["/usr/bin/python3", "-c", PROBE], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    here, portsvc, blkxfer, ok = out.stdout.split()
    assert Path(here) == package
    for lib in (portsvc, blkxfer):
        assert Path(lib).resolve().is_relative_to(prefix.resolve()), lib
    assert ok == "True"
