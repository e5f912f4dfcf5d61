# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced (bash): apt-get that waits while another process (an unattended upgrade, another
# user's set-up) holds apt's locks, rather than failing at once.
#   fuegewerk_apt_get [sudo] apt-get ARGUMENTS...

# How long to wait for another process's apt lock, in seconds.
fuegewerk_apt_wait=${FUEGEWERK_APT_WAIT:-900}

fuegewerk_apt_get() {
    local output status waited=0
    # DPkg::Lock::Timeout covers dpkg's locks; `apt-get update` still fails at once on the lock of
    # the package lists, so that is tried again. The messages are matched in English.
    while :; do
        status=0
        output=$(LC_ALL=C "$@" -o DPkg::Lock::Timeout="$fuegewerk_apt_wait" 2>&1) || status=$?
        if [ $status -ne 0 ] && [ $waited -lt "$fuegewerk_apt_wait" ] &&
            grep -q '^E: Could not get lock' <<<"$output"; then
            [ $waited -gt 0 ] || echo "apt is busy in another process; waiting for it" >&2
            sleep 2
            waited=$((waited + 2))
            continue
        fi
        printf '%s\n' "$output"
        return $status
    done
}
