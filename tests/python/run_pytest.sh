#!/usr/bin/env bash
# Runs one file of the Python package's tests for CTest under Debian's
# python3 (where python3-pytest and python3-labgrid are): exit 77 (a skip)
# when pytest is not there, unless XFER_REQUIRE_PEERS=1 makes that a
# failure; pytest's exit 5 (no test collected) is a failure, never a pass.
#   run_pytest.sh FILE [pytest options...]
set -uo pipefail
python=/usr/bin/python3
if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "python3-pytest is not installed for $python"
  [[ ${XFER_REQUIRE_PEERS:-0} == 1 ]] && exit 1
  exit 77
fi
export PYTHONDONTWRITEBYTECODE=1  # nothing written into the source tree
"$python" -m pytest -q -rs -p no:cacheprovider "$@"
status=$?
if ((status == 5)); then
  echo "no test was collected from $1" >&2
  exit 1
fi
exit "$status"
