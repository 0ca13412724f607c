"""A labgrid driver that loads images through a boot loader's prompt and
moves files to and from a board's shell, on the board's serial port.

An environment or place names it like any other driver, after importing
this module (``imports: [serialxfer.labgrid_driver]``). It binds to the
board's serial port resource (RawSerialPort, USBSerialPort, or the
NetworkSerialPort that a remote place gives: RFC 2217 through the
exporter's ser2net, or raw TCP) and to the SerialDriver that holds it.

For each transfer it takes the port from the console the labgrid way:
``target.deactivate`` on the SerialDriver (which closes the port, and
deactivates the console's clients), the transfer on the port itself, then
``target.activate`` of this driver (its suppliers first: the SerialDriver
opens the port again) and of every console client that was active. A load
ends with the board at its prompt, so the test goes on at the console.

The driver reaches the port only through the resource's own fields and
labgrid's proxy manager (which forwards through SSH when the place is
behind a proxy), so a remote place needs nothing else.
"""

import contextlib

import attr
from labgrid.binding import BindingState
from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.resource import NetworkSerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

from . import block
from .codes import PORT_ERR_DEVICE
from .errors import XferError
from .load import load_plan, run_load

_SCHEMES = {"rfc2217": "rfc2217", "raw": "socket"}


def device_text(resource):
    """The device text and rate of a serial port resource: its path, or
    rfc2217:// or socket:// to the host and port the proxy manager gives."""
    if isinstance(resource, NetworkSerialPort):
        if resource.protocol not in _SCHEMES:
            raise XferError(PORT_ERR_DEVICE, f"NetworkSerialPort protocol {resource.protocol!r}: "
                            "'rfc2217' or 'raw'")
        host, port = proxymanager.get_host_and_port(resource)
        host = f"[{host}]" if ":" in host else host
        return f"{_SCHEMES[resource.protocol]}://{host}:{port}", resource.speed
    if not resource.port:
        raise XferError(PORT_ERR_DEVICE, f"{resource} names no port")
    return resource.port, resource.speed


@target_factory.reg_driver
@attr.s(eq=False)
class XferLoadDriver(Driver):
    """Loads through the boot loader's prompt (load) and sends or receives
    files to and from programs the board runs (send, receive).

    Args (the environment's keys):
        loader (str): the boot loader's row of the loader table ("u-boot")
        prompt (str): the loader's prompt, when not the row's
        protocol (str): "ymodem" (loady, the default) or "xmodem" (loadx)
        load_baud (int): load at this rate, come back after (0: the console's)
        timeout (int): longest wait for each answer of the loader, seconds
    """

    bindings = {
        "port": {"RawSerialPort", "USBSerialPort", "NetworkSerialPort"},
        "console": "SerialDriver",
    }
    loader = attr.ib(default="u-boot", validator=attr.validators.instance_of(str))
    prompt = attr.ib(default=None, validator=attr.validators.optional(
        attr.validators.instance_of(str)))
    protocol = attr.ib(default="ymodem", validator=attr.validators.in_(["ymodem", "xmodem"]))
    load_baud = attr.ib(default=0, validator=attr.validators.instance_of(int))
    timeout = attr.ib(default=10, validator=attr.validators.instance_of(int))

    def on_activate(self):
        # The console must hold the port this driver moves files on.
        held = getattr(self.console, "port", self.port)
        if held is not self.port:
            raise XferError(PORT_ERR_DEVICE, f"{self.console} holds {held}, not {self.port}: "
                            "bind both drivers to one port resource")

    @contextlib.contextmanager
    def _port_taken(self):
        """Closes the console for a transfer; the console and its clients
        that were active are back afterwards, however the transfer ended."""
        others = [c for c in self.console.clients
                  if c is not self and c.state is BindingState.active]
        self.target.deactivate(self.console)
        try:
            yield
        finally:
            self.target.activate(self)  # its suppliers first: the console
            for c in others:
                self.target.activate(c)

    @Driver.check_active
    @step(args=["path", "address", "then"], result=True)
    def load(self, path, address=None, then=(), verify=True):
        """Loads the image at path through the boot loader's prompt (at
        address, or the loader's own), verifies it with the loader's CRC-32
        unless verify is false, and types each command of then. The board
        is left at its prompt (unless a command of then left it), the
        console open again.

        Answers the LoadResult: ok, verified, file_crc32 and board_crc32,
        failed_step, steps, the loader's lines. Raises XferError on bad
        input, before the console is touched."""
        device, baud = device_text(self.port)
        plan = load_plan(device, path, address=address, then=then, verify=verify,
                         protocol=self.protocol, load_baud=self.load_baud, prompt=self.prompt,
                         loader=self.loader, timeout_s=self.timeout, baud=baud)
        with self._port_taken():
            return run_load(plan).ports[0]

    @Driver.check_active
    @step(args=["paths", "command"], result=True)
    def send(self, paths, protocol="ymodem", one_k=True, command=None):
        """Sends paths to a receiver the board runs (rb, rx...): when command
        is given, the driver types it on the line it took, so that no start
        character of the receiver falls between console and driver. Answers
        the PortResult (ok, files with their bytes); raises XferError on
        bad input, before the console is touched."""
        device, baud = device_text(self.port)
        plan = block.send_plan(device, paths, protocol=protocol, one_k=one_k, baud=baud,
                               command=command)
        with self._port_taken():
            return block.run(plan).ports[0]

    @Driver.check_active
    @step(args=["dir", "command"], result=True)
    def receive(self, dir=".", protocol="ymodem", file=None, collision="keep", command=None):
        """Receives from a sender the board runs (sb, sx...) into the folder
        dir (a batch) or into file (XMODEM); command, when given, is typed
        as for send. Answers the PortResult; raises XferError on bad input,
        before the console is touched."""
        device, baud = device_text(self.port)
        plan = block.receive_plan(device, file, protocol=protocol, dir=dir, collision=collision,
                                  baud=baud, command=command)
        with self._port_taken():
            return block.run(plan).ports[0]
