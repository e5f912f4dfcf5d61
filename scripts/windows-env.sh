# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced (bash): where the Windows cross toolchain made by build-windows.sh lives, and the wine
# set-up that runs its programs without a display.
#   . scripts/windows-env.sh
#   fuegewerk_wine_start
#   ctest --test-dir build-wine ...
#
# Qt Core and GoogleTest for Windows are built once for the machine, in a cache outside the
# checkout that every user can read: root builds them there, and every worktree and later run
# reuses them. A user who cannot write that cache and finds it not ready builds a cache of their
# own (build-windows.sh decides, once the packages it needs are there). The wine prefix is each
# user's own: wine refuses a prefix that another user owns. FUEGEWERK_CACHE=DIR puts all of it
# in DIR/windows instead.

FUEGEWERK_MACHINE_CACHE=/var/cache/fuegewerk/windows
FUEGEWERK_OWN_CACHE=${FUEGEWERK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fuegewerk}/windows
export FUEGEWERK_MACHINE_CACHE FUEGEWERK_OWN_CACHE

# Points the FUEGEWERK_WINDOWS_* variables at the cache in the given folder and its newest
# toolchain: the one `current` names, else the one in the folder itself (built before each
# toolchain had a folder of its own in toolchains/). build-windows.sh picks the toolchain that
# the checkout asks for by itself.
fuegewerk_windows_cache_in() {
    local toolchain=$1
    [ ! -L "$1/current" ] || toolchain=$(readlink -f "$1/current")
    FUEGEWERK_WINDOWS_CACHE=$1
    FUEGEWERK_WINDOWS_TOOLCHAIN=$toolchain/mingw64-posix.cmake
    FUEGEWERK_WINDOWS_QT=$toolchain/qt6-mingw64
    FUEGEWERK_WINDOWS_LOGS=$FUEGEWERK_WINDOWS_CACHE/logs
    export FUEGEWERK_WINDOWS_CACHE FUEGEWERK_WINDOWS_TOOLCHAIN FUEGEWERK_WINDOWS_QT FUEGEWERK_WINDOWS_LOGS
}

# The machine's cache where it holds a Qt build or this user may make one; else the user's own.
if [ -z "${FUEGEWERK_CACHE:-}" ] && { [ -f "$FUEGEWERK_MACHINE_CACHE/qt6-mingw64/.qt-built" ] ||
    [ -L "$FUEGEWERK_MACHINE_CACHE/current" ] ||
    [ -w "$FUEGEWERK_MACHINE_CACHE" ] || [ -w "${FUEGEWERK_MACHINE_CACHE%/*/*}" ]; }; then
    fuegewerk_windows_cache_in "$FUEGEWERK_MACHINE_CACHE"
else
    fuegewerk_windows_cache_in "$FUEGEWERK_OWN_CACHE"
fi

export WINEPREFIX=$FUEGEWERK_OWN_CACHE/wineprefix
# Wine's own diagnostics would end up in the tool's standard error, which tests compare byte for byte.
export WINEDEBUG=-all
# No .NET or browser engine is wanted, and no menu entries in the home folder.
export WINEDLLOVERRIDES='mscoree=d;mshtml=d;winemenubuilder.exe=d'

# A persistent wineserver with its helper processes already running: otherwise each program waits
# 2-3 s for them, and they would hold the caller's pipes open (a ctest run would hang on them).
fuegewerk_wine_start() {
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1
}

# Ends the wineserver of this prefix and every wine process in it.
fuegewerk_wine_stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
}
