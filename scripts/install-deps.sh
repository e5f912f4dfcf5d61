#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the named jobs need (build, test, package, bench), if any is missing.
set -euo pipefail
# shellcheck source=scripts/apt-wait.sh
. "$(dirname "$0")/apt-wait.sh"

packages=(cmake g++ make qt6-base-dev)
for job in "$@"; do
    case $job in
    build) ;;
    test) packages+=(libgtest-dev fiu-utils util-linux mount e2fsprogs xfsprogs btrfs-progs bash man-db groff-base strace lintian
          locales bindfs glusterfs-server glusterfs-client iproute2) ;;
    package) packages+=(dpkg-dev file) ;;
    bench) packages+=(pv time coreutils xfsprogs btrfs-progs e2fsprogs strace pkg-config) ;;
    *) echo "install-deps.sh: unknown job '$job'" >&2; exit 2 ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" -ne 0 ]; then
    # A Debian system set up with a root password has no sudo; root must run the command then.
    if ! command -v sudo >/dev/null; then
        echo "install-deps.sh: missing ${missing[*]}; run as root (su -):" >&2
        echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    apt_get=(sudo "${apt_get[@]}")
fi
echo "Installing ${missing[*]}" >&2
# What apt says is shown only when it fails.
if ! output=$(fuegewerk_apt_get "${apt_get[@]}" update -qq &&
    fuegewerk_apt_get "${apt_get[@]}" install -y -qq "${missing[@]}"); then
    printf '%s\n' "$output" >&2
    exit 1
fi
