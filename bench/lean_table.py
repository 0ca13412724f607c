#!/usr/bin/env python3
"""Issue 22's table, ours against lrzsz, in one interleaved run.

    python3 bench/lean_table.py --xfer build/xfer/xfer            # a few minutes
    python3 bench/lean_table.py --xfer build/xfer/xfer --rounds 5 --mib 16 --idle 30

Every transfer runs through pty_relay (bench/pty_relay.c, built with the
rest): two ptys whose masters a process of its own joins, so the programs
measured make no call for the link. Our program opens its pty by path, or
has it as standard input and output with `--port -`; lrzsz's always has it
as standard input and output. Each round runs every figure's pair, ours
and then lrzsz's, against the same peer: a sender into lrzsz's receiver
(rx -c or rb), a receiver fed by lrzsz's sender (sx or sb). A round whose
file does not arrive whole stops the run with the programs' own errors.

Each figure is the median of the rounds; its ratio is ours / lrzsz's
round by round (median, and min-max as the spread). CPU and peak RSS are
the kernel's accounting of the finished process (wait4). System calls per
block are counted in `strace -f -tt` output between the first and the last
call that moves 1024 bytes or more (start-up and end left out), divided
by the blocks. Idle figures start a second after the program (start-up
left out): CPU from /proc/PID/schedstat, wake-ups as voluntary context
switches. Start-up is `perf stat -r` of `--version`. The paced-line and
batch figures come from paced_line.py. Prints the Markdown rows of
bench/README.md's table.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Failed(Exception):
    pass


def wait_for(path, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise Failed(f"no {path}")
        time.sleep(0.01)


class Relay:
    """pty_relay: end A a pty (LINK A), end B a pty (LINK B) or, with
    socket, one end of a socket pair (the other is self.b_socket)."""

    def __init__(self, relay, work, socket_b=False):
        self.a = os.path.join(work, "A")
        self.b = os.path.join(work, "B")
        self.b_socket = None
        if socket_b:
            near, far = socket.socketpair()
            self.b_socket = far
            self.proc = subprocess.Popen([relay, self.a, f"fd:{near.fileno()}"],
                                         pass_fds=[near.fileno()])
            near.close()
        else:
            self.proc = subprocess.Popen([relay, self.a, self.b])
            wait_for(self.b)
        wait_for(self.a)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()
        if self.b_socket:
            self.b_socket.close()


def start(cmd, stdio, cwd, err):
    """Starts cmd; with stdio (a tty's path or a socket), that is its
    standard input and output."""
    if isinstance(stdio, str):
        fd = os.open(stdio, os.O_RDWR | os.O_NOCTTY)
    else:
        fd = os.dup(stdio.fileno()) if stdio else None
    io = fd if fd is not None else subprocess.DEVNULL
    proc = subprocess.Popen(cmd, stdin=io, stdout=io, stderr=err, cwd=cwd)
    if fd is not None:
        os.close(fd)
    return proc


def finish(proc, timeout):
    """Waits for proc, at most timeout seconds before it is ended; answers
    its exit code."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def transfer(args, work, tx, rx, check, side, link, strace=False):
    """One pair on a fresh relay: the sender on pty A, the receiver on B, a
    pty or (link "socket") a socket pair. tx and rx are (command, on
    standard streams). Answers the measured side's (CPU s, peak RSS KiB),
    or with strace that side's trace file. The other side is given a few
    seconds once the measured one is done (a sender whose last ACK a
    receiver on a pty flushed away waits for it), then ended."""
    shutil.rmtree(os.path.join(work, "in"), ignore_errors=True)
    os.makedirs(os.path.join(work, "in"))
    began = time.monotonic()
    relay = Relay(args.relay, work, socket_b=link == "socket")
    trace = os.path.join(work, "trace")
    meter = os.path.join(work, "meter")
    ends = {"tx": relay.a, "rx": relay.b_socket or relay.b}
    procs = {}
    errs = {}
    try:
        for s_, (cmd, on_stdio) in (("tx", tx), ("rx", rx)):
            cmd = [c.replace("{tty}", relay.a if s_ == "tx" else relay.b) for c in cmd]
            if strace and s_ == side:
                cmd = ["strace", "-f", "-tt", "-o", trace] + cmd
            elif s_ == side:
                cmd = [args.measure, meter] + cmd
            errs[s_] = open(os.path.join(work, s_ + ".err"), "w+")
            procs[s_] = start(cmd, ends[s_] if on_stdio else None, os.path.join(work, "in"),
                              errs[s_])
            if s_ == "tx":
                time.sleep(0.05)  # the sender listens before the receiver's first call
        other = "rx" if side == "tx" else "tx"
        measured = finish(procs[side], args.timeout)
        finish(procs[other], 3.0)
    finally:
        relay.close()
    received = os.path.join(work, "in", check)
    whole = os.path.exists(received) and open(received, "rb").read() == open(
        os.path.join(work, check), "rb").read()
    if not whole or measured != 0:
        text = []
        for s_ in ("tx", "rx"):
            errs[s_].seek(0)
            text.append(f"{s_} {' '.join(procs[s_].args)}: exit {procs[s_].returncode}\n"
                        + errs[s_].read()[-2000:])
        raise Failed(f"{check} did not arrive whole\n" + "\n".join(text))
    for e in errs.values():
        e.close()
    if args.verbose:
        print(f"  {' '.join(procs[side].args)[:70]}: {time.monotonic() - began:.1f} s",
              file=sys.stderr, flush=True)
    if strace:
        return trace
    user, system, rss, _ = open(meter).read().split()
    return float(user) + float(system), int(rss)


LINE = re.compile(r"^\d+\s+[\d:.]+\s+(\w+)\(.*\)\s+=\s+(-?\d+)")


def calls_per_block(trace, blocks):
    """System calls between the first and the last that moved >= 1024
    bytes, per block."""
    calls = []
    for line in open(trace):
        if "resumed>" in line or line.split(None, 2)[-1].startswith(("---", "+++")):
            continue
        m = LINE.match(line)
        name, ret = (m.group(1), int(m.group(2))) if m else ("?", -1)
        moved = name in ("read", "write", "recv", "recvfrom", "send", "sendto", "pread64",
                         "pwrite64", "readv", "writev") and ret >= 1024
        calls.append(moved)
    data = [i for i, moved in enumerate(calls) if moved]
    if len(data) < 2:
        raise Failed(f"no data calls in {trace}")
    return (data[-1] - data[0] + 1) / blocks


def idle(args, work, cmd, on_stdio, seconds):
    """CPU (ms) and wake-ups of a receiver waiting with no sender, from a
    second after its start."""
    relay = Relay(args.relay, os.path.join(work, "idle"))
    proc = start([c.replace("{tty}", relay.b) for c in cmd], relay.b if on_stdio else None,
                 os.path.join(work, "idle"), subprocess.DEVNULL)

    def sample():
        with open(f"/proc/{proc.pid}/schedstat") as f:
            cpu_ns = int(f.read().split()[0])
        with open(f"/proc/{proc.pid}/status") as f:
            wakes = [int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt")][0]
        return cpu_ns, wakes

    time.sleep(1.0)
    c0, w0 = sample()
    time.sleep(seconds)
    c1, w1 = sample()
    proc.kill()
    proc.wait()
    relay.close()
    return (c1 - c0) / 1e6, w1 - w0


def startup_ms(cmd, repeat):
    out = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", "-r", str(repeat)] + cmd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    for line in out.splitlines():
        if "task-clock" in line:
            return float(line.split(",")[0])
    raise Failed("perf stat: " + out)


def paced(args, recv, senders, extra):
    """Runs paced_line.py; answers {name: [CPU s per round]} over the
    rounds where every sender finished (each failure goes to stderr), and
    the number of rounds left out."""
    cmd = [sys.executable, os.path.join(HERE, "paced_line.py"), "--recv", recv] + extra
    for name, send in senders:
        cmd += ["--send", f"{name}={send}"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    rounds = {}
    for m in re.finditer(r"round (\d+) (\S+): CPU ([\d.]+) s, wall [\d.]+ s, exit codes .*? (\S+)$",
                         out, re.M):
        ok = m.group(4).startswith("0/")  # the sender's CPU is what counts
        rounds.setdefault(m.group(1), {})[m.group(2)] = float(m.group(3)) if ok else None
    kept = [r for r in rounds.values() if len(r) == len(senders) and None not in r.values()]
    if len(kept) < len(rounds):
        print("lean_table: paced_line.py: a sender failed\n" + out, file=sys.stderr)
    if not kept:
        raise Failed("paced_line.py: no round finished\n" + out)
    return {name: [r[name] for r in kept] for name, _ in senders}, len(rounds) - len(kept)


def row(figure, ours, theirs, unit, goal, link, scale=1.0, fmt="{:.1f}", failed=0):
    """A table row: medians, the median of the per-round ratios and their
    spread."""
    if not ours:
        print(f"| {figure} | - | - | - | - | all {failed} failed, {link} | {goal} |")
        return
    ratios = [a / b for a, b in zip(ours, theirs) if b > 0]
    mo = statistics.median(ours) * scale
    mt = statistics.median(theirs) * scale
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "-"
    ratio = f"{statistics.median(ratios):.2f}" if ratios else "-"
    rounds = f"{len(ours)}" + (f" ({failed} failed)" if failed else "")
    print(f"| {figure} | {fmt.format(mo)} {unit} | {fmt.format(mt)} {unit} | {ratio} | {spread} "
          f"| {rounds}, {link} | {goal} |".replace("  |", " |"), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--xfer", required=True)
    p.add_argument("--relay", default=None,
                   help="pty_relay (default: bench/ of --xfer's build; measure is there too)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--mib", type=int, default=8, help="file size of the CPU and RSS pairs")
    p.add_argument("--strace-mib", type=int, default=2, help="file size of the strace pairs")
    p.add_argument("--idle", type=float, default=10.0, help="seconds of the idle figures")
    p.add_argument("--paced-kib", type=int, default=64, help="file size on the paced line")
    p.add_argument("--files", type=int, default=50, help="files of 1 byte in the batch")
    p.add_argument("--timeout", type=float, default=120.0)
    p.add_argument("--traces", help="keep the first round's strace files in this folder")
    p.add_argument("--verbose", action="store_true", help="each pair's wall time")
    args = p.parse_args()
    xfer = os.path.abspath(args.xfer)
    bench = os.path.join(os.path.dirname(os.path.dirname(xfer)), "bench")
    args.relay = os.path.abspath(args.relay or os.path.join(bench, "pty_relay"))
    args.measure = os.path.join(bench, "measure")
    work = tempfile.mkdtemp(prefix="xfer-lean-")
    os.makedirs(os.path.join(work, "idle"))
    big = os.path.join(work, "big.bin")
    small = os.path.join(work, "small.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(args.mib << 20))
    with open(small, "wb") as f:
        f.write(os.urandom(args.strace_mib << 20))

    def send_x(f):
        return ([xfer, "send", "-q", "-k", "-p", "{tty}", f], False)

    def send_y(f, stdio=False):
        return ([xfer, "send", "-q", "-y", "-k", "-p", "-" if stdio else "{tty}", f], stdio)

    recv_x = ([xfer, "receive", "-q", "-p", "{tty}", "big.bin"], False)

    def recv_y(stdio=False):
        return ([xfer, "receive", "-q", "-y", "-p", "-" if stdio else "{tty}"], stdio)

    sx = (["sx", "-q", "-k", big], True)
    rx = (["rx", "-q", "-c", "big.bin"], True)
    def sb(f):
        return (["sb", "-q", "-k", f], True)
    rb = (["rb", "-q"], True)

    # name: (ours (tx, rx), lrzsz's (tx, rx), the side measured, end B):
    # a sender's receiver is on a socket, where it does not lose its last
    # ACK; a receiver on a pty has its own, as in a terminal program.
    cpu_pairs = {
        "tx_x": ((send_x(big), rx), (sx, rx), "tx", "socket"),
        "tx_y": ((send_y(big), rb), (sb(big), rb), "tx", "socket"),
        "rx_x": ((sx, recv_x), (sx, rx), "rx", "pty"),
        "rx_y": ((sb(big), recv_y()), (sb(big), rb), "rx", "pty"),
        "io_tx": ((send_y(big, True), rb), (sb(big), rb), "tx", "socket"),
        "io_rx": ((sb(big), recv_y(True)), (sb(big), rb), "rx", "socket"),
    }
    trace_pairs = {
        "pty_tx": ((send_y(small), rb), (sb(small), rb), "tx", "socket"),
        # rb, slowed by strace, on a pty: sb's blocks are NAKed and the
        # transfer is cancelled; it is counted on a socket.
        "pty_rx": ((sb(small), recv_y()), (sb(small), rb), "rx", ("pty", "socket")),
        "io_tx": ((send_y(small, True), rb), (sb(small), rb), "tx", "socket"),
        "io_rx": ((sb(small), recv_y(True)), (sb(small), rb), "rx", "socket"),
    }
    cpu = {k: ([], []) for k in cpu_pairs}
    rss = {k: ([], []) for k in ("tx_y", "rx_y")}
    calls = {k: ([], []) for k in trace_pairs}
    start_ms = ([], [])
    failed = {}
    try:
        for r in range(args.rounds):
            for name, (ours, theirs, side, link) in cpu_pairs.items():
                try:
                    got = [transfer(args, work, pair[0], pair[1], "big.bin", side, link)
                           for pair in (ours, theirs)]
                except Failed as e:  # the round is left out of this figure
                    print(f"lean_table: {name}, round {r + 1}: {e}", file=sys.stderr)
                    failed[name] = failed.get(name, 0) + 1
                    continue
                for i in range(2):
                    cpu[name][i].append(got[i][0] * 1000 / args.mib)
                    if name in rss:
                        rss[name][i].append(got[i][1] / 1024)
            for name, (ours, theirs, side, link) in trace_pairs.items():
                try:
                    traces = []
                    for i, pair in enumerate((ours, theirs)):
                        end_b = link if isinstance(link, str) else link[i]
                        trace = transfer(args, work, pair[0], pair[1], "small.bin", side, end_b,
                                         True)
                        traces.append(calls_per_block(trace, args.strace_mib * 1024))
                        if args.traces and r == 0:
                            os.makedirs(args.traces, exist_ok=True)
                            shutil.copy(trace, os.path.join(args.traces,
                                                            f"{name}.{('ours', 'lrzsz')[i]}"))
                except Failed as e:
                    print(f"lean_table: {name} (strace), round {r + 1}: {e}", file=sys.stderr)
                    failed["calls_" + name] = failed.get("calls_" + name, 0) + 1
                    continue
                for i in range(2):
                    calls[name][i].append(traces[i])
            start_ms[0].append(startup_ms([xfer, "--version"], 10))
            start_ms[1].append(startup_ms(["rb", "--version"], 10))
            print(f"round {r + 1} of {args.rounds} done", file=sys.stderr, flush=True)

        idle_ours = idle(args, work, [xfer, "receive", "-q", "-y", "-p", "{tty}"], False, args.idle)
        idle_rb = idle(args, work, ["rb", "-q"], True, args.idle)
        g, g_failed = paced(args, f"{xfer} receive -q -g --dir {{dir}} -p {{tty}}",
                  [("ours", f"{xfer} send -q -y -k -p {{tty}} {{file}}"),
                   ("sb", 'sh -c "exec sb -q -k {file} <{tty} >{tty}"')],
                  ["--rounds", str(args.rounds), "--size", str(args.paced_kib * 1024)])
        batch, batch_failed = paced(args, f"{xfer} receive -q -y --dir {{dir}} -p {{tty}}",
                      [("ours", f"{xfer} send -q -y -k -p {{tty}} {{files}}"),
                       ("sb", 'sh -c "exec sb -q -k {files} <{tty} >{tty}"')],
                      ["--rounds", "1", "--files", str(args.files), "--size", "1", "--baud",
                       "10000000", "--latency-ms", "0"])
    except Failed as e:
        print(f"lean_table: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def lost(figure):
        return failed.get(figure, 0)

    mib = f"{args.mib} MiB"
    print("| figure | ours | lrzsz | ratio | spread | rounds, link | goal |")
    print("|---|---|---|---|---|---|---|")
    link = f"pty to socket, {mib}"
    plink = f"two ptys, {mib}"
    row("CPU per MiB, sender, XMODEM-1K (sx), into rx -c", *cpu["tx_x"], "ms", "<= 0.7", link,
        failed=lost("tx_x"))
    row("CPU per MiB, sender, YMODEM-1K (sb), into rb", *cpu["tx_y"], "ms", "<= 0.7", link,
        failed=lost("tx_y"))
    row("CPU per MiB, receiver, XMODEM-1K (rx -c), fed by sx", *cpu["rx_x"], "ms", "<= 0.7",
        plink, failed=lost("rx_x"))
    row("CPU per MiB, receiver, YMODEM-1K (rb), fed by sb", *cpu["rx_y"], "ms", "<= 0.7", plink,
        failed=lost("rx_y"))
    row("CPU per MiB through `--port -` on a pty, sender (sb), into rb", *cpu["io_tx"], "ms",
        "<= 0.7", link, failed=lost("io_tx"))
    row("CPU per MiB through `--port -` on a socket, receiver (rb), fed by sb", *cpu["io_rx"],
        "ms", "<= 0.7", link, failed=lost("io_rx"))
    tlink = f"pty to socket, {args.strace_mib} MiB under strace"
    tplink = f"two ptys, {args.strace_mib} MiB under strace"
    row("system calls per 1 KiB block after start-up, pty, sender (sb)", *calls["pty_tx"], "",
        "<= 4", tlink, fmt="{:.2f}", failed=lost("calls_pty_tx"))
    row("system calls per 1 KiB block after start-up, pty, receiver (rb)", *calls["pty_rx"], "",
        "<= 4", tplink + " (rb: to a socket)", fmt="{:.2f}",
        failed=lost("calls_pty_rx"))
    row("system calls per block through `--port -` on a pty, sender (sb)", *calls["io_tx"], "",
        "<= 5", tlink, fmt="{:.2f}", failed=lost("calls_io_tx"))
    row("system calls per block through `--port -` on a socket, receiver (rb)", *calls["io_rx"],
        "", "<= 5", tlink, fmt="{:.2f}", failed=lost("calls_io_rx"))
    row(f"YMODEM-g sender CPU, {args.paced_kib} KiB, paced line 115200 baud, 8 ms each way (sb)",
        g["ours"], g["sb"], "s", "<= 1", "paced_line.py", fmt="{:.3f}", failed=g_failed)
    row(f"idle receiver, {args.idle:g} s after start-up: CPU (rb)", [idle_ours[0]], [idle_rb[0]],
        "ms", "<= 1", "one pty", fmt="{:.2f}")
    row(f"idle receiver, {args.idle:g} s after start-up: wake-ups (rb)", [idle_ours[1]],
        [idle_rb[1]], "", "<= 1", "one pty", fmt="{:.0f}")
    row("start-up, `--version`, perf stat -r 10 a round (rb)", *start_ms, "ms", "<= 1.2", "none",
        fmt="{:.2f}")
    row(f"peak RSS, {mib} send (sb)", *rss["tx_y"], "MiB", "<= 1.5", link, fmt="{:.2f}")
    row(f"peak RSS, {mib} receive (rb)", *rss["rx_y"], "MiB", "<= 1.5", plink, fmt="{:.2f}")
    per_file = 1000.0 / args.files
    row(f"batch of {args.files} files of 1 byte: sender CPU per file, all sent (sb)",
        batch["ours"], batch["sb"], "ms", "sent", "paced_line.py unpaced", scale=per_file,
        fmt="{:.3f}", failed=batch_failed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
