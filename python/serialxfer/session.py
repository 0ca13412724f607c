"""The loop that drives block transfers on one or more open ports, written
once for the package as the host program does it: driver calls while a
port makes progress, one PortWait for all ports when none does, until the
earliest of the ports' next timers (BLK_QUERY_NEXT_TIMER) or the line.
"""

import ctypes
import os
from dataclasses import dataclass, field
from typing import List, Optional

from . import codes as c
from ._library import BLKEvent, library, text_call
from .results import FileResult, PortResult, seconds
from .staging import stored_name

CALLS_PER_TURN = 64    # driver calls one port takes in a row: ports interleave
IDLE_WAIT_MS = 1000    # longest sleep while no timer is due sooner
FILLER = 0x1A          # the byte that fills up an XMODEM file's last block
CAN = bytes([c.BLK_CAN])  # the cancel and its reason: BLK_CANCEL_RUN in blkxfer.h
CANCEL_ANSWER_MS = 2000
ECHO_WAIT_MS = 1000    # longest wait for a shell's echo of a typed command


@dataclass
class Progress:
    """What the progress callback is given, once per change on a port."""

    device: str
    direction: str
    name: str             # the current file ("" between files)
    bytes: int            # of the current file
    size: Optional[int]   # of the current file, None when unknown
    errors: int           # NAKs of the current file
    files_done: int


@dataclass
class Job:
    """One port's transfer and what the loop has seen of it."""

    port: int
    device: str
    sending: bool
    paths: List[str] = field(default_factory=list)   # send
    sizes: List[int] = field(default_factory=list)
    one_k: bool = False
    batch: bool = False
    receive_name: Optional[str] = None                # receive: the engine's name
    target: Optional[str] = None                      # receive: FILE, None for a batch
    staging: object = None
    collision: str = "keep"
    ncg: int = ord("C")
    sender_wait_s: int = 0
    strip_pad: bool = False
    command: Optional[str] = None  # typed on the line first (a board's rb, sz...)
    # results
    running: bool = False
    no_sender: bool = False
    code: int = 0
    start: float = 0.0
    first_data: float = -1.0
    end: float = 0.0
    files: List[FileResult] = field(default_factory=list)
    rx_total: int = 0
    tx_total: int = 0
    # tracking between driver calls
    mark: tuple = ()
    file_open: bool = False        # the engine's event said a file began; its end has not come
    files_done: int = 0            # files whose end event said complete
    ended_in_file: bool = False    # the transfer failed inside a file (its end event said so)
    errors_at_file_start: int = 0
    file_start: float = 0.0
    last_block_bytes: int = 0
    shown: object = None  # the last Progress given to the callback


class Session:
    """Runs jobs on ports already opened and acquired in the block engine."""

    def __init__(self, jobs, progress=None, lib=None):
        self.jobs = jobs
        self.progress = progress
        self.blk = lib or library("blkxfer")
        self.port = library("portsvc")
        self._t0 = self.port.PortTickCount()
        self.messages = {j.port: [] for j in jobs}

    # -- time: the engines' own tick clock, so a simulated clock serves too
    def now(self):
        return ((self.port.PortTickCount() - self._t0) & 0xFFFFFFFF) / 1000.0

    def q(self, job, query):
        return self.blk.BLKGETPARAMETER(job.port, query)

    def status_text(self, code):
        if code == c.BLK_OK:
            return "OK"
        return text_call(self.blk.BLKSTATUSTEXT, code, size=96) or "Error"

    # -- the loop
    def run(self):
        """Starts every job and drives them all to their end. A
        KeyboardInterrupt, or an exception from the progress callback,
        cancels the transfers still running (CANs to the peers) and is
        raised again."""
        for j in self.jobs:
            self._start(j)
        try:
            while True:
                running = [j for j in self.jobs if j.running]
                if not running:
                    break
                moved = False
                for j in running:
                    moved = self._turn(j) or moved
                    self._check_sender_wait(j)
                if not moved:
                    self.port.PortWait(self._next_wait_ms())
        except BaseException:
            self.cancel_running()
            raise

    def _type_command(self, job):
        """Types job.command and Enter on the line, and takes its echo up
        to the end of the line (at most ECHO_WAIT_MS), so that nothing of
        the echo is taken for the start of the transfer."""
        text = job.command.encode() + b"\r"
        self.port.PortWriteBlock(job.port, text, len(text))
        start = self.port.PortTickCount()
        while ((self.port.PortTickCount() - start) & 0xFFFFFFFF) < ECHO_WAIT_MS:
            b = self.port.PortGetByte(job.port)
            if b == ord("\n"):
                return
            if b == c.PORT_NO_DATA:
                self.port.PortWait(10)
            elif b < 0:
                return  # the line failed: the engine's start says so

    def _start(self, job):
        job.start = self.now()
        if job.command:
            self._type_command(job)
        if job.staging is not None:
            d = self.blk.BLKSETDIRECTORY(job.port, os.fsencode(job.staging.path))
            if d != c.BLK_OK:
                job.code, job.end = d, self.now()
                return
        if job.sending:
            r = self._start_sending(job)
        else:
            name = os.fsencode(job.receive_name) if job.receive_name else None
            r = self.blk.BLKSTARTRX(job.port, name, job.ncg, int(job.batch))
        if r != 1:  # BLKSTARTTX and BLKSTARTRX answer 1 when started
            job.code, job.end = (r if r < 0 else c.BLK_ERR_UNKNOWN), self.now()
            return
        job.running = True

    def _start_sending(self, job):
        """A batch starts empty and takes its files one call each, so that
        its size is bounded by memory, not by the start call's name list."""
        if not job.batch:
            return self.blk.BLKSTARTTX(job.port, os.fsencode(job.paths[0]), int(job.one_k), 0)
        r = self.blk.BLKSTARTTX(job.port, b"", int(job.one_k), 1)
        for path in job.paths:
            if r != 1:
                break
            r = self.blk.BLKADDTXFILE(job.port, os.fsencode(path))
        if r != 1:
            self.blk.BLKABORT(job.port)
        return r

    def _turn(self, job):
        moved = False
        for _ in range(CALLS_PER_TURN):
            if not job.running:
                break
            r = self.blk.BLKDRIVER(job.port)
            self._drain_log(job)
            mark = (r, self.q(job, c.BLK_QUERY_RX_TOTAL), self.q(job, c.BLK_QUERY_TX_TOTAL))
            changed = mark != job.mark
            job.mark = mark
            if changed:
                self._observe(job)
            if r == c.BLK_STATE_IDLE or r < 0:
                self._end(job)
                return True
            if not changed:
                break
            moved = True
        return moved

    def _next_wait_ms(self):
        wait = IDLE_WAIT_MS
        for j in self.jobs:
            if j.running:
                due = self.q(j, c.BLK_QUERY_NEXT_TIMER)
                if due >= 0:
                    wait = min(wait, max(due, 1))  # never a loop without sleeping
        return wait

    def _drain_log(self, job):
        b = ctypes.create_string_buffer(128)
        while self.blk.BLKGETMESSAGE(job.port, b, 128) == 1:
            self.messages[job.port].append(b.value.decode("latin-1").rstrip("\r\n"))

    # -- what happened on the port
    def _observe(self, job):
        if job.file_open:
            f = job.files[-1]
            n = self.q(job, c.BLK_QUERY_FILE_BYTES)
            if n > f.bytes:
                job.last_block_bytes = n - f.bytes
            if n >= 0:
                f.bytes = n
            errs = self.q(job, c.BLK_QUERY_ERROR_COUNT)
            f.errors = errs if job.sending else errs - job.errors_at_file_start
            if f.bytes > 0 and job.first_data < 0:
                job.first_data = self.now()
        self._take_events(job)
        if self.progress is not None:
            f = job.files[-1] if job.file_open else None
            p = Progress(job.device, "send" if job.sending else "receive",
                         f.name if f else "", f.bytes if f else 0, f.size if f else None,
                         f.errors if f else 0, job.files_done)
            if p != job.shown:  # only what changed
                job.shown = p
                self.progress(p)

    def _take_events(self, job, ending=False):
        """Opens and closes files as the engine's events say. ending: the
        transfer has ended, with job.code (a receive given up on ends with
        the package's own code)."""
        e = BLKEvent()
        while self.blk.BLKGETEVENT(job.port, ctypes.byref(e)) == 1:
            ended = e.kind == c.BLK_EVENT_FILE_ENDED
            # An end whose begin gave way in a full queue opens the file first.
            if (ended or e.kind == c.BLK_EVENT_FILE_BEGAN) and not job.file_open:
                self._open_file(job, e)
            if not ended:
                continue
            job.files[-1].bytes = e.bytes
            if e.code == c.BLK_OK:
                job.files_done += 1
            else:
                job.ended_in_file = True
            self._close_file(job, job.code if ending and e.code != c.BLK_OK else e.code)

    def _open_file(self, job, began):
        i = began.file
        if job.sending:
            name = job.paths[i] if i < len(job.paths) else os.fsdecode(began.name)
        else:
            name = os.fsdecode(began.name)
        f = FileResult(name=name, _sending=job.sending)
        if job.sending:
            f.size = job.sizes[i] if i < len(job.sizes) else None
        elif job.batch and began.size >= 0:
            f.size = began.size  # the header announced it
        job.errors_at_file_start = 0 if job.sending else self.q(job, c.BLK_QUERY_ERROR_COUNT)
        job.file_start = self.now()
        job.last_block_bytes = 0
        job.files.append(f)
        job.file_open = True

    def _close_file(self, job, code):
        if not job.file_open:
            return
        f = job.files[-1]
        job.file_open = False
        f.status, f.status_text = code, self.status_text(code)
        f.seconds = seconds(self.now() - job.file_start)
        if code == c.BLK_OK and job.sending and f.size is not None:
            f.bytes = f.size
        if f.size is not None and f.bytes > f.size:
            f.bytes = f.size
        if not job.sending:
            self._store(job, f, code)
        if job.sending and code == c.BLK_ERR_EOT_NOT_ACKED:
            f.note = "every data block was acknowledged; only the end of the file went unanswered"

    def _store(self, job, f, code):
        if job.staging is None:
            f.saved_as = f.name
            return
        notes = []
        if code == c.BLK_OK and job.strip_pad and not job.batch:
            cut = _trim_trailing(os.path.join(job.staging.path, f.name), FILLER,
                                 job.last_block_bytes)
            f.bytes -= cut
            if cut:
                notes.append(f"cut {cut} filler bytes (0x1A) off the end")
        # A name the peer gave is stored without its control characters;
        # the name the caller gave is stored as given.
        store_as = f.name if job.target else stored_name(f.name)
        if code == c.BLK_OK:
            d = job.staging.deliver(f.name, job.collision, store_as)
            f.refused = d.path is None
        else:
            d = job.staging.keep_partial(f.name, store_as)
        if d.path is not None:
            f.saved_as = (os.path.join(os.path.dirname(job.target), os.path.basename(d.path))
                          if job.target else d.path)
        if d.note:
            notes.append(d.note)
        if code == c.BLK_ERR_FILE_SHORT and f.size is not None:
            notes.insert(0, f"short: {f.bytes} of {f.size} bytes")
        f.note = "; ".join(notes)

    def _end(self, job):
        job.running = False
        job.end = self.now()
        job.code = c.BLK_ERR_TIMED_OUT if job.no_sender else self.q(job, c.BLK_QUERY_LAST_CODE)
        job.rx_total = self.q(job, c.BLK_QUERY_RX_TOTAL) & 0xFFFFFFFF
        job.tx_total = self.q(job, c.BLK_QUERY_TX_TOTAL) & 0xFFFFFFFF
        self._take_events(job, ending=True)
        if job.file_open:  # the engine ends every file it began: a guard
            job.ended_in_file = True
            self._close_file(job, job.code)
        had_file = job.ended_in_file
        if job.sending:
            for i in range(len(job.files), len(job.paths)):
                job.files.append(FileResult(name=job.paths[i], size=job.sizes[i], sent=False,
                                            status=job.code,
                                            status_text=self.status_text(job.code),
                                            note="not sent"))
        elif (job.batch and job.target and job.code == c.BLK_ERR_CANNOT_OPEN
              and self.q(job, c.BLK_QUERY_FILES_DONE) > 0 and not had_file):
            job.files.append(FileResult(status=job.code, status_text=self.status_text(job.code),
                                        refused=True, _sending=False,
                                        note="the sender's next file was refused: "
                                        "FILE takes one file (a batch goes into a folder)"))

    def _check_sender_wait(self, job):
        # Until the first data arrived: an XMODEM receive has its file open
        # from the start, so an open file does not mean a sender began.
        if (job.sending or not job.running or job.sender_wait_s <= 0 or job.first_data >= 0
                or job.files_done > 0):
            return
        if self.now() - job.start < job.sender_wait_s:
            return
        state = self.q(job, c.BLK_QUERY_STATE)
        if not c.BLK_STATE_RX_CLEAR_QUEUE <= state <= c.BLK_STATE_RX_FIRST_BLOCK:
            return  # a block is on its way
        job.no_sender = True
        self.blk.BLKABORT(job.port)
        self._end(job)
        self.messages[job.port].append(f"no sender began within {job.sender_wait_s} s")

    # -- cancelling
    def _send_cancel(self, job):
        self.port.PortTxClear(job.port)
        n = c.BLK_CANCEL_RUN + (c.BLK_WIRE_BLOCK_MAX if job.sending else 0)
        self.port.PortWriteBlock(job.port, CAN * n, n)
        if job.sending:
            self.port.PortRxClear(job.port)  # what had arrived is no answer

    def cancel_running(self):
        """Ends every running job: CANs to the peer, the engine aborted;
        a sender's peer gets more CANs once it answers (or after 2 s)."""
        waiting = []
        for j in self.jobs:
            if not j.running:
                continue
            self._send_cancel(j)
            self.blk.BLKABORT(j.port)
            self._drain_log(j)
            self._end(j)
            if j.sending:
                waiting.append(j.port)
        start = self.port.PortTickCount()
        while waiting and ((self.port.PortTickCount() - start) & 0xFFFFFFFF) < CANCEL_ANSWER_MS:
            self.port.PortWait(50)
            for p in list(waiting):
                answered = False
                b = self.port.PortGetByte(p)
                while b >= 0:
                    answered = True
                    b = self.port.PortGetByte(p)
                if answered or b != c.PORT_NO_DATA:
                    waiting.remove(p)
                    if answered:
                        self.port.PortWriteBlock(p, CAN * c.BLK_CANCEL_RUN, c.BLK_CANCEL_RUN)
        for p in waiting:
            self.port.PortWriteBlock(p, CAN * c.BLK_CANCEL_RUN, c.BLK_CANCEL_RUN)

    # -- results
    def results(self):
        """One PortResult per job, times in seconds since the session began."""
        out = []
        for j in self.jobs:
            out.append(PortResult(
                device=j.device, port=j.port, direction="send" if j.sending else "receive",
                protocol=protocol_name(j),
                ok=j.code == c.BLK_OK, status=j.code, status_text=self.status_text(j.code),
                start_seconds=seconds(j.start),
                first_data_seconds=seconds(j.first_data) if j.first_data >= 0 else None,
                end_seconds=seconds(j.end), seconds=seconds(j.end - j.start),
                bytes=sum(f.bytes for f in j.files), line_bytes_received=j.rx_total,
                line_bytes_sent=j.tx_total, files=j.files))
        return out


def protocol_name(job):
    """The report's name of a job's protocol, as xfer writes it."""
    if not job.batch:
        return "xmodem"
    return "ymodem-g" if job.ncg == c.BLK_START_STREAM else "ymodem"


def _trim_trailing(path, byte, limit):
    """Cuts the run of byte at the end of path, at most limit bytes of it;
    answers the bytes cut (0 when it cannot)."""
    try:
        with open(path, "r+b") as fh:
            size = fh.seek(0, os.SEEK_END)
            n = min(limit, size)
            fh.seek(size - n)
            tail = fh.read(n)
            cut = len(tail) - len(tail.rstrip(bytes([byte])))
            fh.truncate(size - cut)
            return cut
    except OSError:
        return 0
