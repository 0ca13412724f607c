"""load: an image into a board's memory through its boot loader's prompt,
verified by the loader's own CRC-32, as xfer load does it. The dialogue is
ldrxfer's; this is the loop that drives it, written once as the host's."""

import ctypes
import os
import stat
from dataclasses import dataclass

from . import codes as c
from . import ports
from ._library import library, text_call
from .errors import XferError
from .results import LoadLine, LoadResult, LoadStep, Result, seconds

CALLS_PER_ROUND = 16   # driver calls per board before the wait
LONGEST_WAIT_MS = 200  # a KeyboardInterrupt is seen at least this often
TEXT_SIZE = 512
PROTOCOLS = {"ymodem": c.LDR_PROTOCOL_YMODEM, "xmodem": c.LDR_PROTOCOL_XMODEM}


class _StepRecord(ctypes.Structure):
    _fields_ = [("step", ctypes.c_int16), ("code", ctypes.c_int16),
                ("startMs", ctypes.c_uint32), ("endMs", ctypes.c_uint32)]


@dataclass
class LoadProgress:
    """What the progress callback of load is given, once per change."""

    device: str
    step: str        # "prompt", "load-command", "transfer", ... ("idle" at the end)
    bytes_sent: int
    size: int


def _ldr():
    return library("ldrxfer")


def step_name(step):
    return text_call(_ldr().LDRSTEPNAME, step, size=32)


def status_text(code):
    """A code of any of the three families with its text, as xfer load
    reports it: "OK", or "Cancelled (-508)"."""
    if code == c.LDR_OK:
        return "OK"
    t = text_call(_ldr().LDRSTATUSTEXT, code, size=TEXT_SIZE)
    return f"{t} ({code})" if t else f"Error ({code})"


def loaders():
    """The names of the loader table's rows ("u-boot", ...)."""
    names, b = [], ctypes.create_string_buffer(64)
    while _ldr().LDRLOADERNAME(len(names), b, 64) >= 0:
        names.append(b.value.decode())
    return names


def _check_text(name, text):
    if not isinstance(text, str) or len(text.encode()) > c.LDR_MAX_TEXT or any(
            ord(ch) < 0x20 or ord(ch) == 0x7F for ch in text):
        raise XferError(c.LDR_ERR_BAD_OPTION, f"{name} {text!r}: a text of at most "
                        f"{c.LDR_MAX_TEXT} characters without control characters")
    return text


def _configure(port, device, o):
    ldr = _ldr()
    r = ldr.LDRRESET(port)
    values = [(c.LDR_SET_PROTOCOL, PROTOCOLS[o["protocol"]]), (c.LDR_SET_VERIFY, int(o["verify"])),
              (c.LDR_SET_CONSOLE_BAUD, o["baud"]), (c.LDR_SET_LOAD_BAUD, o["load_baud"]),
              (c.LDR_SET_TIMEOUT_MS, o["timeout_s"] * 1000)]
    texts = [(c.LDR_TEXT_LOADER, o["loader"]), (c.LDR_TEXT_ADDRESS, o["address"] or ""),
             (c.LDR_TEXT_PROMPT, o["prompt"] or ""), (c.LDR_TEXT_DEVICE, device)]
    texts += [(c.LDR_TEXT_THEN, t) for t in o["then"]]
    for kind, value in values:
        r = r or ldr.LDRSETVALUE(port, kind, value)
    for kind, text in texts:
        r = r or ldr.LDRSETTEXT(port, kind, text.encode())
    return r


def _collect(port, device, o, start, end):
    ldr = _ldr()

    def value(q):
        return ldr.LDRGETVALUE(port, q)

    def text(kind):
        return text_call(ldr.LDRGETTEXT, port, kind, size=TEXT_SIZE)

    def hex_or_none(crc):
        return None if crc < 0 else f"0x{crc:08x}"

    code = value(c.LDR_QUERY_LAST_CODE)
    failed = value(c.LDR_QUERY_FAILED_STEP)
    loaded = value(c.LDR_QUERY_LOADED_SIZE)
    r = LoadResult(device=device, port=port, ok=code == c.LDR_OK, status=code,
                   status_text=status_text(code), start_seconds=seconds(start),
                   end_seconds=seconds(end), seconds=seconds(end - start), file=o["file"],
                   size=value(c.LDR_QUERY_FILE_SIZE), loader=o["loader"],
                   protocol=f"{o['protocol']}-1k", address=text(c.LDR_TEXT_ADDRESS) or None,
                   console_baud=value(c.LDR_QUERY_CONSOLE_BAUD),
                   load_baud=value(c.LDR_QUERY_LOAD_BAUD),
                   bytes_sent=value(c.LDR_QUERY_BYTES_SENT),
                   loaded_size=loaded if loaded >= 0 else None,
                   file_crc32=hex_or_none(value(c.LDR_QUERY_FILE_CRC)),
                   board_crc32=hex_or_none(value(c.LDR_QUERY_BOARD_CRC)),
                   verified=value(c.LDR_QUERY_VERIFIED) == 1,
                   failed_step=None if failed == c.LDR_STEP_IDLE else step_name(failed),
                   detail=text(c.LDR_TEXT_DETAIL), block_status=value(c.LDR_QUERY_BLOCK_CODE),
                   then_done=value(c.LDR_QUERY_THEN_DONE))
    rec = _StepRecord()
    for i in range(value(c.LDR_QUERY_STEP_COUNT)):
        if ldr.LDRGETSTEP(port, i, ctypes.byref(rec)) != c.LDR_OK:
            break
        r.steps.append(LoadStep(step_name(rec.step), rec.code, seconds(rec.startMs / 1000),
                                seconds(rec.endMs / 1000)))
    step, b = ctypes.c_int16(), ctypes.create_string_buffer(TEXT_SIZE)
    for i in range(value(c.LDR_QUERY_LINE_COUNT)):
        if ldr.LDRGETLINE(port, i, ctypes.byref(step), b, TEXT_SIZE) < 0:
            break
        r.lines.append(LoadLine(step_name(step.value), b.value.decode("utf-8", "replace")))
    return r


def load(device, file, *, progress=None, **options):
    """Loads file into the board on device and answers the Result; see
    load_plan for the options. Raises XferError on bad input, before
    anything goes on the line."""
    return run_load(load_plan(device, file, **options), progress=progress)


class LoadPlan:
    """A load checked and ready to run (what load_plan answers)."""

    def __init__(self, devices, options, baud, rtscts, settings, debug):
        self.devices, self.options, self.baud = devices, options, baud
        self.rtscts, self.settings, self.debug = rtscts, settings, debug


def load_plan(device, file, *, address=None, then=(), verify=True, protocol="ymodem",
              load_baud=0, prompt=None, loader="u-boot", timeout_s=10, baud=115200,
              rtscts=False, settings=None, debug=0, **timeouts):
    """Loads file into the board on device (a device text, or a list of
    them: several boards at once) through its boot loader's prompt.

    Gets the prompt (Ctrl-C, Enter), types the load command (loady, or loadx
    for protocol "xmodem") at address (None: the loader's own), sends the
    file with 1024-byte blocks, checks the size the loader reports, has the
    loader compute the CRC-32 of what it holds and compares it with the
    file's (verify=False skips that), then types each command of then,
    awaiting the prompt between them. load_baud loads at another rate than
    the console's baud; prompt is the loader's prompt text (None: the
    loader table's); timeout_s the longest wait for each answer. A failure,
    or a KeyboardInterrupt (raised again once the board is back), leaves
    the board at its prompt; failed_step says where it stopped.

    run_load answers a Result whose ports are LoadResults (the keys of xfer
    load's report: verified, file_crc32, board_crc32, steps, lines...).
    Raises XferError on bad input."""
    file = os.fspath(file)
    devices = ports.devices_of(device)
    if "-" in devices:
        raise XferError(c.PORT_ERR_DEVICE, "a load needs the boot loader's console, not '-'")
    if protocol not in PROTOCOLS:
        raise XferError(c.LDR_ERR_BAD_OPTION, f"protocol {protocol!r}: 'ymodem' or 'xmodem'")
    try:
        st = os.stat(file)
        if not stat.S_ISREG(st.st_mode) or not os.access(file, os.R_OK):
            raise OSError(0, "not a readable file")
    except OSError as e:
        raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{file}: {e.strerror}") from None
    if protocol == "ymodem" and "," in file:
        raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{file}: a YMODEM load takes no comma in the name")
    if loader not in loaders():
        raise XferError(c.LDR_ERR_BAD_OPTION, f"loader {loader!r}: one of {', '.join(loaders())}")
    then = [then] if isinstance(then, str) else list(then)
    if len(then) > c.LDR_MAX_THEN:
        raise XferError(c.LDR_ERR_BAD_OPTION, f"at most {c.LDR_MAX_THEN} commands in then")
    for t in then:
        if not t:
            raise XferError(c.LDR_ERR_BAD_OPTION, "then: an empty command")
        _check_text("then", t)
    for name, text in (("address", address), ("prompt", prompt)):
        if text is not None:
            _check_text(name, text)
    ports.check_int("load_baud", load_baud, 0, 2**31 - 1)
    ports.check_int("timeout_s", timeout_s, 1, 600)
    ports.check_int("baud", baud, 0, 2**31 - 1)
    ports.check_int("debug", debug, 0, 3)
    s = ports.settings_of(settings, **timeouts)
    o = dict(file=file, address=address, then=then, verify=bool(verify), protocol=protocol,
             load_baud=load_baud, prompt=prompt, loader=loader, timeout_s=timeout_s, baud=baud)
    return LoadPlan(devices, o, baud, rtscts, s, debug)


def run_load(plan, progress=None):
    """Runs a LoadPlan on all its boards at once; answers the Result.
    progress(LoadProgress) is called whenever a board's step or count moved."""
    plan.settings.apply()
    with ports.opened(plan.devices, plan.baud, plan.rtscts) as numbers, \
            ports.acquired(len(numbers), plan.debug):
        boards = _run(numbers, plan.devices, plan.options, progress)
    return Result(version=text_call(_ldr().LDRVERSION), command="load",
                  exit_status=0 if all(b.ok for b in boards) else 1,
                  seconds=seconds(max((b.end_seconds for b in boards), default=0)), ports=boards)


def _run(numbers, devices, o, progress):
    """Starts each board's load and drives them all to their ends."""
    ldr, port = _ldr(), library("portsvc")
    t0 = port.PortTickCount()

    def now():
        return ((port.PortTickCount() - t0) & 0xFFFFFFFF) / 1000.0

    results, running, start, shown = {}, set(), {}, {}
    for n, d in zip(numbers, devices):
        start[n] = now()
        r = _configure(n, d, o)
        if r == c.LDR_OK:
            r = ldr.LDRSTART(n, os.fsencode(o["file"]))
        if r != c.LDR_OK:
            if r == c.LDR_ERR_BAD_OPTION:
                detail = text_call(ldr.LDRGETTEXT, n, c.LDR_TEXT_DETAIL, size=TEXT_SIZE)
                raise XferError(r, f"{d}: {status_text(r)}{': ' + detail if detail else ''}")
            results[n] = LoadResult(device=d, port=n, status=r, status_text=status_text(r),
                                    start_seconds=seconds(start[n]), file=o["file"],
                                    end_seconds=seconds(now()), detail="cannot start")
            continue
        running.add(n)
    interrupted = None
    while running:
        try:
            wait = LONGEST_WAIT_MS
            for n in sorted(running):
                step = c.LDR_STEP_IDLE
                for _ in range(CALLS_PER_ROUND):
                    step = ldr.LDRDRIVER(n)
                    if step == c.LDR_STEP_IDLE:
                        break
                if progress is not None:
                    p = LoadProgress(devices[numbers.index(n)], step_name(step),
                                     ldr.LDRGETVALUE(n, c.LDR_QUERY_BYTES_SENT),
                                     ldr.LDRGETVALUE(n, c.LDR_QUERY_FILE_SIZE))
                    if p != shown.get(n):
                        shown[n] = p
                        progress(p)
                if step == c.LDR_STEP_IDLE:
                    running.discard(n)
                    results[n] = _collect(n, devices[numbers.index(n)], o, start[n], now())
                else:
                    due = ldr.LDRGETVALUE(n, c.LDR_QUERY_NEXT_TIMER)
                    if due >= 0:
                        wait = min(wait, due)
            if running:
                port.PortWait(wait)
        except BaseException as e:
            # Each board is brought back to its prompt; a second interrupt
            # stops at once.
            for n in running:
                ldr.LDRCANCEL(n)
            if interrupted is not None:
                raise
            interrupted = e
    if interrupted is not None:
        raise interrupted
    return [results[n] for n in numbers]
