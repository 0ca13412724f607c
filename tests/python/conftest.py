"""What the Python package's tests share: the package itself (from the
source tree, over the build tree's libraries: CTest sets PYTHONPATH and
XFER_BUILD_DIR), programs that may be missing, and files of known bytes."""

import os
import random
import shutil
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "python"))


def require(present, what):
    """Skips the test when what is missing, or fails it under
    XFER_REQUIRE_PEERS=1 (CI), where a skip would hide that it never ran."""
    if present:
        return
    if os.environ.get("XFER_REQUIRE_PEERS") == "1":
        pytest.fail(f"{what} is missing (XFER_REQUIRE_PEERS=1)")
    pytest.skip(f"{what} is missing")


def program(path, what):
    """The path of an installed program, or a skip (a failure in CI)."""
    found = path if os.access(path, os.X_OK) else shutil.which(os.path.basename(path))
    require(found, what)
    return found


def make_file(path, size, seed=1):
    """Writes size bytes drawn from seed to path; answers them."""
    data = random.Random(seed).randbytes(size)
    Path(path).write_bytes(data)
    return data


@pytest.fixture
def files(tmp_path):
    """make(name, size, seed): a file of known bytes in the test's folder."""
    src = tmp_path / "src"
    src.mkdir()

    def make(name, size, seed=1):
        make_file(src / name, size, seed)
        return str(src / name)

    return make


SKIPPED_ALL = 77  # CTest's SKIP_RETURN_CODE of these tests
_outcomes = {"passed": 0, "skipped": 0}


def pytest_runtest_logreport(report):
    if report.when == "call" and report.passed:
        _outcomes["passed"] += 1
    elif report.skipped:
        _outcomes["skipped"] += 1


def pytest_sessionfinish(session, exitstatus):
    """A file whose every test skipped is a skip for CTest, not a pass; one
    that collected no test is a failure (run_pytest.sh)."""
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        print("\nno tests were collected: a test file that lost its tests is a failure",
              file=sys.stderr)
    elif exitstatus == pytest.ExitCode.OK and _outcomes["skipped"] and not _outcomes["passed"]:
        session.exitstatus = SKIPPED_ALL
