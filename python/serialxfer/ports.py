"""Opening the ports a call names and setting up the block engine: what
every call does before a byte goes on the line, and undoes after."""

import contextlib
from dataclasses import dataclass
from typing import Optional

from . import codes as c
from ._library import library, text_call
from .errors import XferError

MAX_PORTS = 20  # ports the block engine serves at once
INT16_MAX = 32767


def devices_of(device):
    """The device texts of a call: one text or a list of them."""
    devices = [device] if isinstance(device, (str, bytes)) else list(device)
    if not devices:
        raise XferError(c.PORT_ERR_RANGE, "no device given")
    if len(devices) > MAX_PORTS:
        raise XferError(c.PORT_ERR_RANGE, f"at most {MAX_PORTS} devices, {len(devices)} given")
    for d in devices:
        if not isinstance(d, str) or not d:
            raise XferError(c.PORT_ERR_DEVICE, f"a device is a non-empty text, not {d!r}")
    if devices.count("-") > 1:
        raise XferError(c.PORT_ERR_ALREADY_OPEN, "standard input and output ('-') serve one port")
    return devices


def check_int(name, value, low, high):
    """value as an int within low..high, or XferError (PORT_ERR_RANGE)."""
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise XferError(c.PORT_ERR_RANGE, f"{name} {value!r}: not a whole number in {low}..{high}")
    return value


def port_failure(port, code):
    """The reason PortOpen gave for port: its system error text, or the
    code's text."""
    why = text_call(library("portsvc").PortErrorText, port)
    return why or text_call(library("blkxfer").BLKSTATUSTEXT, code, size=96) or "Error"


@contextlib.contextmanager
def opened(devices, baud=115200, rtscts=False, first=0):
    """Opens devices as ports first, first + 1, ...; closes them at the end. Raises
    XferError with PortOpen's code (PORT_ERR_DEVICE, PORT_ERR_SYSTEM...)
    when one cannot be opened, the others closed again."""
    check_int("baud", baud, 0, 2**31 - 1)
    p = library("portsvc")
    n = 0
    try:
        for i, d in enumerate(devices, first):
            r = p.PortOpen(i, d.encode(), baud)
            if r < 0:
                raise XferError(r, f"{d}: cannot open: {port_failure(i, r)}")
            n += 1
            if rtscts:
                f = p.PortSetHardwareFlow(i, 1)
                if f < 0:
                    raise XferError(f, f"{d}: no RTS/CTS flow control on this device")
        yield list(range(first, first + n))
    finally:
        for i in range(first, first + n):
            p.PortClose(i)


@dataclass
class Settings:
    """The block engine's timing settings. They are the engine's library-wide
    values, so every call sets all of them: a call never inherits another's.
    Defaults are the engine's own, but for the first-block hold and the EOT
    wait, which are xfer's (README, "Timing against other programs")."""

    timeout_unit_ms: int = 1000       # BLK_SET_TIME_UNIT: the unit of every wait
    startup_timeout_s: int = 60       # BLK_SET_STARTUP_TIMEOUT: a sender's wait for 'C'/NAK
    wait_factor: int = 4              # BLK_SET_WAIT_FACTOR: a receiver's wait, in units
    burst_sleep_ms: int = 0           # BLK_SET_BURST_SLEEP
    pad: int = 0x1A                   # BLK_SET_PAD_CHAR
    first_block_hold_ms: int = 0      # BLK_SET_FIRST_BLOCK_HOLD
    eot_wait_ms: int = 1500           # BLK_SET_EOT_WAIT
    file_info: bool = True            # BLK_SET_FILE_INFO: times and modes in headers
    recovery: bool = True             # BLK_SET_RECOVERY: resend and re-ask as the peers do
    reply_wait_ms: int = 5000         # BLK_SET_REPLY_WAIT: a sender's wait before it resends

    def apply(self):
        """Hands every setting to the engine; XferError (PORT_ERR_RANGE)
        names one that it refuses."""
        blk = library("blkxfer")
        items = [("timeout_unit_ms", c.BLK_SET_TIME_UNIT), ("startup_timeout_s",
                 c.BLK_SET_STARTUP_TIMEOUT), ("wait_factor", c.BLK_SET_WAIT_FACTOR),
                 ("burst_sleep_ms", c.BLK_SET_BURST_SLEEP), ("pad", c.BLK_SET_PAD_CHAR),
                 ("first_block_hold_ms", c.BLK_SET_FIRST_BLOCK_HOLD),
                 ("eot_wait_ms", c.BLK_SET_EOT_WAIT), ("reply_wait_ms", c.BLK_SET_REPLY_WAIT)]
        check_int("pad", self.pad, 0, 255)
        for name, kind in items:
            value = check_int(name, getattr(self, name), -1, INT16_MAX)
            r = blk.BLKSETPARAMETER(0, kind, value)
            # The engine answers the value it took; the filler is any byte.
            if r == c.PORT_ERR_RANGE and kind != c.BLK_SET_PAD_CHAR:
                raise XferError(c.PORT_ERR_RANGE, f"{name} {value}: the engine refuses this value")
        blk.BLKSETPARAMETER(0, c.BLK_SET_FILE_INFO, 1 if self.file_info else 0)
        blk.BLKSETPARAMETER(0, c.BLK_SET_RECOVERY, 1 if self.recovery else 0)


def settings_of(settings: Optional[Settings], **overrides):
    """Settings from a Settings object and/or keyword overrides."""
    s = Settings(**vars(settings)) if settings is not None else Settings()
    for k, v in overrides.items():
        if not hasattr(s, k):
            raise XferError(c.PORT_ERR_RANGE, f"no setting named {k}")
        setattr(s, k, v)
    return s


@contextlib.contextmanager
def acquired(count, debug=0):
    """Acquires ports 0..count-1 in the block engine; releases them after."""
    blk = library("blkxfer")
    r = blk.BLKACQUIRE(0, count - 1)
    if r != c.BLK_OK:
        raise XferError(r, f"the block engine cannot take {count} ports")
    blk.BLKDEBUG(debug)
    try:
        yield
    finally:
        blk.BLKRELEASE()
