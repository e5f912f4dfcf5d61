#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds fuegeWerk for another of Debian's architectures (arm64, armhf) with Debian's cross
# compiler and that architecture's Qt Core, installing both the Debian way (the architecture is
# added to the package database), and qemu-user-static to run the result. The tests need no
# binary format handler of the system and register none: they start the tool with the emulator
# in front of it.
#   scripts/build-cross.sh ARCH [extra cmake arguments]
# Progress goes to standard error; the last line on standard output is the path of the tool.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:?usage: build-cross.sh arm64|armhf [cmake arguments]}
shift
case $arch in
arm64 | armhf) ;;
*) echo "build-cross.sh: arm64 or armhf, not '$arch'" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh" "cross-$arch" >&2
build=$root/build-$arch-tool
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/scripts/debian-cross.cmake" \
    -DDEBIAN_ARCH="$arch" -DBUILD_TESTING=OFF "$@" >&2
cmake --build "$build" -j"$(nproc)" >&2
echo "$build/fuegeWerk"
