"""Finding and loading the shared libraries, and the C prototypes.

The libraries are looked for, in this order:

1. ``XFER_BUILD_DIR``: a build tree (``cmake -B DIR``), where each library
   lies in its own folder (``DIR/portsvc/libportsvc.so``...);
2. the build trees beside the source tree, when the package is imported
   from ``python/`` of a checkout (``build*/`` folders, the newest first);
3. the folder ``cmake --install`` put them in, as recorded in
   ``_installed.py`` at install time (relative to the package, so a moved
   prefix still works);
4. the system's loader, by the libraries' sonames (``ldconfig``,
   ``LD_LIBRARY_PATH``).

``libportsvc`` is loaded first, by its path: the engines that need it then
find it loaded whatever their own search path says.
"""

import ctypes
import os
from pathlib import Path

from .errors import XferError
from . import codes

_SONAME = 1  # XFER_SOVERSION of cmake/XferLibrary.cmake
_HERE = Path(__file__).resolve().parent

i16 = ctypes.c_int16
i32 = ctypes.c_int32
i64 = ctypes.c_int64
u32 = ctypes.c_uint32
cstr = ctypes.c_char_p
buf = ctypes.c_char_p


class BLKEvent(ctypes.Structure):
    """blkxfer.h's BLKEvent: one event about a file of a port's transfer."""

    _fields_ = [("kind", i16), ("code", i16), ("file", i32), ("size", i64), ("bytes", i64),
                ("name", ctypes.c_char * (codes.BLK_EVENT_NAME_MAX + 1))]


# name: (result, argument types)
_PROTOTYPES = {
    "portsvc": {
        "PortOpen": (i16, [i16, cstr, i32]),
        "PortClose": (i16, [i16]),
        "PortWait": (i16, [i32]),
        "PortTickCount": (u32, []),
        "PortErrorText": (i16, [i16, buf, i16]),
        "PortGetByte": (i16, [i16]),
        "PortWriteBlock": (i16, [i16, cstr, i16]),
        "PortRxClear": (i16, [i16]),
        "PortTxClear": (i16, [i16]),
        "PortSetHardwareFlow": (i16, [i16, i16]),
        "PortVersion": (i16, [buf, i16]),
    },
    "blkxfer": {
        "BLKACQUIRE": (i16, [i16, i16]),
        "BLKRELEASE": (i16, []),
        "BLKDEBUG": (i16, [i16]),
        "BLKGETFILENAME": (i16, [i16, buf, i16]),
        "BLKGETPARAMETER": (i32, [i16, i16]),
        "BLKSETDIRECTORY": (i16, [i16, cstr]),
        "BLKSTATUSTEXT": (i16, [i16, buf, i16]),
        "BLKVERSION": (i16, [buf, i16]),
        "BLKSETPARAMETER": (i16, [i16, i16, i16]),
        "BLKGETMESSAGE": (i16, [i16, buf, i16]),
        "BLKABORT": (i16, [i16]),
        "BLKDRIVER": (i16, [i16]),
        "BLKSTARTTX": (i16, [i16, cstr, i16, i16]),
        "BLKADDTXFILE": (i16, [i16, cstr]),
        "BLKSTARTRX": (i16, [i16, cstr, i16, i16]),
        "BLKGETEVENT": (i16, [i16, ctypes.POINTER(BLKEvent)]),
    },
    "ldrxfer": {
        "LDRRESET": (i16, [i16]),
        "LDRSETVALUE": (i16, [i16, i16, i32]),
        "LDRSETTEXT": (i16, [i16, i16, cstr]),
        "LDRSTART": (i16, [i16, cstr]),
        "LDRDRIVER": (i16, [i16]),
        "LDRCANCEL": (i16, [i16]),
        "LDRGETVALUE": (i64, [i16, i16]),
        "LDRGETTEXT": (i16, [i16, i16, buf, i16]),
        "LDRGETSTEP": (i16, [i16, i16, ctypes.c_void_p]),
        "LDRGETLINE": (i16, [i16, i16, ctypes.POINTER(i16), buf, i16]),
        "LDRLOADERNAME": (i16, [i16, buf, i16]),
        "LDRSTEPNAME": (i16, [i16, buf, i16]),
        "LDRSTATUSTEXT": (i16, [i16, buf, i16]),
        "LDRVERSION": (i16, [buf, i16]),
    },
}

_loaded = {}


def _file_name(name):
    return f"lib{name}.so.{_SONAME}"


def _build_dirs():
    """The build trees of the checkout the package lies in, newest first."""
    source = _HERE.parent.parent
    if not ((source / "CMakeLists.txt").is_file() and (source / "portsvc").is_dir()):
        return []
    marks = [p / "portsvc" / _file_name("portsvc") for p in source.glob("build*")]
    marks = sorted((m for m in marks if m.exists()), key=lambda m: m.stat().st_mtime,
                   reverse=True)
    return [m.parent.parent for m in marks]


def _installed_dir():
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        return None
    return (_HERE / _installed.LIBDIR_FROM_PACKAGE).resolve()


def _candidates(name):
    """Paths (or a bare soname last) under which library name may be found."""
    if os.environ.get("XFER_BUILD_DIR"):
        # Named on purpose: that tree or nothing, never a stale other one.
        return [Path(os.environ["XFER_BUILD_DIR"]) / name / _file_name(name)]
    found = [tree / name / _file_name(name) for tree in _build_dirs()]
    installed = _installed_dir()
    if installed is not None:
        found.append(installed / _file_name(name))
    found.append(_file_name(name))
    return found


def _declare(lib, table):
    for fn, (restype, argtypes) in table.items():
        f = getattr(lib, fn)
        f.restype = restype
        f.argtypes = argtypes


def library(name):
    """The loaded library name ("portsvc", "blkxfer", "ldrxfer"), with its
    prototypes declared. Raises XferError (PORT_ERR_SYSTEM) naming the
    places looked at when it cannot be loaded."""
    if name in _loaded:
        return _loaded[name]
    # Each loads after what it needs, so that its soname is found loaded.
    for need in {"blkxfer": ["portsvc"], "ldrxfer": ["portsvc", "blkxfer"]}.get(name, []):
        library(need)
    tried = []
    for path in _candidates(name):
        if isinstance(path, Path) and not path.exists():
            tried.append(str(path))
            continue
        try:
            lib = ctypes.CDLL(str(path))
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        _declare(lib, _PROTOTYPES.get(name, {}))
        _loaded[name] = lib
        return lib
    raise XferError(codes.PORT_ERR_SYSTEM,
                    f"cannot load lib{name}: looked at " + ", ".join(tried)
                    + " (set XFER_BUILD_DIR to a build tree)")


def text_call(fn, *args, size=256):
    """Calls fn(*args, buffer, size) and answers the buffer's text."""
    b = ctypes.create_string_buffer(size)
    fn(*args, b, size)
    return b.value.decode("utf-8", "replace")
