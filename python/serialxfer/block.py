"""send and receive: block transfers (XMODEM, XMODEM-1K, YMODEM, YMODEM-g)
on one or more ports, as xfer's send and receive do them."""

import contextlib
import os
import stat

from . import codes as c
from . import ports
from ._library import library, text_call
from .errors import XferError
from .results import Result, seconds
from .session import Job, Session
from .staging import COLLISIONS, Staging, is_plain_name

PROTOCOLS = ("xmodem", "ymodem")
CHECKS = {"crc": c.BLK_START_CRC, "checksum": c.BLK_START_CHECKSUM}  # the start characters
STREAM_START = c.BLK_START_STREAM  # asks a YMODEM sender to stream
HEADER_BLOCK = 128                              # name, NUL, size, NUL
NAME_MAX = 1023                                 # what BLKSTARTTX and BLKADDTXFILE take
MAX_FILE_SIZE = 2**31 - 1                       # the header's size is a signed 32-bit count


def _check_command(command):
    if command is not None and (not isinstance(command, str) or not command or any(
            ord(ch) < 0x20 or ord(ch) == 0x7F for ch in command)):
        raise XferError(c.PORT_ERR_RANGE, f"command {command!r}: a line without control "
                        "characters")


def _announced(path):
    """The name a header block announces: what follows the last '/', ':' or '\\'."""
    cut = max(path.rfind("/"), path.rfind(":"), path.rfind("\\"))
    return path[cut + 1:]


def _check_protocol(protocol):
    if protocol not in PROTOCOLS:
        raise XferError(c.PORT_ERR_RANGE, f"protocol {protocol!r}: one of {', '.join(PROTOCOLS)}")
    return protocol == "ymodem"


def _batch_name_problem(path, size, announced):
    """Why path cannot go into a batch ("" when it can); adds its name to
    announced."""
    name = _announced(path)
    room = HEADER_BLOCK - 2 - len(str(size))
    if "," in path:  # as xfer refuses one
        return "a name with a comma cannot go into a batch"
    if not name:
        return "nothing to announce: the name ends in '/', ':' or a backslash"
    if len(os.fsencode(name)) > room:
        return f"the name is too long for a batch header ({len(name)} > {room} characters)"
    if name in announced:
        return "two files of the batch have this name"
    announced.add(name)
    return ""


def _check_files(files, batch):
    """Each file's size; XferError (BLK_ERR_CANNOT_OPEN) for one that
    cannot be sent."""
    sizes, announced = [], set()
    for f in files:
        if len(os.fsencode(f)) > NAME_MAX:
            raise XferError(c.PORT_ERR_RANGE, f"{f[:40]}...: a name of more than {NAME_MAX} "
                            "characters")
        try:
            st = os.stat(f)
            if not stat.S_ISREG(st.st_mode):
                raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{f}: not a regular file")
            if st.st_size > MAX_FILE_SIZE:
                raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{f}: 2 GiB or more cannot be sent")
            with open(f, "rb"):
                pass
        except OSError as e:
            raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{f}: {e.strerror}") from None
        why = _batch_name_problem(f, st.st_size, announced) if batch else ""
        if why:
            raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{f}: {why}")
        sizes.append(st.st_size)
    return sizes


class Plan:
    """A send or receive checked and ready to run: what send_plan and
    receive_plan answer, for run() to start several at once."""

    def __init__(self, kind, devices, jobs_for, baud, rtscts, settings, debug):
        self.kind, self.devices, self.jobs_for = kind, devices, jobs_for  # kind: "send"...
        self.baud, self.rtscts, self.settings, self.debug = baud, rtscts, settings, debug
        ports.check_int("baud", baud, 0, 2**31 - 1)
        ports.check_int("debug", debug, 0, 3)


def run(*plans, progress=None):
    """Runs plans (of send_plan, receive_plan) at once in one loop, each
    device a port of its own, such as a sender and a receiver on the two
    ends of a cable. The engine's timing settings are shared: the plans
    must agree on them. Answers one Result with every port in order."""
    if not plans:
        raise XferError(c.PORT_ERR_RANGE, "nothing to run")
    devices = [d for p in plans for d in p.devices]
    ports.devices_of(devices)  # at most MAX_PORTS, one '-'
    if any(p.settings != plans[0].settings for p in plans):
        raise XferError(c.PORT_ERR_RANGE, "plans run together share the engine's settings")
    plans[0].settings.apply()
    with contextlib.ExitStack() as stack:
        jobs, first = [], 0
        for p in plans:
            numbers = stack.enter_context(ports.opened(p.devices, p.baud, p.rtscts, first))
            first += len(numbers)
        stack.enter_context(ports.acquired(len(devices), max(p.debug for p in plans)))
        first = 0
        try:
            for p in plans:
                jobs += p.jobs_for(list(range(first, first + len(p.devices))))
                first += len(p.devices)
            session = Session(jobs, progress)
            session.run()
        finally:
            for j in jobs:
                if j.staging is not None:
                    j.staging.close()
        port_results = session.results()
    for p in port_results:
        p.messages = session.messages[p.port]
    failed = any(not p.ok or any(f.refused for f in p.files) for p in port_results)
    commands = [p.kind for p in plans]
    return Result(version=text_call(library("blkxfer").BLKVERSION),
                  command=commands[0] if len(set(commands)) == 1 else "+".join(commands),
                  exit_status=1 if failed else 0,
                  seconds=seconds(max((p.end_seconds for p in port_results), default=0)),
                  ports=port_results)


def send(device, files, *, progress=None, **options):
    """Sends files on device and answers a Result; see send_plan for the
    options. Raises XferError on bad input, before anything is sent."""
    return run(send_plan(device, files, **options), progress=progress)


def send_plan(device, files, *, protocol="xmodem", one_k=False, baud=115200, rtscts=False,
              settings=None, debug=0, command=None, **timeouts):
    """Sends files on device (a device text as xfer takes it: "/dev/ttyUSB0",
    "socket://HOST:PORT", "rfc2217://HOST:PORT", "-", "sim://NAME"; or a
    list of them, each sent the same files at once).

    protocol "xmodem" sends one file, "ymodem" a batch; one_k sends
    1024-byte blocks. Timing: a Settings object and/or its fields as
    keywords (timeout_unit_ms=, startup_timeout_s=, wait_factor=, ...).
    progress(Progress) is called whenever a port moved. debug 0..3 fills
    each port result's messages with the engine's lines. command is typed
    on each line first (with Enter, its echo taken off the line): the
    receiver that a board's shell starts, such as "rb".

    Answers a Plan for run(); send() runs it at once and answers a Result
    (the fields of xfer's JSON report). Raises XferError on bad input."""
    batch = _check_protocol(protocol)
    files = [os.fspath(f) for f in ([files] if isinstance(files, (str, os.PathLike)) else files)]
    if not files:
        raise XferError(c.PORT_ERR_RANGE, "send needs at least one file")
    if not batch and len(files) > 1:
        raise XferError(c.PORT_ERR_RANGE,
                        "XMODEM carries one file; protocol='ymodem' sends several")
    sizes = _check_files(files, batch)
    devices = ports.devices_of(device)
    s = ports.settings_of(settings, **timeouts)
    _check_command(command)

    def jobs_for(numbers):
        return [Job(port=n, device=d, sending=True, paths=list(files), sizes=list(sizes),
                    one_k=bool(one_k), batch=batch, command=command)
                for n, d in zip(numbers, devices)]

    return Plan("send", devices, jobs_for, baud, rtscts, s, debug)


def _safe_device_name(device):
    """A device's text as a file name ("ttyUSB0" of "/dev/ttyUSB0")."""
    name = device.rstrip("/").rsplit("/", 1)[-1] or device
    return "".join(ch if ch.isalnum() or ch in "._-" else "_" for ch in name) or "port"


def receive(device, file=None, *, progress=None, **options):
    """Receives on device and answers a Result; see receive_plan for the
    options. Raises XferError on bad input, before anything is sent or
    written."""
    return run(receive_plan(device, file, **options), progress=progress)


def receive_plan(device, file=None, *, protocol="xmodem", dir=".", collision="keep",
                 check="crc", streaming=False, wait=120, strip_pad=False, baud=115200,
                 rtscts=False, settings=None, debug=0, command=None, **timeouts):
    """Receives on device (a text or a list, as for send).

    XMODEM writes file; YMODEM (protocol "ymodem", or streaming=True for
    YMODEM-g) writes the batch into the folder dir under the sender's names,
    or its one file into file when given. With several devices each gets a
    file (file.DEVICE) or folder (dir/DEVICE) of its own. A file arrives in
    a private folder first and takes its place only when whole; collision
    says what happens when its name is taken: "keep" (refuse the received
    file), "overwrite", or "rename" (name.1, name.2, ...). What fails
    part-way is kept as NAME.part. check "crc" or "checksum" (XMODEM);
    wait: seconds for a sender to begin (0: no limit); strip_pad cuts the
    0x1A filler off an XMODEM file's end. Timing, debug and command (the
    board's sender, such as "sb -k log.txt") as for send_plan. Answers a
    Plan for run(); raises XferError on bad input."""
    batch = _check_protocol(protocol) or bool(streaming)
    if collision not in COLLISIONS:
        raise XferError(c.PORT_ERR_RANGE,
                        f"collision {collision!r}: one of {', '.join(COLLISIONS)}")
    if check not in CHECKS:
        raise XferError(c.PORT_ERR_RANGE, f"check {check!r}: 'crc' or 'checksum'")
    if streaming and check != "crc":
        raise XferError(c.PORT_ERR_RANGE, "a streamed transfer checks with the CRC")
    if file is None and not batch:
        raise XferError(c.PORT_ERR_RANGE, "XMODEM needs a file to write (or protocol='ymodem')")
    if strip_pad and batch:
        raise XferError(c.PORT_ERR_RANGE, "strip_pad is for XMODEM: a batch file ends at its size")
    ports.check_int("wait", wait, 0, 2**31 - 1)
    devices = ports.devices_of(device)
    s = ports.settings_of(settings, **timeouts)
    _check_command(command)
    targets = _receive_targets(devices, None if file is None else os.fspath(file), os.fspath(dir),
                               collision)
    ncg = STREAM_START if streaming else CHECKS[check]

    def jobs_for(numbers):
        jobs = []
        try:
            for n, device_text, target in zip(numbers, devices, targets):
                j = Job(port=n, device=device_text, sending=False, batch=batch, ncg=ncg,
                        collision=collision, sender_wait_s=wait, strip_pad=bool(strip_pad),
                        command=command)
                if file is None:
                    os.makedirs(target, exist_ok=True)
                    j.staging = Staging(target)
                else:
                    j.staging = Staging(os.path.dirname(target) or ".")
                    j.target, j.receive_name = target, os.path.basename(target)
                jobs.append(j)
        except BaseException:
            for j in jobs:
                j.staging.close()
            raise
        return jobs

    return Plan("receive", devices, jobs_for, baud, rtscts, s, debug)


def _receive_targets(devices, file, folder, collision):
    """Each port's file (file given) or folder; checks them before a byte
    goes on the line."""
    names, used = [], {}
    for d in devices:
        name = _safe_device_name(d)
        used[name] = used.get(name, 0) + 1
        names.append(name if used[name] == 1 else f"{name}-{used[name]}")
    if file is None:
        if not os.path.isdir(folder):
            raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{folder}: not a folder")
        return [folder] if len(devices) == 1 else [os.path.join(folder, n) for n in names]
    targets = [file] if len(devices) == 1 else [f"{file}.{n}" for n in names]
    for t in targets:
        if not is_plain_name(os.path.basename(t)):
            raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{t}: not a file name")
        if not os.path.isdir(os.path.dirname(t) or "."):
            raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{os.path.dirname(t)}: not a folder")
        if os.path.lexists(t) and not os.path.isfile(t):
            raise XferError(c.BLK_ERR_CANNOT_OPEN, f"{t}: not a regular file")
        if os.path.lexists(t) and collision == "keep":
            raise XferError(c.BLK_ERR_CANNOT_OPEN,
                            f"{t} exists (collision 'overwrite' replaces it, 'rename' keeps both)")
    return targets
