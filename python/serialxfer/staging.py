"""Where a receive puts its files first: a private folder inside the target
folder, from which each finished file is moved into place, replacing
nothing unless asked. What fails part-way is kept as ``NAME.part``; what is
left at the end goes the same way, and the private folder is removed.
"""

import os
import tempfile

from .codes import BLK_ERR_CANNOT_OPEN
from .errors import XferError

KEEP, OVERWRITE, RENAME = "keep", "overwrite", "rename"
COLLISIONS = (KEEP, OVERWRITE, RENAME)
_PREFIX = ".serialxfer-receiving-"
_MOST_NUMBERS = 1000


def is_plain_name(name):
    """True for one plain path component: no '/', not '.', '..' or empty."""
    return bool(name) and "/" not in name and name not in (".", "..")


def stored_name(name):
    """A peer's name without its control characters (each becomes '_')."""
    return "".join("_" if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else c for c in name)


class Delivery:
    """What became of one file: ``path`` where it is (None: not stored) and
    ``note`` what to say about it ("" when simply done)."""

    def __init__(self, path=None, note=""):
        self.path = path
        self.note = note


class Staging:
    """The private folder inside target (a folder that must exist)."""

    def __init__(self, target):
        try:
            self.path = tempfile.mkdtemp(prefix=_PREFIX, dir=target)
        except OSError as e:
            raise XferError(BLK_ERR_CANNOT_OPEN, f"{target}: {e.strerror}") from None
        self.target = target

    def _link(self, src, name):
        """Moves src to name in the target without replacing anything."""
        os.link(src, os.path.join(self.target, name))
        os.unlink(src)
        return os.path.join(self.target, name)

    def _numbered(self, src, base, suffix=""):
        for n in range(_MOST_NUMBERS):
            name = base + suffix + (f".{n}" if n else "")
            try:
                return Delivery(self._link(src, name))
            except FileExistsError:
                continue
            except OSError as e:
                return Delivery(None, f"cannot store it: {e.strerror}")
        return Delivery(None, "cannot store it: every numbered name is taken")

    def deliver(self, name, policy, store_as=None):
        """Moves the finished file name into the target as store_as (None:
        name) under policy (keep, overwrite, rename)."""
        store_as = store_as or name
        src = os.path.join(self.path, name)
        if not is_plain_name(name) or not is_plain_name(store_as):
            return Delivery(None, "not a plain file name")
        if not os.path.isfile(src):
            return Delivery(None, "nothing was received under that name")
        if policy == OVERWRITE:
            dst = os.path.join(self.target, store_as)
            if not os.path.isdir(dst):
                os.replace(src, dst)
                return Delivery(dst, "" if store_as == name else f"stored as {store_as}")
            policy = RENAME  # a folder is never replaced: keep both
        if policy == RENAME:
            d = self._numbered(src, store_as)
            if d.path and os.path.basename(d.path) != name:
                d.note = f"stored as {os.path.basename(d.path)}"
            return d
        try:
            return Delivery(self._link(src, store_as),
                            "" if store_as == name else f"stored as {store_as}")
        except FileExistsError:
            os.unlink(src)  # the caller chose the file that was there
            return Delivery(None, f"kept the existing {os.path.join(self.target, store_as)}, "
                            "refused the received file (overwrite replaces, rename keeps both)")
        except OSError as e:
            # Any other failure: keep the data under a name of its own.
            d = self._numbered(src, store_as, ".part")
            if d.path is None:
                d.note = f"cannot store it: {e.strerror}"
            return d

    def keep_partial(self, name, store_as=None):
        """Moves a file that ended part-way into the target as NAME.part;
        one that holds nothing goes."""
        src = os.path.join(self.path, name)
        if not is_plain_name(name) or not os.path.isfile(src):
            return Delivery(None, "")
        if os.path.getsize(src) == 0:
            os.unlink(src)
            return Delivery(None, "nothing arrived")
        d = self._numbered(src, store_as or name, ".part")
        if d.path:
            d.note = f"kept what arrived as {os.path.basename(d.path)}"
        return d

    def close(self):
        """Keeps what is still in the private folder as .part files and
        removes the folder."""
        if self.path is None:
            return
        for name in os.listdir(self.path):
            self.keep_partial(name)
        try:
            os.rmdir(self.path)
        except OSError:
            pass  # something we could not move stays, for the user to see
        self.path = None
