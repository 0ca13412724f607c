#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, then builds and runs a small
# outside project against it twice: through the CMake package
# (find_package(xfer)) and through the pkg-config files.
#   check_package.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR
set -euo pipefail
build=$1 source=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/portsvc.h include/blkxfer.h include/plnxfer.h include/zmxfer.h lib/cmake/xfer/xferConfig.cmake; do
  [[ -f $prefix/$f ]] || { echo "not installed: $f" >&2; exit 1; }
done
# With the host program: it, its man page and its bash completion.
if [[ -x $build/xfer/xfer ]]; then
  for f in bin/xfer share/man/man1/xfer.1 share/bash-completion/completions/xfer; do
    [[ -f $prefix/$f ]] || { echo "not installed: $f" >&2; exit 1; }
  done
fi
libdir=$(dirname "$(find "$prefix" -name libportsvc.so -print -quit)")
[[ -n $libdir ]] || { echo "libportsvc.so not installed" >&2; exit 1; }

consumer=$source/tests/package_consumer
cmake -S "$consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer_c"
"$scratch/cmake/consumer_cxx"

export PKG_CONFIG_PATH=$libdir/pkgconfig
cc "$consumer/consumer.c" $(pkg-config --cflags --libs portsvc) -Wl,-rpath,"$libdir" -o "$scratch/pc_c"
"$scratch/pc_c"
c++ "$consumer/consumer.cpp" $(pkg-config --cflags --libs blkxfer plnxfer zmxfer) -Wl,-rpath,"$libdir" -o "$scratch/pc_cxx"
"$scratch/pc_cxx"
echo "installed package works through find_package(xfer) and pkg-config"
