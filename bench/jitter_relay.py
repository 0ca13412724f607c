#!/usr/bin/env python3
"""Sends files with xfer into lrzsz's rx -c or rb through a relay that delays
every chunk of bytes by a random 0..MAX ms (in order), the way a USB-serial
adapter's latency timer does, and counts failed runs and EOTs per file.

    python3 bench/jitter_relay.py --xfer build/xfer/xfer --peer rx --runs 200
    python3 bench/jitter_relay.py --xfer build/xfer/xfer --peer rb --runs 200

Each run makes fresh files (random sizes), a pty for xfer (it opens the
slave by its path) and a socket pair for the peer (its standard input and
output), and the relay between the pty's master and the socket. With
--peer-line pty the peer gets a pty's slave instead; rx and rb then often
lose their last ACK as they exit, before it reaches the relay. A run fails when
either program exits with a failure or a received file differs from the one
sent. The EOTs are counted from xfer's -v lines ("EOT sent.").
"""
import argparse
import collections
import concurrent.futures
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import tty


def relay(masters, procs, rng, max_delay):
    """Copies bytes between the two pty masters, each chunk delayed by a
    random 0..max_delay seconds and never ahead of the chunk before it,
    until both programs have ended and nothing is left to deliver."""
    queues = {m: collections.deque() for m in masters}  # bytes due to m
    last_due = {m: 0.0 for m in masters}
    other = {masters[0]: masters[1], masters[1]: masters[0]}
    for m in masters:
        os.set_blocking(m, False)
    while True:
        ended = all(p.poll() is not None for p in procs)
        if ended and not any(queues.values()):
            return
        now = time.monotonic()
        dues = [q[0][0] for q in queues.values() if q]
        timeout = max(0.0, min(dues) - now) if dues else 0.05
        ready, _, _ = select.select(masters, [], [], min(timeout, 0.05))
        now = time.monotonic()
        for m in ready:
            try:
                data = os.read(m, 4096)
            except OSError:
                data = b""
            if data:
                dest = other[m]
                due = max(last_due[dest], now + rng.uniform(0.0, max_delay))
                last_due[dest] = due
                queues[dest].append([due, data])
        for dest, q in queues.items():
            while q and q[0][0] <= now:
                try:
                    n = os.write(dest, q[0][1])
                except BlockingIOError:
                    break
                except OSError:
                    q.clear()  # the far end has gone
                    break
                if n < len(q[0][1]):
                    q[0][1] = q[0][1][n:]
                    break
                q.popleft()
        if ended and time.monotonic() - now > 5:
            return


def arrived(sent, received, padded):
    """True when the received file holds the sent bytes; XMODEM (padded)
    carries no size, so there the last block's filler may follow them."""
    if not os.path.exists(received):
        return False
    with open(sent, "rb") as f:
        a = f.read()
    with open(received, "rb") as f:
        b = f.read()
    if not padded:
        return a == b
    rest = b[len(a):]
    return b.startswith(a) and len(rest) < 1024 and rest == b"\x1a" * len(rest)


def one_run(args, k):
    rng = random.Random(args.seed * 100003 + k)
    work = tempfile.mkdtemp(prefix="xfer-jitter-")
    try:
        inbox = os.path.join(work, "in")
        os.mkdir(inbox)
        count = 1 if args.peer == "rx" else args.files
        names = []
        for i in range(count):
            name = os.path.join(work, "f%d.bin" % i)
            with open(name, "wb") as f:
                f.write(rng.randbytes(rng.randint(1, args.max_size)))
            names.append(name)
        pairs = [os.openpty(), os.openpty() if args.peer_line == "pty" else
                 socket.socketpair()]
        pairs[1] = [p if isinstance(p, int) else p.detach() for p in pairs[1]]
        for _, slave in pairs[:2 if args.peer_line == "pty" else 1]:
            tty.setraw(slave)
        xfer_slave = os.ttyname(pairs[0][1])
        peer_cmd = (["rx", "-c", "f0.bin"] if args.peer == "rx"
                    else ["rb"])
        peer = subprocess.Popen(peer_cmd, cwd=inbox, stdin=pairs[1][1],
                                stdout=pairs[1][1], stderr=subprocess.DEVNULL)
        mode = ["-k"] if args.peer == "rx" else ["-y", "-k"]
        err = open(os.path.join(work, "xfer.err"), "w+b")
        x = subprocess.Popen([args.xfer, "send", "-v", "-q", "-p", xfer_slave] + mode +
                             args.send_option + names,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            relay([pairs[0][0], pairs[1][0]], [x, peer], rng, args.max_delay_ms / 1000.0)
        finally:
            for p in (x, peer):
                if p.poll() is None:
                    p.kill()
                p.wait()
            for fd in (fd for pair in pairs for fd in pair):
                os.close(fd)
        err.seek(0)
        log = err.read().decode("utf-8", "replace")
        err.close()
        same = all(arrived(n, os.path.join(inbox, os.path.basename(n)), args.peer == "rx")
                   for n in names)
        ok = x.returncode == 0 and peer.returncode == 0 and same
        eots = log.count("EOT sent.")
        if not ok and args.keep_logs:
            with open("jitter-%s-%d.log" % (args.peer, k), "w") as f:
                f.write(log)
        return ok, eots, count, (x.returncode, peer.returncode, same)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--xfer", required=True, help="the xfer program")
    ap.add_argument("--peer", choices=["rx", "rb"], required=True)
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--jobs", type=int, default=4, help="runs at the same time")
    ap.add_argument("--files", type=int, default=2, help="files per rb batch")
    ap.add_argument("--max-size", type=int, default=20000, help="largest file, bytes")
    ap.add_argument("--max-delay-ms", type=float, default=16.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--peer-line", choices=["socket", "pty"], default="socket",
                    help="what the peer has as its standard input and output")
    ap.add_argument("--send-option", action="append", default=[],
                    help="one more argument for xfer send (again for each), e.g. "
                    "--send-option=--eot-wait --send-option=1000")
    ap.add_argument("--keep-logs", action="store_true",
                    help="write xfer's lines of each failed run to jitter-PEER-RUN.log")
    args = ap.parse_args()
    failures = []
    per_file = collections.Counter()  # EOTs per file -> files
    one_eot_runs = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for k, (ok, eots, files, why) in enumerate(
                pool.map(lambda k: one_run(args, k), range(args.runs))):
            if not ok:
                failures.append((k, why))
            per_file[round(eots / files, 2)] += files
            one_eot_runs += eots == files
    print("%s: %d runs, %d failed, %d with one EOT per file; files by EOTs per file: %s" %
          (args.peer, args.runs, len(failures), one_eot_runs,
           ", ".join("%g: %d" % kv for kv in sorted(per_file.items()))))
    for k, (xcode, pcode, same) in failures:
        print("  run %d: xfer exit %d, %s exit %d, files %s" %
              (k, xcode, args.peer, pcode, "whole" if same else "differ"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
