#!/usr/bin/env bash
# Shows that the README's two commands work on a fresh Debian 12 with
# nothing but a clone: makes a minimal root with debootstrap (from the
# Debian mirror this machine's apt sources name), puts a clone of HEAD in
# it, and runs scripts/demo.sh, then scripts/test.sh, inside it with chroot.
# Then it checks that the demo installed no test tool, built no test and
# printed a line a stage, that the suite reused what the demo built, and
# that no service was left enabled.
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
fail() {
  echo "fresh_root_check: FAILED: $*"
  status=1
}
# Runs a command inside, its output shown and kept in FILE.
run() {
  local t=$SECONDS
  echo "fresh_root_check: $1"
  if inside "$1" 2>&1 | tee "$2"; then
    echo "fresh_root_check: $1 passed in $((SECONDS - t)) s"
  else
    fail "$1 (after $((SECONDS - t)) s)"
  fi
}
installed() {
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$1" 2>/dev/null |
    grep -q "install ok installed"
}
tree=$root/root/xfer

run "bash scripts/demo.sh" "$root.demo.out"
# The demo brings and builds the program alone, a line a stage.
for p in clang-tidy libgtest-dev lrzsz ser2net; do
  if installed "$p"; then fail "the demo installed $p"; fi
done
if grep -q 'Entering directory' "$root.demo.out"; then fail "make's directory lines in the demo"; fi
if (($(sed -n '/^demo: /q;p' "$root.demo.out" | wc -l) > 2)); then
  fail "more than a line a stage before the demo ran"
fi
if find "$tree/build" -type f \( -name '*_test' -o -name 'fuzz_*' -o -name 'xfer_bench' \) | grep -q .; then
  fail "the demo built tests, fuzz targets or benchmarks"
fi
built() { stat -c '%n %Y' "$tree/build/xfer/xfer" "$tree"/build/*/lib*.so.*.*; }
demo_built=$(built)

run "bash scripts/test.sh" "$root.test.out"
# The suite reuses the demo's build and leaves no service on at boot.
[[ $(built) == "$demo_built" ]] || fail "the suite built the program and its libraries again"
for f in "$root"/etc/systemd/system/*.wants/ser2net.service "$root"/etc/rc[2-5].d/S*ser2net; do
  if [[ -e $f || -L $f ]]; then fail "ser2net is enabled at boot: ${f#"$root"}"; fi
done
if [[ -e $root/usr/sbin/policy-rc.d ]]; then fail "policy-rc.d was left in place"; fi

echo "fresh_root_check: $( ((status)) && echo FAILED || echo passed) in $((SECONDS - start)) s"
exit $status
