"""serialxfer: file transfer over serial lines from Python, through the
xfer project's C libraries (portsvc, blkxfer, ldrxfer) loaded with ctypes.

    import serialxfer
    r = serialxfer.send("/dev/ttyUSB0", ["fw.bin"], protocol="ymodem", one_k=True)
    assert r.ok, r.ports[0].status_text

send, receive and load take the device texts xfer takes, run the transfer
to its end in the calling thread and answer result objects with the fields
of xfer's JSON report. Bad input raises XferError before anything is sent.
The libraries keep their ports in the process: one call at a time.
"""

from .errors import XferError
from .ports import Settings
from .results import FileResult, PortResult, Result
from .session import Progress
from .load import LoadProgress, load
from .results import LoadLine, LoadResult, LoadStep
from .block import Plan, receive, receive_plan, run, send, send_plan

__all__ = ["send", "receive", "load", "LoadProgress", "LoadResult", "LoadStep", "LoadLine", "send_plan", "receive_plan", "run", "Plan", "XferError", "Settings", "Progress", "Result", "PortResult",
           "FileResult"]
