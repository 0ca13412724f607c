"""The one exception the package raises."""


class XferError(Exception):
    """Bad input, or a port that cannot be opened or set up.

    ``code`` is the libraries' status code (a ``PORT_*`` or ``BLK_*`` of
    ``serialxfer.codes``: ``PORT_ERR_RANGE`` for a value out of range,
    ``BLK_ERR_CANNOT_OPEN`` for a file that cannot be read or a folder that
    cannot be written, ``PORT_ERR_DEVICE`` for a device text that cannot be
    parsed...), ``text`` says what was wrong in words. Nothing was sent
    when it is raised, and no file was changed.

    A transfer that starts and then fails raises nothing: its result says
    what arrived (``ok`` false, ``status`` and ``status_text``).
    """

    def __init__(self, code, text):
        super().__init__(f"{text} ({code})")
        self.code = code
        self.text = text
