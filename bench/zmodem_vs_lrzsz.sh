#!/usr/bin/env bash
# ZMODEM side by side with lrzsz's sz and rz over a pseudo-terminal link
# (socat joins a pty to the receiver's standard input and output): each of
# our ends against the same lrzsz program at the other end as lrzsz's own,
# round after round; each figure the median of the rounds, each ratio ours
# / theirs from the same rounds. CPU is the kernel's accounting of each
# finished program (user + system).
#
#   bash bench/zmodem_vs_lrzsz.sh build/xfer/xfer [ROUNDS]   (default 5 rounds, 16 MiB)
#
# Needs socat, lrzsz (sz, rz) and python3.
set -euo pipefail
XFER=$(realpath "$1")
ROUNDS=${2:-5}
MIB=${MIB:-16}

WORK=$(mktemp -d /tmp/xfer-zvs-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
head -c $((MIB << 20)) /dev/urandom >big.bin
LINE=$WORK/line

# timed OUT COMMAND...: "wall user system" of the finished command to OUT.
cat >timed.py <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.call(sys.argv[2:], stderr=subprocess.DEVNULL)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as f:
    f.write("%.4f %.4f %.4f\n" % (time.monotonic() - t, r.ru_utime, r.ru_stime))
PY

# pair NAME SENDER RECEIVER: the receiver in a fresh folder in/ on socat's
# pty; the sender has the pty as its standard input and output. Each
# side's figures go to NAME.txs and NAME.rxs, a line a round.
pair() {
  local name=$1 tx=$2 rx=$3
  rm -rf in "$LINE" && mkdir in
  (cd in && exec socat pty,raw,echo=0,link="$LINE" EXEC:"python3 $WORK/timed.py ../$name.rx $rx") \
    2>/dev/null &
  local link=$!
  for _ in $(seq 100); do [[ -e $LINE ]] && break; sleep 0.02; done
  python3 "$WORK/timed.py" "$name.tx" $tx <"$LINE" >"$LINE" 2>/dev/null || true
  wait $link || true
  cmp -s big.bin in/big.bin || echo "$name: the received file differs" >&2
  cat "$name.tx" >>"$name.txs"
  cat "$name.rx" >>"$name.rxs"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
cpu_per_mib() { awk -v m="$MIB" '{print ($2+$3)*1000/m}' "$1" | median; }
wall() { awk '{print $1}' "$1" | median; }

for _ in $(seq "$ROUNDS"); do
  pair ours_rz "$XFER send -z -q -p - big.bin" "rz -y"
  pair sz_rz "sz big.bin" "rz -y"
  pair sz_ours "sz big.bin" "$XFER receive -z -q --overwrite -p -"
done

ratio() {  # WHAT OURS THEIRS
  printf '%-52s %9.2f %9.2f %7.2fx\n' "$1" "$2" "$3" "$(echo "$2 $3" | awk '{print ($2 > 0) ? $1/$2 : 0}')"
}
printf '%-52s %9s %9s %8s\n' "figure ($MIB MiB, $ROUNDS rounds, medians)" ours lrzsz ratio
ratio "CPU ms per MiB, sender into rz (ours / sz)" "$(cpu_per_mib ours_rz.txs)" "$(cpu_per_mib sz_rz.txs)"
ratio "CPU ms per MiB, receiver fed by sz (ours / rz)" "$(cpu_per_mib sz_ours.rxs)" "$(cpu_per_mib sz_rz.rxs)"
ratio "sender wall s into rz (ours / sz)" "$(wall ours_rz.txs)" "$(wall sz_rz.txs)"
ratio "receiver wall s fed by sz (ours / rz)" "$(wall sz_ours.rxs)" "$(wall sz_rz.rxs)"
# Every round's wall time: a median hides a stall that comes now and then.
rounds() { awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1} END {print ""}' "$1"; }
printf '%-52s %s\n' "sender wall s into rz, each round (ours)" "$(rounds ours_rz.txs)"
printf '%-52s %s\n' "sender wall s into rz, each round (sz)" "$(rounds sz_rz.txs)"
printf '%-52s %s\n' "receiver wall s fed by sz, each round (ours)" "$(rounds sz_ours.rxs)"
printf '%-52s %s\n' "receiver wall s fed by sz, each round (rz)" "$(rounds sz_rz.rxs)"
