"""send and receive over the simulated cable, both ends in one run: every
byte whole in each protocol, recovery from a noisy line, a cut line whose
result says what arrived, names already taken, progress, several cables
at once, the fields of xfer's own report, and the waits on the simulated
clock."""

import json
import os
import subprocess
from pathlib import Path

import pytest

import serialxfer as sx
from serialxfer import codes
from serialxfer._library import library


def pair(device, files, out, send=None, receive=None, **common):
    """Sends files from one end of cable device into out (a folder, or a
    file for XMODEM) at the other; answers the Result."""
    send, receive = dict(send or {}), dict(receive or {})
    protocol = send.get("protocol", "xmodem")
    if protocol == "ymodem":
        receive.setdefault("protocol", "ymodem")
        receive.setdefault("dir", str(out))
    else:
        receive.setdefault("file", str(out))
    return sx.run(sx.send_plan(device, files, baud=0, **send, **common),
                  sx.receive_plan(device, baud=0, **receive, **common))


CASES = [
    # (id, send options, receive options, sizes)
    ("xmodem-crc", {}, {}, [1000]),
    ("xmodem-checksum", {}, {"check": "checksum"}, [129]),
    ("xmodem-1k", {"one_k": True}, {"strip_pad": True}, [5000]),
    ("ymodem", {"protocol": "ymodem"}, {}, [1, 128, 0]),
    ("ymodem-1k", {"protocol": "ymodem", "one_k": True}, {}, [1024, 3000]),
    ("ymodem-g", {"protocol": "ymodem", "one_k": True}, {"streaming": True}, [4000]),
]


@pytest.mark.parametrize("send,receive,sizes", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_byte_arrives_and_the_result_says_so(tmp_path, files, send, receive, sizes):
    paths = [files(f"f{i}.bin", n, seed=i) for i, n in enumerate(sizes)]
    batch = send.get("protocol") == "ymodem"
    out = tmp_path / "out"
    if batch:
        out.mkdir()
    r = pair("sim://c", paths, out, send, receive)
    assert r.ok and r.exit_status == 0, r
    tx, rx = r.ports
    assert [tx.direction, rx.direction] == ["send", "receive"]
    assert [f.bytes for f in tx.files] == sizes and tx.bytes == sum(sizes)
    assert rx.line_bytes_received > tx.bytes and tx.line_bytes_received > 0
    for f, path, size in zip(rx.files, paths, sizes):
        assert f.status == codes.BLK_OK and f.status_text == "OK"
        stored = Path(f.saved_as).read_bytes()
        if batch or receive.get("strip_pad"):
            assert stored == Path(path).read_bytes() and f.bytes == size
        else:  # XMODEM: the last block's filler stays, and is counted
            assert stored[:size] == Path(path).read_bytes() and f.bytes == len(stored)
            assert set(stored[size:]) <= {0x1A} and f.size is None
    assert sorted(os.listdir(out if batch else tmp_path)) == (
        sorted(os.path.basename(p) for p in paths) if batch else ["out", "src"])


def test_a_noisy_line_is_recovered_and_its_naks_counted(tmp_path, files):
    a = files("a.bin", 20000)
    (tmp_path / "out").mkdir()
    # Bits flipped in what the sender sends; this seed's flips all fall
    # where the receiver asks for the block again (the seed replays them).
    r = pair("sim://noisy?flip=0.0005&seed=2", [a], tmp_path / "out",
             {"protocol": "ymodem", "one_k": True})
    assert r.ok, r
    assert r.ports[0].files[0].errors > 0
    assert r.ports[1].files[0].errors == r.ports[0].files[0].errors
    assert (tmp_path / "out" / "a.bin").read_bytes() == Path(a).read_bytes()


def test_a_cut_line_keeps_what_arrived_and_says_how_much(tmp_path, files):
    a = files("a.bin", 8000)
    (tmp_path / "out").mkdir()
    # The sender's direction is cut after 3 blocks of 1029 bytes and a header.
    r = pair("sim://cut?cut=3300", [a], tmp_path / "out",
             {"protocol": "ymodem", "one_k": True}, timeout_unit_ms=200)
    assert not r.ok and r.exit_status == 1
    tx, rx = r.ports
    assert not tx.ok and not rx.ok
    got = rx.files[0]
    assert got.status == rx.status != codes.BLK_OK and got.size == 8000
    assert got.saved_as == str(tmp_path / "out" / "a.bin.part")
    assert got.note == "kept what arrived as a.bin.part"
    part = Path(got.saved_as).read_bytes()
    assert len(part) == got.bytes == 3072 and part == Path(a).read_bytes()[:3072]
    assert tx.files[0].bytes <= got.bytes
    assert os.listdir(tmp_path / "out") == ["a.bin.part"]  # no private folder left


@pytest.mark.parametrize("collision,stored,ok", [
    ("keep", {"a.bin": b"old"}, False),
    ("overwrite", {"a.bin": "new"}, True),
    ("rename", {"a.bin": b"old", "a.bin.1": "new"}, True),
])
def test_a_name_already_taken(tmp_path, files, collision, stored, ok):
    a = files("a.bin", 700)
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.bin").write_bytes(b"old")
    r = pair("sim://c", [a], out, {"protocol": "ymodem"}, {"collision": collision})
    assert r.ok == ok and r.ports[1].files[0].refused == (not ok)
    want = {k: Path(a).read_bytes() if v == "new" else v for k, v in stored.items()}
    assert {p.name: p.read_bytes() for p in out.iterdir()} == want


def test_progress_follows_each_file_to_its_size(tmp_path, files):
    a, b = files("a.bin", 3000), files("b.bin", 2000, seed=2)
    (tmp_path / "out").mkdir()
    seen = []
    r = sx.run(sx.send_plan("sim://c", [a, b], protocol="ymodem", baud=0),
               sx.receive_plan("sim://c", protocol="ymodem", dir=str(tmp_path / "out"), baud=0),
               progress=seen.append)
    assert r.ok
    sent = [p for p in seen if p.direction == "send" and p.name]
    for name, size in ((a, 3000), (b, 2000)):
        counts = [p.bytes for p in sent if p.name == name]
        assert counts == sorted(counts) and counts[-1] == size
        assert {p.size for p in sent if p.name == name} == {size}
    assert len(seen) == len({(p.direction, p.name, p.bytes, p.errors, p.files_done)
                             for p in seen}), "a callback repeated what it had said"


def test_a_batch_of_any_size_arrives_whole(tmp_path, files):
    """Forty files whose names come to far more than one start call's
    1023-character list: each is handed over on its own, arrives whole,
    and the result follows the engine's events file by file (the empty
    one too)."""
    stem = "a-long-name-that-fills-the-list-" * 2
    paths = [files(f"{stem}{i:02d}.bin", i * 37, seed=i) for i in range(40)]
    assert len(",".join(paths)) > 1023
    out = tmp_path / "out"
    out.mkdir()
    seen = []
    quick = dict(baud=0, timeout_unit_ms=100)  # each file's first block waits less
    r = sx.run(sx.send_plan("sim://c", paths, protocol="ymodem", **quick),
               sx.receive_plan("sim://c", protocol="ymodem", dir=str(out), **quick),
               progress=seen.append)
    assert r.ok, r
    tx, rx = r.ports
    assert [f.name for f in tx.files] == paths
    assert [f.bytes for f in tx.files] == [os.path.getsize(p) for p in paths]
    assert [f.name for f in rx.files] == [os.path.basename(p) for p in paths]
    assert [f.size for f in rx.files] == [os.path.getsize(p) for p in paths]
    for f, p in zip(rx.files, paths):
        assert Path(f.saved_as).read_bytes() == Path(p).read_bytes(), p
    done = [p.files_done for p in seen if p.direction == "receive"]
    assert done == sorted(done) and done[-1] == len(paths)


def test_an_exception_in_the_callback_cancels_and_keeps_what_arrived(tmp_path, files):
    a = files("a.bin", 10000)
    out = tmp_path / "out"
    out.mkdir()

    def stop(p):
        if p.direction == "receive" and p.bytes >= 2048:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        sx.run(sx.send_plan("sim://c", [a], protocol="ymodem", one_k=True, baud=0),
               sx.receive_plan("sim://c", protocol="ymodem", dir=str(out), baud=0),
               progress=stop)
    part = (out / "a.bin.part").read_bytes()
    assert os.listdir(out) == ["a.bin.part"] and part == Path(a).read_bytes()[:len(part)]
    # The ports are free again.
    assert pair("sim://c", [a], tmp_path / "again.bin").ok


def test_several_cables_at_once_each_into_its_folder(tmp_path, files):
    a = files("a.bin", 2500)
    out = tmp_path / "out"
    out.mkdir()
    r = sx.run(sx.send_plan(["sim://one", "sim://two?flip=0.0005&seed=2"], [a], protocol="ymodem",
                            baud=0),
               sx.receive_plan(["sim://one", "sim://two"], protocol="ymodem", dir=str(out),
                               baud=0))
    assert r.ok and [p.port for p in r.ports] == [0, 1, 2, 3]
    for folder in ("one", "two"):
        assert (out / folder / "a.bin").read_bytes() == Path(a).read_bytes()


def keys(report):
    """The key lists of a report: top, send port, receive port, their files."""
    by = {p["direction"]: p for p in report["ports"]}
    return (list(report)[:8], list(by["send"]), list(by["receive"]),
            list(by["send"]["files"][0]), list(by["receive"]["files"][0]))


def test_to_dict_has_the_keys_of_xfers_own_report(tmp_path, files):
    xfer = Path(os.environ.get("XFER_BUILD_DIR", "build")) / "xfer" / "xfer"
    if not xfer.exists():
        pytest.skip("this build has no xfer program")
    a = files("a.bin", 100)
    subprocess.run([str(xfer), "demo", "-q", "--baud", "921600", "--report",
                    str(tmp_path / "r.json"), a], check=True, timeout=60)
    theirs = json.loads((tmp_path / "r.json").read_text())
    ours = pair("sim://c", [a], tmp_path / "out.bin").to_dict()
    assert keys(ours) == keys(theirs)
    json.dumps(ours)  # and it is JSON as it stands


@pytest.fixture
def simulated_clock():
    port = library("portsvc")
    port.PortClockSimulate(1000)
    yield port
    port.PortClockReal()


@pytest.mark.parametrize("call,args,code,seconds", [
    ("receive", dict(file="x.bin", wait=5), codes.BLK_ERR_TIMED_OUT, 5.0),
    ("send", dict(files=None, startup_timeout_s=3), codes.BLK_ERR_NO_START_CHAR, 3.0),
])
def test_a_silent_peer_is_given_up_on_time(tmp_path, files, simulated_clock, call, args, code,
                                           seconds):
    os.chdir(tmp_path)
    if "files" in args:
        args["files"] = files("a.bin", 10)
    r = getattr(sx, call)("sim://silent", baud=0, **args)
    assert r.ports[0].status == code
    # On the simulated clock: at the limit (within the engine's own step),
    # though hardly any real time passed.
    assert seconds <= r.ports[0].seconds <= seconds + 1.1
    assert os.listdir(tmp_path) == ["src"]


def without_times(d):
    """d without its times, which two runs never share."""
    if isinstance(d, dict):
        return {k: without_times(v) for k, v in d.items() if not k.endswith("seconds")}
    return [without_times(x) for x in d] if isinstance(d, list) else d


def test_a_load_answers_what_xfer_loads_report_says(tmp_path, files, simulated_clock):
    """Nobody answers on the cable: the prompt step fails, alike in both."""
    xfer = Path(os.environ.get("XFER_BUILD_DIR", "build")) / "xfer" / "xfer"
    if not xfer.exists():
        pytest.skip("this build has no xfer program")
    image = files("image.bin", 300)
    subprocess.run([str(xfer), "load", "-q", "-p", "sim://board", "--timeout", "1", "--report",
                    str(tmp_path / "r.json"), image], timeout=60)
    theirs = json.loads((tmp_path / "r.json").read_text())
    ours = sx.load("sim://board", image, timeout_s=1).to_dict()
    assert ours["ports"][0]["failed_step"] == "prompt"
    assert without_times(ours["ports"]) == without_times(theirs["ports"])
    assert [ours[k] for k in ("command", "exit_status")] == ["load", 1]
    assert list(ours) == list(theirs)
