#!/usr/bin/env bash
# Installs the Debian packages that are missing: for the demo (the program
# and its libraries) or, by default, for the tests, the checks, the fuzz
# targets and the benchmarks as well. It never leaves a service enabled or
# running that it brought: services are kept from starting while packages
# install (ser2net's package would start its own and enable it at boot) and
# disabled afterwards; the tests start their own ser2net.
#   setup.sh [demo|test]
set -euo pipefail
what=${1:-test}

# What the program and its libraries need to build.
demo_packages=(gcc g++ make cmake libcli11-dev nlohmann-json3-dev)
# What the suite, the checks, the fuzz targets and the benchmarks add.
test_packages=(
  build-essential pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  lrzsz python3 python3-xmodem python3-serial python3-pyte python3-pytest python3-labgrid
  picocom minicom tio
  man-db groff-base socat ser2net strace
  qemu-system-arm u-boot-qemu
  clang-format clang-tidy
  clang libclang-rt-dev
)
case $what in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: setup.sh [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages of the $what setup are installed"
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: missing packages: ${missing[*]}; run as root or install sudo" >&2
    exit 1
  fi
  SUDO=(sudo)
fi

# invoke-rc.d asks policy-rc.d before it starts a service; 101 says no.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 755 "$policy"
  made_policy=1
fi
remove_policy() { if ((made_policy)); then "${SUDO[@]}" rm -f "$policy"; fi; }
trap remove_policy EXIT

# The packages installed (not merely known, as a removed one's settings are).
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
before=$(installed)
echo "setup: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Every package this run brought, the ones pulled in included: its services
# stay off at boot and stopped now.
mapfile -t added < <(comm -13 <(echo "$before") <(installed))
for p in "${added[@]}"; do
  while read -r file; do
    case $file in
      /lib/systemd/system/*.service | /usr/lib/systemd/system/*.service)
        unit=${file##*/}
        [[ $unit == *@.service ]] && continue
        "${SUDO[@]}" deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
        if [[ -d /run/systemd/system ]]; then "${SUDO[@]}" systemctl stop "$unit" >/dev/null 2>&1 || true; fi
        echo "setup: $unit of $p left disabled"
        ;;
      /etc/init.d/*)
        "${SUDO[@]}" update-rc.d "${file##*/}" disable >/dev/null 2>&1 || true
        ;;
    esac
  done < <(dpkg-query -L "$p" 2>/dev/null)
done
echo "setup: ${#added[@]} packages installed"
