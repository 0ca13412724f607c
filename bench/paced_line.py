#!/usr/bin/env python3
"""A paced serial line between two ptys, and the CPU of the programs on it.

The relay joins two pseudo-terminals and carries each direction at a line
rate (115200 baud: 11520 bytes a second) with a fixed latency on every
byte (8 ms), as a real line with a USB adapter would. Each round runs one
sender on one end and one receiver on the other; the senders named with
--send take turns round after round (interleaved), and each one's CPU
(user + system, the kernel's accounting of the finished process) and wall
time are printed, with the medians and the ratio of the first sender to the
others from the same rounds.

    python3 bench/paced_line.py --rounds 5 \\
        --recv 'build/xfer/xfer receive -q -g --dir {dir} -p {tty}' \\
        --send 'ours=build/xfer/xfer send -q -y -k -p {tty} {file}' \\
        --send 'sb=sh -c "exec sb -k {file} <{tty} >{tty}"'

{tty} is the program's end of the line, {file} a file of --size random
bytes, {files} the names of --files files of that size (s00001.bin...),
{dir} an empty folder for each round. The relay's own CPU is not
counted. With --idle SECONDS only the receiver runs, with no sender: its
CPU and its voluntary context switches (wake-ups) over that time.
"""
import argparse
import os
import select
import shlex
import statistics
import subprocess
import tempfile
import time
import tty


def open_end():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


class Direction:
    """Bytes read from one master, delivered to the other at the line rate."""

    def __init__(self, src, dst, rate, latency):
        self.src, self.dst = src, dst
        self.rate, self.latency = rate, latency
        self.queue = []  # (due time, byte string)
        self.free_at = 0.0

    def take(self, now):
        try:
            data = os.read(self.src, 64)
        except OSError:
            return False
        for i in range(len(data)):
            self.free_at = max(self.free_at, now) + 1.0 / self.rate
            self.queue.append((self.free_at + self.latency, data[i:i + 1]))
        return True

    def deliver(self, now):
        out = bytearray()
        while self.queue and self.queue[0][0] <= now:
            out += self.queue.pop(0)[1]
        if out:
            try:
                os.write(self.dst, bytes(out))
            except OSError:
                pass

    def next_due(self):
        return self.queue[0][0] if self.queue else None


def run_pair(send_cmd, recv_cmd, args, work):
    am, as_, a_path = open_end()
    bm, bs, b_path = open_end()
    folder = tempfile.mkdtemp(dir=work)
    fmt = {"file": os.path.join(work, "data.bin"), "dir": folder, "files": args.names}
    recv = subprocess.Popen(shlex.split(recv_cmd.format(tty=b_path, **fmt)))
    sender = None
    if send_cmd is not None:
        sender = subprocess.Popen(shlex.split(send_cmd.format(tty=a_path, **fmt)))
    # Bytes that no queue holds yet stay in the pty until the line is free:
    # reading ahead is bounded to a few milliseconds of line time, as a UART's
    # buffer would be.
    ahead = 64.0 / args.rate
    ab = Direction(am, bm, args.rate, args.latency)
    ba = Direction(bm, am, args.rate, args.latency)
    start = time.monotonic()
    usage = None
    end = start + (args.idle if args.idle else args.timeout)
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if sender is not None:
            pid, status, ru = os.wait4(sender.pid, os.WNOHANG)
            if pid:
                usage = ru
                sender.returncode = os.waitstatus_to_exitcode(status)
                break
        readers = [d.src for d in (ab, ba) if d.free_at - now < ahead]
        dues = [t for t in (ab.next_due(), ba.next_due()) if t is not None]
        wait = min([end - now, 0.05] + [max(0.0, t - now) for t in dues])
        if len(readers) < 2:
            wait = min(wait, ahead / 2)
        ready, _, _ = select.select(readers, [], [], wait)
        now = time.monotonic()
        for d in (ab, ba):
            if d.src in ready:
                d.take(now)
            d.deliver(now)
    wall = time.monotonic() - start
    if sender is None:
        # The idle receiver: its CPU and wake-ups so far, from /proc.
        with open(f"/proc/{recv.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        cpu = (int(fields[11]) + int(fields[12])) / tick
        with open(f"/proc/{recv.pid}/status") as f:
            wakes = [int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt")][0]
        recv.kill()
        recv.wait()
        result = (cpu, wall, wakes)
    else:
        # Let the receiver finish its end of the exchange.
        deadline = time.monotonic() + 5
        while recv.poll() is None and time.monotonic() < deadline:
            now = time.monotonic()
            for d in (ab, ba):
                r, _, _ = select.select([d.src], [], [], 0.005)
                if r:
                    d.take(now)
                d.deliver(now)
        if recv.poll() is None:
            recv.kill()
        recv.wait()
        cpu = (usage.ru_utime + usage.ru_stime) if usage else float("nan")
        result = (cpu, wall, f"{sender.returncode}/{recv.returncode}")
    for fd in (am, as_, bm, bs):
        os.close(fd)
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--send", action="append", default=[], help="NAME=COMMAND")
    p.add_argument("--recv", required=True, help="the receiver's command")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--size", type=int, default=65536)
    p.add_argument("--files", type=int, default=0, help="files of --size bytes for {files}")
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--latency-ms", type=float, default=8.0)
    p.add_argument("--timeout", type=float, default=120.0)
    p.add_argument("--idle", type=float, default=0.0, help="run the receiver alone this long")
    args = p.parse_args()
    args.rate = args.baud / 10.0
    args.latency = args.latency_ms / 1000.0
    work = tempfile.mkdtemp(prefix="xfer-paced-")
    with open(os.path.join(work, "data.bin"), "wb") as f:
        f.write(os.urandom(args.size))
    names = []
    for i in range(args.files):
        names.append(os.path.join(work, "many", f"s{i + 1:05d}.bin"))
        os.makedirs(os.path.dirname(names[-1]), exist_ok=True)
        with open(names[-1], "wb") as f:
            f.write(os.urandom(args.size))
    args.names = " ".join(shlex.quote(n) for n in names)
    if args.idle:
        cpu, wall, wakes = run_pair(None, args.recv, args, work)
        print(f"idle {wall:.1f} s: CPU {cpu * 1000:.0f} ms, voluntary context switches {wakes}")
        return
    senders = [s.split("=", 1) for s in args.send]
    cpus = {name: [] for name, _ in senders}
    for r in range(args.rounds):
        for name, cmd in senders:
            cpu, wall, rc = run_pair(cmd, args.recv, args, work)
            cpus[name].append(cpu)
            print(f"round {r + 1} {name}: CPU {cpu:.3f} s, wall {wall:.1f} s, exit codes (sender/receiver) {rc}")
    first = senders[0][0]
    for name, _ in senders:
        c = cpus[name]
        print(f"{name}: CPU median {statistics.median(c):.3f} s (min {min(c):.3f}, max {max(c):.3f})")
    for name, _ in senders[1:]:
        ratios = [a / b for a, b in zip(cpus[first], cpus[name]) if b > 0]
        if ratios:
            print(f"{first}/{name} per round: median {statistics.median(ratios):.2f} "
                  f"(min {min(ratios):.2f}, max {max(ratios):.2f})")


if __name__ == "__main__":
    main()
