#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the named jobs need (build, test, package, bench), if any is missing.
set -euo pipefail
# shellcheck source=scripts/apt-wait.sh
. "$(dirname "$0")/apt-wait.sh"

packages=(cmake g++ make qt6-base-dev)
foreign=()
for job in "$@"; do
    case $job in
    build) ;;
    test) packages+=(libgtest-dev fiu-utils util-linux mount e2fsprogs xfsprogs btrfs-progs bash man-db groff-base strace lintian
          locales bindfs glusterfs-server glusterfs-client iproute2) ;;
    package) packages+=(dpkg-dev file) ;;
    bench) packages+=(pv time coreutils xfsprogs btrfs-progs e2fsprogs strace pkg-config) ;;
    # Debian's cross compiler and Qt Core of another architecture, and the emulator that runs it.
    cross-arm64 | cross-armhf)
        arch=${job#cross-}
        foreign+=("$arch")
        packages+=("crossbuild-essential-$arch" "qt6-base-dev:$arch" qemu-user-static) ;;
    *) echo "install-deps.sh: unknown job '$job'" >&2; exit 2 ;;
    esac
done

# The host's own packages by name: with other architectures added, a bare name would also
# match theirs.
host=$(dpkg --print-architecture)
missing=()
for package in "${packages[@]}"; do
    name=${package%:*} want=$host
    [ "$name" = "$package" ] || want=${package#*:}
    dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
        grep -Eq "^install ok installed ($want|all)\$" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
added=()
for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || added+=("$arch")
done

# Another package manager at work (an upgrade, another user's run) is waited for.
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900)
dpkg_add=(dpkg --add-architecture)
if [ "$(id -u)" -ne 0 ]; then
    # A Debian system set up with a root password has no sudo; root must run the command then.
    if ! command -v sudo >/dev/null; then
        echo "install-deps.sh: missing ${missing[*]}; run as root (su -):" >&2
        for arch in "${added[@]}"; do echo "    dpkg --add-architecture $arch" >&2; done
        echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    apt_get=(sudo "${apt_get[@]}")
    dpkg_add=(sudo "${dpkg_add[@]}")
fi
for arch in "${added[@]}"; do
    echo "Adding the architecture $arch to the package database (Debian's way to cross-build)" >&2
    "${dpkg_add[@]}" "$arch"
done
echo "Installing ${missing[*]}" >&2
# What apt says is shown only when it fails.
if ! output=$(fuegewerk_apt_get "${apt_get[@]}" update -qq &&
    fuegewerk_apt_get "${apt_get[@]}" install -y -qq "${missing[@]}"); then
    printf '%s\n' "$output" >&2
    exit 1
fi
