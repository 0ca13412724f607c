"""The labgrid driver in a labgrid environment: a NetworkSerialPort on
ser2net (RFC 2217) in front of the serial port of U-Boot in QEMU, the
SerialDriver on it and XferLoadDriver; and, on a RawSerialPort, send and
receive against lrzsz. Each load is verified, and the test goes on at the
console afterwards. A failure shows the board's screen or the peer's
output."""

import os
import re
import socket
import subprocess
import time
import tty
import zlib
from pathlib import Path

import pytest

from conftest import make_file, program, require
from test_lrzsz import Peer, data_files

import serialxfer as sx
from serialxfer import codes

try:
    from labgrid import Environment
except ImportError:  # each test then skips, or fails in CI
    Environment = None

QEMU = "/usr/bin/qemu-system-aarch64"
FIRMWARE = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
BOOT_LIMIT_S = 30


def until(check, limit_s, every_s=0.01):
    """Looks at check until it holds, at most limit_s; answers its last value."""
    end = time.monotonic() + limit_s
    while True:
        v = check()
        if v or time.monotonic() > end:
            return v
        time.sleep(every_s)


class Board:
    """U-Boot in QEMU with its serial port on a pty, which the board keeps
    open so that QEMU never sees it hung up between the test's opens."""

    def __init__(self, folder):
        self.log = folder / "qemu.txt"
        self.proc = subprocess.Popen(
            [QEMU, "-machine", "virt", "-cpu", "cortex-a57", "-bios", FIRMWARE, "-display",
             "none", "-monitor", "none", "-nic", "none", "-serial", "pty"],
            stdin=subprocess.DEVNULL, stdout=open(self.log, "wb"), stderr=subprocess.STDOUT)
        m = until(lambda: re.search(r"redirected to (/dev/pts/\d+)", self.log.read_text()), 10)
        assert m, f"QEMU said: {self.log.read_text()}"
        self.tty = m.group(1)
        self.fd = os.open(self.tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.screen = b""
        # Ctrl-C stops the autoboot; the prompt then stands alone.
        assert until(lambda: self._type_and_see(b"\x03", b"=> "), BOOT_LIMIT_S, 0), self.screen

    def _drain(self):
        try:
            while chunk := os.read(self.fd, 4096):
                self.screen += chunk
        except BlockingIOError:
            pass

    def _type_and_see(self, keys, text):
        os.write(self.fd, keys)
        mark = len(self.screen)
        time.sleep(0.2)
        self._drain()
        return text in self.screen[mark:] and self.screen.endswith(text)

    def stop(self):
        os.close(self.fd)
        self.proc.kill()
        self.proc.wait()


class Ser2net:
    """ser2net serving a tty through an RFC 2217 accepter on a free
    loopback port, in the foreground, ended by its pid. A port another
    program takes between the choice and ser2net's listen is given up for
    another one."""

    def __init__(self, tty, folder):
        exe = program("/usr/sbin/ser2net", "ser2net")
        self.err = folder / "ser2net.txt"
        for _ in range(3):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            config = (f"connection: &board#  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}#"
                      f"  connector: serialdev,{tty},115200n81,local")
            self.proc = subprocess.Popen(
                [exe, "-n", "-u", "-P", str(folder / "ser2net.pid"), "-Y", config],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.err, "ab"))
            # Listening, seen in the kernel's table: a probe would open the tty.
            wanted = f"0100007F:{self.port:04X} 00000000:0000 0A"
            if until(lambda: wanted in Path("/proc/net/tcp").read_text()
                     or self.proc.poll() is not None, 5) and self.proc.poll() is None:
                return
            self.stop()
        pytest.fail(f"ser2net never listened: {self.err.read_text()}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def farm(tmp_path_factory):
    """A board behind ser2net, and the labgrid environment of its place."""
    require(Environment is not None, "python3-labgrid")
    require(os.access(QEMU, os.X_OK) and os.access(FIRMWARE, os.R_OK),
            "qemu-system-aarch64 with u-boot-qemu's qemu_arm64 image")
    folder = tmp_path_factory.mktemp("farm")
    board = Board(folder)
    server = Ser2net(board.tty, folder)
    env_file = folder / "env.yaml"
    env_file.write_text(f"""\
targets:
  board:
    resources:
      NetworkSerialPort:
        host: 127.0.0.1
        port: {server.port}
        speed: 115200
        protocol: rfc2217
    drivers:
      SerialDriver: {{}}
      XferLoadDriver:
        timeout: 10
imports:
  - serialxfer.labgrid_driver
""")
    env = Environment(str(env_file))
    target = env.get_target("board")
    yield target, board, server
    target.cleanup()
    server.stop()
    board.stop()


def screen(board, server):
    return (f"board's screen (before the test took the line):\n"
            f"{board.screen.decode(errors='replace')}\nser2net: {server.err.read_text()}")


@pytest.mark.parametrize("kind,fields,want", [
    ("NetworkSerialPort", dict(host="farm-7", port=4001, protocol="rfc2217"),
     ("rfc2217://farm-7:4001", 115200)),
    ("NetworkSerialPort", dict(host="[::1]", port=4002, protocol="raw", speed=9600),
     ("socket://[::1]:4002", 9600)),
    ("NetworkSerialPort", dict(host="farm-7:4003", port=None), ("rfc2217://farm-7:4003", 115200)),
    ("RawSerialPort", dict(port="/dev/ttyUSB3", speed=921600), ("/dev/ttyUSB3", 921600)),
])
def test_the_device_text_of_each_resource(kind, fields, want):
    require(Environment is not None, "python3-labgrid")
    from labgrid import Target
    from labgrid.factory import target_factory
    from serialxfer.labgrid_driver import device_text
    resource = target_factory.class_from_string(kind)(Target("t"), name=None, **fields)
    assert device_text(resource) == want


def test_a_network_port_of_another_protocol_is_refused():
    require(Environment is not None, "python3-labgrid")
    from labgrid import Target
    from labgrid.resource import NetworkSerialPort
    from serialxfer.labgrid_driver import device_text
    with pytest.raises(sx.XferError) as e:
        device_text(NetworkSerialPort(Target("t"), name=None, host="h", port=1, protocol="ssh"))
    assert e.value.code == codes.PORT_ERR_DEVICE and "'ssh'" in e.value.text


def test_a_console_on_another_port_is_refused(tmp_path):
    require(Environment is not None, "python3-labgrid")
    ptys = [os.openpty() for _ in range(2)]
    try:
        a, b = (os.ttyname(slave) for _, slave in ptys)
        (tmp_path / "env.yaml").write_text(f"""\
targets:
  board:
    resources:
      - RawSerialPort: {{name: a, port: {a}}}
      - RawSerialPort: {{name: b, port: {b}}}
    drivers:
      - SerialDriver: {{bindings: {{port: a}}}}
      - XferLoadDriver: {{bindings: {{port: b}}}}
imports:
  - serialxfer.labgrid_driver
""")
        target = Environment(str(tmp_path / "env.yaml")).get_target("board")
        with pytest.raises(sx.XferError) as e:
            target.get_driver("XferLoadDriver")
        assert e.value.code == codes.PORT_ERR_DEVICE and "one port resource" in e.value.text
        target.cleanup()
    finally:
        for fds in ptys:
            for fd in fds:
                os.close(fd)


def test_a_load_is_verified_and_the_console_goes_on(farm, tmp_path):
    target, board, server = farm
    image = make_file(tmp_path / "image.bin", 9000, seed=5)
    loader = target.get_driver("XferLoadDriver")
    console = target.get_driver("SerialDriver")
    r = loader.load(tmp_path / "image.bin", then=["setenv loaded_by serialxfer"])
    assert r.ok and r.verified, f"{r}\n{screen(board, server)}"
    assert r.file_crc32 == r.board_crc32 == f"0x{zlib.crc32(image):08x}"
    assert r.loaded_size == r.size == 9000 and r.then_done == 1
    assert [s.step for s in r.steps][:3] == ["prompt", "load-command", "transfer"]
    # The console is open again at the prompt: memory and environment say
    # what the load left there.
    console.sendline(f"crc32 {r.address} {len(image):x}; printenv loaded_by")
    console.expect(f"==> {zlib.crc32(image):08x}", timeout=10)
    console.expect("loaded_by=serialxfer", timeout=10)


def test_bad_input_leaves_the_console_open(farm, tmp_path):
    target, _, _ = farm
    loader = target.get_driver("XferLoadDriver")
    with pytest.raises(sx.XferError) as e:
        loader.load(tmp_path / "missing.bin")
    assert e.value.code == codes.BLK_ERR_CANNOT_OPEN
    with pytest.raises(sx.XferError):
        loader.load(__file__, then=["bad\ncommand"])
    console = target.get_driver("SerialDriver")
    assert console.state.name == "active"
    console.sendline("version")
    console.expect("U-Boot", timeout=10)


def test_the_binding_loads_and_an_interrupt_leaves_the_prompt(farm, tmp_path):
    target, board, server = farm
    device = f"rfc2217://127.0.0.1:{server.port}"
    make_file(tmp_path / "big.bin", 60000, seed=7)
    image = make_file(tmp_path / "small.bin", 1500, seed=8)
    seen = []

    def interrupt_once(p):
        seen.append(p.step)
        if p.step == "transfer" and p.bytes_sent >= 4096 and "interrupted" not in seen:
            seen.append("interrupted")
            raise KeyboardInterrupt

    console = target.get_driver("SerialDriver")
    target.deactivate(console)  # the binding takes the line itself
    try:
        with pytest.raises(KeyboardInterrupt):
            sx.load(device, tmp_path / "big.bin", progress=interrupt_once)
        # The interrupt came back only once the board was at its prompt.
        assert seen.index("interrupted") < seen.index("recover") < len(seen), seen
        # The board takes the next load; this one unverified, and says so.
        r = sx.load(device, tmp_path / "small.bin", protocol="xmodem", address="0x40400000",
                    verify=False)
        b = r.ports[0]
        assert r.ok and not b.verified and b.board_crc32 is None, f"{r}\n{screen(board, server)}"
        assert b.protocol == "xmodem-1k" and b.address == "0x40400000" and b.bytes_sent >= 1500
    finally:
        target.activate(console)
    # What the loader holds is the image (the XMODEM pad after it is not asked for).
    console.sendline("crc32 0x40400000 5dc")
    console.expect(f"==> {zlib.crc32(image):08x}", timeout=10)


@pytest.fixture
def shell_board(tmp_path):
    """start(): a RawSerialPort whose far end is a shell (on a tty of its
    own, echoing) that runs the first command line it is given."""
    made = []

    def start():
        require(Environment is not None, "python3-labgrid")
        program("/usr/bin/rb", "lrzsz")
        folder = tmp_path / f"board{len(made)}"
        (folder / "peer").mkdir(parents=True)
        peer = Peer([], folder / "peer", shell=True)
        # Held open, so that the pty never hangs up between the opens of
        # the console and of the driver.
        hold = os.open(peer.line, os.O_RDWR | os.O_NOCTTY)
        env_file = folder / "env.yaml"
        env_file.write_text(f"""\
targets:
  board:
    resources:
      RawSerialPort:
        port: {peer.line}
        speed: 115200
    drivers:
      SerialDriver: {{}}
      XferLoadDriver: {{}}
imports:
  - serialxfer.labgrid_driver
""")
        target = Environment(str(env_file)).get_target("board")
        made.append((target, peer, hold))
        return target, peer

    yield start
    for target, peer, hold in made:
        target.cleanup()
        os.close(hold)
        if peer.proc.poll() is None:
            peer.proc.kill()
            peer.proc.wait()


def test_send_and_receive_with_programs_the_driver_starts(shell_board, tmp_path):
    paths = data_files(tmp_path, [3000])
    target, peer = shell_board()
    r = target.get_driver("XferLoadDriver").send(paths, command="rb")
    out = peer.finish()
    assert r.ok, f"{r}\npeer said:\n{out}"
    for p in paths:
        assert (peer.cwd / os.path.basename(p)).read_bytes() == Path(p).read_bytes(), out
    assert target.get_driver("SerialDriver").state.name == "active"

    target, peer = shell_board()
    (tmp_path / "in").mkdir()
    r = target.get_driver("XferLoadDriver").receive(str(tmp_path / "in"),
                                                    command=f"sb -k {' '.join(paths)}")
    out = peer.finish()
    assert r.ok, f"{r}\npeer said:\n{out}"
    assert [Path(f.saved_as).read_bytes() for f in r.files] == [Path(p).read_bytes()
                                                               for p in paths]
