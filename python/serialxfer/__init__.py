"""serialxfer: file transfer over serial lines from Python, through the
xfer project's C libraries (portsvc, blkxfer, ldrxfer) loaded with ctypes.

    import serialxfer
    r = serialxfer.send("/dev/ttyUSB0", ["fw.bin"], protocol="ymodem", one_k=True)
    assert r.ok, r.ports[0].status_text
    r = serialxfer.load("rfc2217://farm:4001", "u-boot-image.bin", then=["go 0x40200000"])
    assert r.ports[0].verified

send, receive and load take the device texts xfer takes, run the transfer
to its end in the calling thread and answer result objects with the fields
of xfer's JSON report. Bad input raises XferError before anything is sent.
The libraries keep their ports in the process: one call at a time (run()
and run_load() drive several ports at once). The labgrid driver is in
serialxfer.labgrid_driver.
"""

from .block import Plan, receive, receive_plan, run, send, send_plan
from .errors import XferError
from .load import LoadPlan, LoadProgress, load, load_plan, run_load
from .ports import Settings
from .results import FileResult, LoadLine, LoadResult, LoadStep, PortResult, Result
from .session import Progress

__all__ = [
    "send", "receive", "run", "send_plan", "receive_plan", "Plan",
    "load", "load_plan", "run_load", "LoadPlan",
    "XferError", "Settings", "Progress", "LoadProgress",
    "Result", "PortResult", "FileResult", "LoadResult", "LoadStep", "LoadLine",
]
