#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the named jobs need (build, test, package, bench), if any is missing.
set -euo pipefail

packages=(cmake g++ make qt6-base-dev)
for job in "$@"; do
    case $job in
    build) ;;
    test) packages+=(libgtest-dev fiu-utils util-linux mount e2fsprogs xfsprogs btrfs-progs bash man-db groff-base strace lintian
          bindfs glusterfs-server glusterfs-client iproute2) ;;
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

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "Installing ${missing[*]}" >&2
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
