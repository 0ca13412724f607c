#!/usr/bin/env bash
# Side by side with lrzsz over a pseudo-terminal link (socat joins two ptys):
# our programs and lrzsz's in turn, round after round, each figure the median
# of the rounds and each ratio ours / theirs from the same rounds.
#
#   bash bench/vs_lrzsz.sh build/xfer/xfer [ROUNDS]     (default 3 rounds)
#
# Needs socat, lrzsz (sx rx sb rb), strace, timeout and python3. Prints one line
# per figure; what each measures is in bench/README.md.
set -euo pipefail
XFER=$(realpath "$1")
ROUNDS=${2:-3}
MIB=${MIB:-16}

WORK=$(mktemp -d /tmp/xfer-vs-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
head -c $((MIB << 20)) /dev/urandom >big.bin
head -c $((4 << 20)) /dev/urandom >four.bin
head -c 1024 /dev/urandom >one.bin
mkdir -p many
for i in $(seq -w 1 20); do head -c 1024 /dev/urandom >"many/f$i.bin"; done

A=$WORK/a B=$WORK/b
# timed OUT COMMAND...: runs the command and writes "wall user system
# switches" to OUT (seconds, and voluntary context switches: wake-ups), from
# the kernel's accounting of the finished child in microseconds, finer than
# /usr/bin/time prints them. Its standard error is dropped.
cat >timed.py <<'PY'
import os, resource, subprocess, sys, time
t = time.monotonic()
subprocess.call(sys.argv[2:], stderr=subprocess.DEVNULL)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as f:
    f.write("%.4f %.4f %.4f %d\n" % (time.monotonic() - t, r.ru_utime, r.ru_stime, r.ru_nvcsw))
PY
timed() { python3 "$WORK/timed.py" "$@"; }

# pair NAME SENDER RECEIVER: one transfer. The sender is on a pty ($A: ours
# opens the path; a command that begins with "<>" has the pty as its
# standard input and output). The receiver runs in a fresh folder in/ with
# a socket to the pty as its standard input and output (ours: --port -):
# lrzsz's receivers often lose their last ACK when they exit on a pty,
# which would leave the sender waiting. timed writes each side's
# figures ("wall user system switches") to NAME.tx and NAME.rx, and each
# round appends to NAME.txs, NAME.rxs and (the pair's wall) NAME.wall.
pair() {
  local name=$1 tx=$2 rx=${3#<> }
  rm -rf in "$A" && mkdir in
  local t0 t1
  t0=$(date +%s.%N)
  (cd in && exec socat pty,raw,echo=0,link="$A" EXEC:"python3 $WORK/timed.py ../$name.rx $rx") \
    2>/dev/null &
  local link=$!
  for _ in $(seq 100); do [[ -e $A ]] && break; sleep 0.02; done
  if [[ $tx == "<> "* ]]; then
    timed "$name.tx" ${tx#<> } <"$A" >"$A" 2>/dev/null || true
  else
    timed "$name.tx" $tx >/dev/null 2>&1 || true
  fi
  wait $link || true
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{print $2-$1}' >>"$name.wall"
  cat "$name.tx" >>"$name.txs"
  cat "$name.rx" >>"$name.rxs"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
cpu() { awk '{print $2+$3}' "$1"; }  # user + system of each round
col() { awk -v c="$2" '{print $c}' "$1"; }

X="$XFER"
for r in $(seq "$ROUNDS"); do
  # XMODEM-1K, 16 MiB: our pair, lrzsz's pair, each sender into our receiver.
  pair x_ours "$X send -q -k -p $A big.bin" "$X receive -q -p - big.bin"
  pair x_lrzsz "<> sx -k big.bin" "<> rx -c big.bin"
  pair x_sx_ours "<> sx -k big.bin" "$X receive -q -p - big.bin"
  # YMODEM-1K, 16 MiB.
  pair y_ours "$X send -q -y -k -p $A big.bin" "$X receive -q -y -p -"
  pair y_lrzsz "<> sb -k big.bin" "<> rb"
  pair y_sb_ours "<> sb -k big.bin" "$X receive -q -y -p -"
  pair y_ours_rb "$X send -q -y -k -p $A big.bin" "<> rb"
  pair y1_ours_rb "$X send -q -y -k -p $A one.bin" "<> rb"
  pair y1_sb_rb "<> sb -k one.bin" "<> rb"
  # A batch of 20 files of 1 KiB into our receiver.
  pair many_ours "$X send -q -y -k -p $A many/*.bin" "$X receive -q -y -p -"
  pair many_sb "<> sb -k many/*.bin" "$X receive -q -y -p -"
  # --port - on the tty against the path.
  pair stdio_ours "<> $X send -q -k -p - big.bin" "$X receive -q -p - big.bin"
done

ratio() {  # WHAT OURS THEIRS: medians and their ratio
  printf '%-58s %10.3f %10.3f %7.2fx\n' "$1" "$2" "$3" "$(echo "$2 $3" | awk '{print ($2 > 0) ? $1/$2 : 0}')"
}
printf '%-58s %10s %10s %8s\n' figure ours lrzsz ratio
ratio "CPU ms per MiB, sender XMODEM-1K (into our receiver)" \
  "$(cpu x_ours.txs | median | awk -v m=$MIB '{print $1*1000/m}')" \
  "$(cpu x_sx_ours.txs | median | awk -v m=$MIB '{print $1*1000/m}')"
ratio "CPU ms per MiB, sender YMODEM-1K (into our receiver)" \
  "$(cpu y_ours.txs | median | awk -v m=$MIB '{print $1*1000/m}')" \
  "$(cpu y_sb_ours.txs | median | awk -v m=$MIB '{print $1*1000/m}')"
ratio "CPU ms per MiB, receiver fed by sb (ours / rb)" \
  "$(cpu y_sb_ours.rxs | median | awk -v m=$MIB '{print $1*1000/m}')" \
  "$(cpu y_lrzsz.rxs | median | awk -v m=$MIB '{print $1*1000/m}')"
ratio "CPU ms per MiB, receiver fed by sx (ours / rx)" \
  "$(cpu x_sx_ours.rxs | median | awk -v m=$MIB '{print $1*1000/m}')" \
  "$(cpu x_lrzsz.rxs | median | awk -v m=$MIB '{print $1*1000/m}')"
ours16=$(median <y_ours_rb.wall)
ours1=$(median <y1_ours_rb.wall)
sb16=$(median <y_lrzsz.wall)
sb1=$(median <y1_sb_rb.wall)
ratio "data phase ms per block into rb (16 MiB less 1 KiB run)" \
  "$(echo "$ours16 $ours1" | awk -v m=$MIB '{print ($1-$2)*1000/(m*1024)}')" \
  "$(echo "$sb16 $sb1" | awk -v m=$MIB '{print ($1-$2)*1000/(m*1024)}')"
ratio "pair wall s, 16 MiB XMODEM-1K" "$(median <x_ours.wall)" "$(median <x_lrzsz.wall)"
ratio "pair wall s, 16 MiB YMODEM-1K" "$(median <y_ours.wall)" "$(median <y_lrzsz.wall)"
ratio "wall s, 20 files of 1 KiB into our receiver (ours / sb)" \
  "$(median <many_ours.wall)" "$(median <many_sb.wall)"
ratio "send --port - on the tty / by path: wall s" \
  "$(col stdio_ours.txs 1 | median)" "$(col x_ours.txs 1 | median)"
ratio "send --port - on the tty / by path: CPU s" \
  "$(cpu stdio_ours.txs | median)" "$(cpu x_ours.txs | median)"

# System calls per 1 KiB block, each side, 4 MiB YMODEM-1K (4096 blocks):
# our sender into rb, sb into our receiver, and sb into rb.
calls() {  # STRACE-OUTPUT: the total of the calls column
  awk '$NF=="total" {print $(NF-2)+0; found=1} END {if (!found) print 0}' "$1"
}
pair s_ours_tx "strace -f -c -o $WORK/st.ours_tx $X send -q -y -k -p $A four.bin" "<> rb"
pair s_ours_rx "<> sb -k four.bin" "strace -f -c -o $WORK/st.ours_rx $X receive -q -y -p -"
pair s_lrzsz "<> strace -f -c -o $WORK/st.sb sb -k four.bin" "<> strace -f -c -o $WORK/st.rb rb"
ratio "system calls per block, sender (ours / sb)" \
  "$(calls st.ours_tx | awk '{print $1/4096}')" "$(calls st.sb | awk '{print $1/4096}')"
ratio "system calls per block, receiver (ours / rb)" \
  "$(calls st.ours_rx | awk '{print $1/4096}')" "$(calls st.rb | awk '{print $1/4096}')"

# Idle: 30 s waiting for a peer that never comes, CPU and wake-ups
# (voluntary context switches).
idle() {  # NAME COMMAND: on a pty whose far end stays silent, ended after 30 s
  local name=$1 cmd=$2
  rm -rf in "$A" && mkdir in
  socat pty,raw,echo=0,link="$A" SYSTEM:"sleep 40" 2>/dev/null &
  local link=$!
  for _ in $(seq 100); do [[ -e $A ]] && break; sleep 0.02; done
  if [[ $cmd == "<> "* ]]; then
    (cd in && timed "../$name.idle" timeout -s TERM 30 \
      ${cmd#<> } <"$A" >"$A" 2>/dev/null) || true
  else
    (cd in && timed "../$name.idle" timeout -s TERM 30 \
      $cmd >/dev/null 2>&1) || true
  fi
  kill $link 2>/dev/null || true
  wait $link 2>/dev/null || true
}
idle i_rx_ours "$X receive -q -p $A x.bin"
idle i_rx "<> rx -c x.bin"
idle i_rb_ours "$X receive -q -y -p $A"
idle i_rb "<> rb"
idle i_sb_ours "$X send -q -y -k --startup-timeout 40 -p $A ../one.bin"
idle i_sb "<> sb -k ../one.bin"
# Wake-ups: the same six waits at once, each on its own pty under strace -f
# -c; every call that can block (ppoll, poll, select, a read that waited)
# ends in one, so the calls in 30 s bound the wake-ups from above.
wakes() {  # NAME COMMAND
  local line=$WORK/w_$1
  socat pty,raw,echo=0,link="$line" SYSTEM:"sleep 40" 2>/dev/null &
  local link=$!
  for _ in $(seq 100); do [[ -e $line ]] && break; sleep 0.02; done
  mkdir -p "$WORK/wd_$1"
  local cmd=${2//@/$line}
  if [[ $cmd == "<> "* ]]; then
    (cd "$WORK/wd_$1" && exec strace -f -c -o "$WORK/$1.wakes" timeout -s TERM 30 \
      ${cmd#<> } <"$line" >"$line" 2>/dev/null) || true
  else
    (cd "$WORK/wd_$1" && exec strace -f -c -o "$WORK/$1.wakes" timeout -s TERM 30 \
      $cmd >/dev/null 2>&1) || true
  fi
  kill $link 2>/dev/null || true
}
wakes i_rx_ours "$X receive -q -p @ x.bin" &
wakes i_rx "<> rx -c x.bin" &
wakes i_rb_ours "$X receive -q -y -p @" &
wakes i_rb "<> rb" &
wakes i_sb_ours "$X send -q -y -k --startup-timeout 40 -p @ $WORK/one.bin" &
wakes i_sb "<> sb -k $WORK/one.bin" &
wait
for p in rx rb sb; do
  ratio "idle 30 s waiting as $p does: CPU ms (ours / $p)" \
    "$(cpu i_${p}_ours.idle | awk '{print $1*1000}')" "$(cpu i_$p.idle | awk '{print $1*1000}')"
  ratio "idle 30 s waiting as $p does: system calls (ours / $p)" \
    "$(calls i_${p}_ours.wakes)" "$(calls i_$p.wakes)"
done
