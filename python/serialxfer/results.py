"""Result objects: the fields of xfer's JSON report (README, "The JSON
report"), as attributes. ``to_dict()`` gives the report's own layout, keys
in its order, so a script may write it as xfer's ``--report`` would."""

from dataclasses import dataclass, field, fields
from typing import List, Optional

REPORT_VERSION = 1


def seconds(s):
    """Seconds as every report gives them: to the millisecond."""
    return round(max(s, 0.0), 3)


def _ordered(obj, leave_out=()):
    out = {}
    for f in fields(obj):
        if f.name in leave_out or f.name.startswith("_"):
            continue
        v = getattr(obj, f.name)
        out[f.name] = [x.to_dict() for x in v] if isinstance(v, list) else v
    return out


@dataclass
class FileResult:
    """One file: its name as given (send) or as the peer named it (receive)."""

    name: str = ""
    saved_as: Optional[str] = None  # receive: where it ended up (None: not stored)
    size: Optional[int] = None      # announced or known size (None: unknown)
    bytes: int = 0                  # payload acknowledged (send) or written (receive)
    status: int = 0
    status_text: str = "OK"
    seconds: float = 0.0
    errors: int = 0                 # NAKs for this file
    sent: bool = True               # send: False for files a failure left unsent
    refused: bool = False           # receive: not stored (a name collision)
    note: str = ""
    _sending: bool = field(default=True, repr=False, compare=False)

    @property
    def ok(self):
        return self.status == 0 and self.sent and not self.refused

    def to_dict(self):
        return _ordered(self, ("sent",) if not self._sending else ("saved_as",))


@dataclass
class PortResult:
    """One port's transfer."""

    device: str = ""
    port: int = 0
    direction: str = "send"
    protocol: str = "ymodem"  # xmodem, ymodem or ymodem-g
    ok: bool = False
    status: int = 0
    status_text: str = "OK"
    start_seconds: float = 0.0
    first_data_seconds: Optional[float] = None
    end_seconds: float = 0.0
    seconds: float = 0.0
    bytes: int = 0
    line_bytes_received: int = 0
    line_bytes_sent: int = 0
    files: List[FileResult] = field(default_factory=list)
    messages: List[str] = field(default_factory=list, repr=False)  # the engine's lines

    def to_dict(self):
        return _ordered(self, ("messages",))


@dataclass
class Result:
    """What send and receive answer: the report's top object."""

    report_version: int = REPORT_VERSION
    program: str = "serialxfer"
    version: str = ""
    command: str = ""
    exit_status: int = 0   # 0 every port and file whole, 1 otherwise (as xfer's)
    interrupted: Optional[str] = None
    seconds: float = 0.0
    ports: List[PortResult] = field(default_factory=list)

    @property
    def ok(self):
        """True when every port succeeded and no received file was refused."""
        return self.exit_status == 0

    @property
    def files(self):
        """Every port's files, in order (none for a load)."""
        return [f for p in self.ports for f in getattr(p, "files", [])]

    def to_dict(self):
        return _ordered(self)


@dataclass
class LoadStep:
    """One step of a load: its name, how it ended, when (seconds since the
    board's start)."""

    step: str = ""
    status: int = 0
    start_seconds: float = 0.0
    end_seconds: float = 0.0

    def to_dict(self):
        return _ordered(self)


@dataclass
class LoadLine:
    """A line the boot loader printed, and the step it came in."""

    step: str = ""
    text: str = ""

    def to_dict(self):
        return _ordered(self)


@dataclass
class LoadResult:
    """One board's load: the keys of xfer load's report entry."""

    device: str = ""
    port: int = 0
    direction: str = "send"
    ok: bool = False
    status: int = 0
    status_text: str = "OK"
    start_seconds: float = 0.0
    first_data_seconds: Optional[float] = None
    end_seconds: float = 0.0
    seconds: float = 0.0
    file: str = ""
    size: int = 0
    loader: str = "u-boot"
    protocol: str = "ymodem-1k"
    address: Optional[str] = None      # where it was loaded, as the loader takes it
    console_baud: int = 0
    load_baud: int = 0
    bytes_sent: int = 0
    loaded_size: Optional[int] = None  # what the loader says it loaded
    file_crc32: Optional[str] = None   # "0x1234abcd"
    board_crc32: Optional[str] = None  # what the loader's crc32 printed
    verified: bool = False             # the two agree
    failed_step: Optional[str] = None  # where it stopped, None on success
    detail: str = ""
    block_status: int = 0              # the block engine's final code
    then_done: int = 0                 # commands typed after the load
    steps: List[LoadStep] = field(default_factory=list)
    lines: List[LoadLine] = field(default_factory=list)

    def to_dict(self):
        return _ordered(self)
