#!/usr/bin/env bash
# Shows that the README's two commands work on a fresh Debian 12 with
# nothing but a clone: makes a minimal root with debootstrap (from the
# Debian mirror this machine's apt sources name), puts a clone of HEAD in
# it, and runs scripts/demo.sh, then scripts/test.sh, inside it with chroot.
# /proc, /sys and /dev (ptys included) are the host's, mounted for the run.
# Needs root and debootstrap; CI does not run it (it takes half an hour).
#   fresh_root_check.sh [WORK_DIR]   (default /tmp/xfer-fresh-root, made anew)
#   XFER_JOBS=N   parallel jobs inside (default: all processors)
# Exit status 0 when both commands passed; the root stays for a look inside.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(realpath -m "${1:-/tmp/xfer-fresh-root}")
[[ $root != / ]] || { echo "fresh_root_check: not into /" >&2; exit 1; }
suite=bookworm
[[ $(id -u) -eq 0 ]] || { echo "fresh_root_check: run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "fresh_root_check: needs debootstrap" >&2; exit 1; }

# The first mirror of the main suite in the apt sources (deb822 or one-line).
mirror=$(
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$suite" '
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { if (uri != "" && match_suite) { print uri; exit } uri = ""; match_suite = 0; next }
      $1 == "URIs:" { uri = $2 }
      $1 == "Suites:" { for (i = 2; i <= NF; i++) if ($i == suite) match_suite = 1 }
      END { if (uri != "" && match_suite) print uri }'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -nE "s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+$suite[[:space:]].*/\2/p"
  } | head -1
) || true # sources files that are absent, and head's early end, are no error
[[ -n $mirror ]] || { echo "fresh_root_check: no $suite mirror in the apt sources" >&2; exit 1; }

mounted_under() { awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts; }
unmount_all() {
  local m
  for m in $(mounted_under "$root" | sort -r); do umount -l "$m" || true; done
}
if [[ -n $(mounted_under "$root") ]]; then
  echo "fresh_root_check: something is still mounted under $root" >&2
  exit 1
fi
rm -rf --one-file-system "$root"
mkdir -p "$root"

start=$SECONDS
echo "fresh_root_check: debootstrap $suite into $root"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
  tail -30 "$root.debootstrap.log" >&2
  exit 1
}
echo "fresh_root_check: root made in $((SECONDS - start)) s"
git clone -q --no-hardlinks . "$root/root/xfer"
echo "fresh_root_check: clone of $(git -C "$root/root/xfer" log --oneline -1)"
# What an installed machine has and debootstrap leaves out: the name
# server, and localhost in /etc/hosts.
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

trap unmount_all EXIT
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

# A clean environment, as a newcomer's shell on that machine would have.
inside() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${XFER_JOBS:+XFER_JOBS=$XFER_JOBS} bash -c "cd /root/xfer && $1" </dev/null
}
status=0
for command in "bash scripts/demo.sh" "bash scripts/test.sh"; do
  t=$SECONDS
  echo "fresh_root_check: $command"
  if inside "$command"; then
    echo "fresh_root_check: $command passed in $((SECONDS - t)) s"
  else
    echo "fresh_root_check: $command FAILED (exit $?) after $((SECONDS - t)) s"
    status=1
  fi
done
echo "fresh_root_check: $( ((status)) && echo FAILED || echo passed) in $((SECONDS - start)) s"
exit $status
