#!/usr/bin/env bash
# The block engine on ptys by path against lrzsz: CPU per MiB of each side
# and system calls per 1 KiB block after start-up, XMODEM-1K and YMODEM-1K.
#
#   bash bench/floor_vs_lrzsz.sh build/xfer/xfer [ROUNDS]   (default 5 rounds)
#   BEFORE=old/build/xfer/xfer bash bench/floor_vs_lrzsz.sh build/xfer/xfer
#   KEEP=1 ...   keeps the work folder (each round's figures, the straces)
#
# With BEFORE, an older program runs in the same rounds too, against the
# same peers, and each of our figures is also given as this / before.
#
# Link: two fresh ptys joined, unpaced, by floor_relay (a process of its own,
# so it adds no call to the programs measured). Each program opens its pty
# by path (ours: -p /dev/pts/N; lrzsz's: the pty as standard input and
# output). Each side is measured against lrzsz's same side with the same
# peer: our sender and sx/sb each into lrzsz's receiver, our receiver and
# rx/rb each fed by lrzsz's sender, the pairs in turn round after round.
# CPU is the kernel's accounting of the finished process (user + system,
# getrusage of the child). Calls per block: strace -f -tt of one side, the
# calls after the first data block's line call up to the last one, divided
# by the blocks between them. Needs cc, lrzsz, strace and python3.
set -euo pipefail
XFER=$(realpath "$1")
ROUNDS=${2:-5}
MIB=${MIB:-16}
HERE=$(cd "$(dirname "$0")" && pwd)

WORK=$(mktemp -d /tmp/xfer-floor-XXXXXX)
RELAY_PID=
cleanup() {
  [[ -n $RELAY_PID ]] && kill "$RELAY_PID" 2>/dev/null
  if [[ -n ${KEEP:-} ]]; then echo "figures kept in $WORK" >&2; else rm -rf "$WORK"; fi
  return 0
}
trap cleanup EXIT
cc -O2 -o "$WORK/relay" "$HERE/floor_relay.c"
cd "$WORK"
head -c $((MIB << 20)) /dev/urandom >big.bin
head -c $((4 << 20)) /dev/urandom >four.bin

# timed OUT COMMAND...: runs the command, writes "user+system seconds" of it
# to OUT from the kernel's accounting of the finished child. Its standard
# error is dropped. A file "stop" in this folder stops it.
cat >timed.py <<'PY'
import os, resource, subprocess, sys
stop = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stop")
p = subprocess.Popen(sys.argv[2:], stderr=subprocess.DEVNULL)
while True:
    try:
        p.wait(timeout=0.1)
        break
    except subprocess.TimeoutExpired:
        if os.path.exists(stop):
            p.terminate()
r = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write("%.6f\n" % (r.ru_utime + r.ru_stime))
PY

# link: a fresh relay; sets A and B to its two ptys.
link() {
  if [[ -n $RELAY_PID ]]; then
    kill "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
  fi
  rm -f paths
  ./relay paths &
  RELAY_PID=$!
  for _ in $(seq 200); do [[ -s paths && $(wc -l <paths) == 2 ]] && break; sleep 0.01; done
  A=$(sed -n 1p paths) B=$(sed -n 2p paths)
}

# run SENDER RECEIVER: one transfer of FILE; {A} and {B} in the commands
# are the two ptys. The receiver runs in a fresh folder in/.
run() {
  local tx=$1 rx=$2
  link
  rm -rf in && mkdir in
  tx=${tx//\{A\}/$A} rx=${rx//\{B\}/$B}
  (cd in && eval "$rx") &
  local rxp=$!
  eval "$tx" &
  local txp=$!
  wait $rxp || true
  # lrzsz's receivers often lose their last ACK as they leave a pty: a
  # sender still waiting for it a while after its receiver has gone has
  # sent everything, and is stopped (its CPU is counted all the same).
  for _ in $(seq 30); do kill -0 $txp 2>/dev/null || break; sleep 0.1; done
  touch stop
  wait $txp || true
  rm -f stop
  cmp -s "$FILE" "in/$(basename "$FILE")" || echo "round $r: $FILE did not arrive whole" >&2
}
T="python3 $WORK/timed.py"
# lrzsz's programs on their pty: standard input and output.
on() { local tty=$1; shift; python3 "$WORK/timed.py" /dev/null "$@" <"$tty" >"$tty"; }

FILE=big.bin
for r in $(seq "$ROUNDS"); do
  for m in x y; do
    if [[ $m == x ]]; then
      ours_tx="$XFER send -q -k -p {A} big.bin >/dev/null"; ours_rx="$XFER receive -q -p {B} big.bin >/dev/null"
      l_tx="sx -q -k big.bin"; l_rx="rx -q -c big.bin"
    else
      ours_tx="$XFER send -q -y -k -p {A} big.bin >/dev/null"; ours_rx="$XFER receive -q -y -p {B} --dir . >/dev/null"
      l_tx="sb -q -k big.bin"; l_rx="rb -q"
    fi
    run "$T $m.ours_tx.$r $ours_tx" "on {B} $l_rx"
    run "$T $m.l_tx.$r $l_tx <{A} >{A}" "$T ../$m.l_rx.$r $l_rx <{B} >{B}"
    run "on {A} $l_tx" "$T ../$m.ours_rx.$r $ours_rx"
    if [[ -n ${BEFORE:-} ]]; then
      run "$T $m.old_tx.$r ${ours_tx//$XFER/$BEFORE}" "on {B} $l_rx"
      run "on {A} $l_tx" "$T ../$m.old_rx.$r ${ours_rx//$XFER/$BEFORE}"
    fi
  done
done

# stats NAME...: median, the spread of the pairwise ratios ours / lrzsz.
per_mib() { awk -v m="$MIB" '{printf "%.2f\n", $1 * 1000 / m}' "$@"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
figure() {  # WHAT OURS-PREFIX LRZSZ-PREFIX
  local ours theirs ratios
  ours=$(for r in $(seq "$ROUNDS"); do per_mib "$2.$r"; done | median)
  theirs=$(for r in $(seq "$ROUNDS"); do per_mib "$3.$r"; done | median)
  ratios=$(for r in $(seq "$ROUNDS"); do paste "$2.$r" "$3.$r" | awk '{printf "%.3f\n", $1/$2}'; done | sort -g)
  printf '%-44s %8.2f %8.2f %6.2f (%s-%s)\n' "$1" "$ours" "$theirs" \
    "$(echo "$ours $theirs" | awk '{print $1/$2}')" "$(echo "$ratios" | head -1)" "$(echo "$ratios" | tail -1)"
}
printf '%-44s %8s %8s %s\n' "CPU ms per MiB, $MIB MiB, $ROUNDS rounds" ours lrzsz "ratio (spread)"
figure "sender XMODEM-1K (ours / sx, into rx)" x.ours_tx x.l_tx
figure "sender YMODEM-1K (ours / sb, into rb)" y.ours_tx y.l_tx
figure "receiver XMODEM-1K (ours / rx, fed by sx)" x.ours_rx x.l_rx
figure "receiver YMODEM-1K (ours / rb, fed by sb)" y.ours_rx y.l_rx
if [[ -n ${BEFORE:-} ]]; then
  printf '%-44s %8s %8s %s\n' "CPU ms per MiB, this program / before" this before "ratio (spread)"
  figure "sender XMODEM-1K (into rx)" x.ours_tx x.old_tx
  figure "sender YMODEM-1K (into rb)" y.ours_tx y.old_tx
  figure "receiver XMODEM-1K (fed by sx)" x.ours_rx x.old_rx
  figure "receiver YMODEM-1K (fed by sb)" y.ours_rx y.old_rx
fi

# Calls per block: 4 MiB, one strace run of each side.
per_block() {  # STRACE-OUTPUT: calls after the first block's line call to the last, per block
  python3 - "$1" <<'PY'
import re, sys
lines = [l for l in open(sys.argv[1]) if re.match(r"\d+ +[\d:.]+ \w+\(", l)]
data = [i for i, l in enumerate(lines)
        if re.search(r"(write|read)\(\d+, .*\) = 1029$", l)]
print("%.2f" % ((data[-1] - data[0]) / (len(data) - 1)) if len(data) > 1 else "none")
PY
}
FILE=four.bin
r=calls
S="strace -f -tt -o"
run "$T /dev/null $S $WORK/st.x_tx $XFER send -q -k -p {A} four.bin" "on {B} rx -q -c four.bin"
run "$T /dev/null $S $WORK/st.sx sx -q -k four.bin <{A} >{A} 2>/dev/null" "$S $WORK/st.rx rx -q -c four.bin <{B} >{B} 2>/dev/null"
run "on {A} sx -q -k four.bin" "$S $WORK/st.x_rx $XFER receive -q -p {B} four.bin"
run "$T /dev/null $S $WORK/st.y_tx $XFER send -q -y -k -p {A} four.bin" "on {B} rb -q"
run "$T /dev/null $S $WORK/st.sb sb -q -k four.bin <{A} >{A} 2>/dev/null" "$S $WORK/st.rb rb -q <{B} >{B} 2>/dev/null"
run "on {A} sb -q -k four.bin" "$S $WORK/st.y_rx $XFER receive -q -y -p {B} --dir ."
if [[ -n ${BEFORE:-} ]]; then
  run "$T /dev/null $S $WORK/st.old_tx $BEFORE send -q -y -k -p {A} four.bin" "on {B} rb -q"
  run "on {A} sb -q -k four.bin" "$S $WORK/st.old_rx $BEFORE receive -q -y -p {B} --dir ."
fi
printf '%-44s %8s %8s\n' "system calls per 1 KiB block, 4 MiB" ours lrzsz
printf '%-44s %8s %8s\n' "sender XMODEM-1K (ours / sx)" "$(per_block st.x_tx)" "$(per_block st.sx)"
printf '%-44s %8s %8s\n' "sender YMODEM-1K (ours / sb)" "$(per_block st.y_tx)" "$(per_block st.sb)"
printf '%-44s %8s %8s\n' "receiver XMODEM-1K (ours / rx)" "$(per_block st.x_rx)" "$(per_block st.rx)"
printf '%-44s %8s %8s\n' "receiver YMODEM-1K (ours / rb)" "$(per_block st.y_rx)" "$(per_block st.rb)"
if [[ -n ${BEFORE:-} ]]; then
  printf '%-44s %8s %8s\n' "YMODEM-1K, this program / before" this before
  printf '%-44s %8s %8s\n' "sender" "$(per_block st.y_tx)" "$(per_block st.old_tx)"
  printf '%-44s %8s %8s\n' "receiver" "$(per_block st.y_rx)" "$(per_block st.old_rx)"
fi
