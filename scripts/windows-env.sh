# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced (bash): where the Windows cross toolchain made by build-windows.sh lives, and the wine
# set-up that runs its programs without a display.
#   . scripts/windows-env.sh
#   fuegewerk_wine_start; trap fuegewerk_wine_stop EXIT
#   ctest --test-dir build-windows ...

# The cache sits outside the checkout so that every worktree and later run reuses one Qt build.
FUEGEWERK_WINDOWS_CACHE=${FUEGEWERK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fuegewerk}/windows
FUEGEWERK_WINDOWS_TOOLCHAIN=$FUEGEWERK_WINDOWS_CACHE/mingw64-posix.cmake
FUEGEWERK_WINDOWS_QT=$FUEGEWERK_WINDOWS_CACHE/qt6-mingw64
FUEGEWERK_WINDOWS_LOGS=$FUEGEWERK_WINDOWS_CACHE/logs
FUEGEWERK_WINDOWS_MINGW=x86_64-w64-mingw32
export FUEGEWERK_WINDOWS_CACHE FUEGEWERK_WINDOWS_TOOLCHAIN FUEGEWERK_WINDOWS_QT FUEGEWERK_WINDOWS_LOGS

export WINEPREFIX=$FUEGEWERK_WINDOWS_CACHE/wineprefix
# Wine's own diagnostics would end up in the tool's standard error, which tests compare byte for byte.
export WINEDEBUG=-all
# No .NET or browser engine is wanted, and no menu entries in the home folder.
export WINEDLLOVERRIDES='mscoree=d;mshtml=d;winemenubuilder.exe=d'

# The DLLs an .exe built with this toolchain needs beside it (Qt Core and the MinGW runtime).
fuegewerk_windows_dlls() {
    local dll
    echo "$FUEGEWERK_WINDOWS_QT/bin/Qt6Core.dll"
    for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
        realpath "$("$FUEGEWERK_WINDOWS_MINGW-g++-posix" -print-file-name="$dll")"
    done
}

# Copies those DLLs into the given folder, next to an .exe.
fuegewerk_windows_copy_dlls() {
    local dll
    while IFS= read -r dll; do
        cp -u "$dll" "$1"/ || return
    done < <(fuegewerk_windows_dlls)
}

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
