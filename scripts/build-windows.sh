#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds fuegeWerk.exe and its zip with MinGW-w64 against a Qt Core built for Windows from Debian's source of the
# installed Qt, and prepares wine to run it. Qt and GoogleTest are made once per machine, the wine
# prefix once per user, in caches outside the checkout (see windows-env.sh); later runs only build
# the project.
#   scripts/build-windows.sh [--toolchain-only] [extra qt-cmake arguments, e.g. -DBUILD_TESTING=ON]
# Progress goes to standard error; the last line on standard output is the path of the .exe.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/windows-env.sh"
# The user's own: the wine prefix, and what this run logs before it knows where Qt goes.
own_logs=$FUEGEWERK_OWN_CACHE/logs

toolchain_only=false
if [ "${1:-}" = --toolchain-only ]; then
    toolchain_only=true
    shift
fi

say() { echo "build-windows: $*" >&2; }

step_started=0
step() {
    printf 'build-windows: %s ... ' "$1" >&2
    step_started=$SECONDS
}
step_done() {
    local took=$((SECONDS - step_started))
    printf 'done (%dm %02ds)\n' $((took / 60)) $((took % 60)) >&2
}

# Runs a command with its output in a log file; on failure shows the log's end.
logged() {
    local log=$1
    shift
    echo "+ $*" >>"$log"
    if ! "$@" >>"$log" 2>&1; then
        echo failed >&2
        tail -n 40 "$log" >&2
        say "the command failed: $*; whole log: $log"
        exit 1
    fi
}

# --- 1. Debian packages -----------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
    wine wine64 ninja-build cmake qt6-base-dev libgtest-dev dpkg-dev xz-utils zip)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        sudo=()
    elif command -v sudo >/dev/null; then
        sudo=(sudo)
    else
        say "missing packages; run as root:"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    mkdir -p "$own_logs"
    step "installing ${missing[*]}; log: $own_logs/apt.log"
    logged "$own_logs/apt.log" "${sudo[@]}" apt-get update
    logged "$own_logs/apt.log" "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
    step_done
fi

# --- 2. Toolchain file, Qt Core and GoogleTest for Windows -----------------------------------------
# The host's own Qt: with other architectures in the package database an unqualified name answers
# once for each of them, run together.
host_arch=$(dpkg --print-architecture)
qt_source_package=$(dpkg-query -W -f='${source:Package}' "qt6-base-dev:$host_arch")
qt_source_version=$(dpkg-query -W -f='${source:Version}' "qt6-base-dev:$host_arch")
qt_upstream=${qt_source_version#*:}
qt_upstream=${qt_upstream%-*}
gtest_version=$(dpkg-query -W -f='${Version}' "libgtest-dev:$host_arch")
mingw_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
# A stamp whose text differs (other Qt, compiler or recipe) counts as no stamp.
recipe=1
qt_key="$qt_source_package $qt_source_version; mingw $mingw_version; recipe $recipe"
gtest_key="googletest $gtest_version; mingw $mingw_version; recipe $recipe"
toolchain_file=$root/scripts/mingw64-posix.cmake

# True when the cache in the given folder holds Qt and GoogleTest built as this checkout builds them.
ready() {
    [ "$(cat "$1/qt6-mingw64/.qt-built" 2>/dev/null)" = "$qt_key" ] &&
        [ "$(cat "$1/qt6-mingw64/.gtest-built" 2>/dev/null)" = "$gtest_key" ] &&
        cmp -s "$toolchain_file" "$1/mingw64-posix.cmake"
}

# True when the machine's cache is ready, once a run that is building it is done.
machine_ready() {
    local ready=0
    if [ -r "$FUEGEWERK_MACHINE_CACHE/.lock" ]; then
        exec 8<"$FUEGEWERK_MACHINE_CACHE/.lock"
        if ! flock -s -n 8; then
            say "waiting for the run that is building $FUEGEWERK_MACHINE_CACHE"
            flock -s 8
        fi
    fi
    ready "$FUEGEWERK_MACHINE_CACHE" || ready=1
    exec 8<&-
    return $ready
}

# The machine's cache when this user may build it (root builds it readable for everyone), or
# finds it ready; else the user's own.
if [ -n "${FUEGEWERK_CACHE:-}" ]; then
    fuegewerk_windows_cache_in "$FUEGEWERK_OWN_CACHE"
elif (umask 022 && mkdir -p "$FUEGEWERK_MACHINE_CACHE") 2>/dev/null && [ -w "$FUEGEWERK_MACHINE_CACHE" ]; then
    fuegewerk_windows_cache_in "$FUEGEWERK_MACHINE_CACHE"
    umask 022
elif machine_ready; then
    fuegewerk_windows_cache_in "$FUEGEWERK_MACHINE_CACHE"
else
    say "the machine's cache $FUEGEWERK_MACHINE_CACHE is not ready, and only root may build it;" \
        "this user gets one of their own in $FUEGEWERK_OWN_CACHE"
    fuegewerk_windows_cache_in "$FUEGEWERK_OWN_CACHE"
fi
cache=$FUEGEWERK_WINDOWS_CACHE
prefix=$FUEGEWERK_WINDOWS_QT
logs=$FUEGEWERK_WINDOWS_LOGS
qt_stamp=$prefix/.qt-built
gtest_stamp=$prefix/.gtest-built
build=$cache/build

if ! ready "$cache"; then
    mkdir -p "$cache" "$logs"
    # One run at a time builds the cache; a second one waits and then finds it ready.
    exec 9>"$cache/.lock"
    if ! flock -n 9; then
        say "waiting for another run that is building $cache"
        flock 9
    fi
    # Qt's installed configuration loads the toolchain file by its path in the cache, so a copy
    # stays there; what was built with another one is built again.
    if ! cmp -s "$toolchain_file" "$FUEGEWERK_WINDOWS_TOOLCHAIN"; then
        cp "$toolchain_file" "$FUEGEWERK_WINDOWS_TOOLCHAIN"
        rm -f "$prefix/.qt-built" "$prefix/.gtest-built"
    fi
fi

# apt with a configuration of its own in the cache: deb-src entries made from the machine's deb entries,
# and index files kept apart, so the system's sources and lists stay as they are.
apt_dir=$cache/apt
apt_private=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
# Downloads into a root-owned cache in /root would only warn that the _apt user cannot reach it.
[ "$(id -u)" -ne 0 ] || apt_private+=(-o APT::Sandbox::User=root)

write_deb_src_sources() {
    rm -rf "$apt_dir/sources.list.d"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    : >"$apt_dir/sources.list"
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$apt_dir/sources.list"
    done
    # deb822 stanzas: the same stanza with Types: deb-src, other fields (even multi-line ones) kept.
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            function flush() { if (stanza != "" && wanted && enabled) printf "%s\n", stanza; stanza = ""; wanted = 0; enabled = 1 }
            BEGIN { enabled = 1 }
            /^[[:space:]]*$/ { flush(); next }
            /^[[:space:]]*#/ { next }
            tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") wanted = 1; stanza = stanza "Types: deb-src\n"; next }
            tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
            { stanza = stanza $0 "\n" }
            END { flush() }
        ' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
        [ -s "$apt_dir/sources.list.d/$(basename "$file")" ] || rm "$apt_dir/sources.list.d/$(basename "$file")"
    done
}

fetch_qt_source() {
    local tarball=$cache/src/${qt_source_package}_${qt_upstream}.orig.tar.xz
    [ -s "$tarball" ] && return
    step "fetching the source of $qt_source_package $qt_source_version; log: $logs/qt-source.log"
    : >"$logs/qt-source.log"
    write_deb_src_sources
    # A source without deb-src indexes only fails its own part; apt-get source then tells if Qt is there.
    apt-get "${apt_private[@]}" update >>"$logs/qt-source.log" 2>&1 || echo "(apt-get update failed in part)" >>"$logs/qt-source.log"
    mkdir -p "$cache/src/download"
    (cd "$cache/src/download" && logged "$logs/qt-source.log" apt-get "${apt_private[@]}" source --download-only \
        "$qt_source_package=$qt_source_version")
    mv "$cache/src/download/$(basename "$tarball")" "$tarball"
    rm -rf "$cache/src/download" "$apt_dir"
    step_done
}

if [ "$(cat "$qt_stamp" 2>/dev/null)" != "$qt_key" ]; then
    # Whatever a stopped or older build left is not trusted.
    rm -rf "$prefix" "$build"
    fetch_qt_source
    mkdir -p "$build/qtbase-src"
    step "unpacking the Qt source; log: $logs/qt-unpack.log"
    : >"$logs/qt-unpack.log"
    logged "$logs/qt-unpack.log" tar -xJf "$cache/src/${qt_source_package}_${qt_upstream}.orig.tar.xz" \
        -C "$build/qtbase-src" --strip-components=1
    step_done
    step "building Qt Core for Windows in $cache (33 min on 2 busy cores, once); log: $logs/qt-build.log"
    : >"$logs/qt-build.log"
    logged "$logs/qt-build.log" nice -n 19 cmake -S "$build/qtbase-src" -B "$build/qtbase" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$FUEGEWERK_WINDOWS_TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_opengl=OFF -DFEATURE_network=OFF \
        -DFEATURE_sql=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF \
        -DFEATURE_glib=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
        -DFEATURE_system_doubleconversion=OFF
    logged "$logs/qt-build.log" nice -n 19 cmake --build "$build/qtbase" --parallel "$(nproc)"
    logged "$logs/qt-build.log" cmake --install "$build/qtbase"
    echo "$qt_key" >"$qt_stamp"
    rm -rf "$build"
    step_done
fi

if [ "$(cat "$gtest_stamp" 2>/dev/null)" != "$gtest_key" ]; then
    rm -rf "$build/googletest"
    step "building GoogleTest for Windows; log: $logs/gtest-build.log"
    : >"$logs/gtest-build.log"
    logged "$logs/gtest-build.log" nice -n 19 cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$FUEGEWERK_WINDOWS_TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix"
    logged "$logs/gtest-build.log" nice -n 19 cmake --build "$build/googletest" --parallel "$(nproc)"
    logged "$logs/gtest-build.log" cmake --install "$build/googletest"
    echo "$gtest_key" >"$gtest_stamp"
    rm -rf "$build"
    step_done
fi

exec 9>&-

# --- 3. The wine prefix, this user's own ----------------------------------------------------------
wine_stamp=$WINEPREFIX/.fuegewerk-ready
if [ ! -f "$wine_stamp" ]; then
    mkdir -p "$own_logs"
    exec 9>"$WINEPREFIX.lock"
    flock 9
fi
if [ ! -f "$wine_stamp" ]; then
    step "preparing the wine prefix $WINEPREFIX; log: $own_logs/wine-prefix.log"
    : >"$own_logs/wine-prefix.log"
    wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    # No display: wine must not open windows (installers, crash dialogs) that nobody can close.
    logged "$own_logs/wine-prefix.log" env -u DISPLAY -u WAYLAND_DISPLAY wine wineboot --init </dev/null
    logged "$own_logs/wine-prefix.log" env -u DISPLAY -u WAYLAND_DISPLAY \
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null
    logged "$own_logs/wine-prefix.log" wineserver -w
    touch "$wine_stamp"
    step_done
fi
exec 9>&-

if $toolchain_only; then
    say "toolchain ready in $cache"
    exit 0
fi

# --- 4. The project ---------------------------------------------------------------------------------
build_dir=$root/build-windows
say "building fuegeWerk for Windows in $build_dir"
"$prefix/bin/qt-cmake" -S "$root" -B "$build_dir" -G Ninja "$@" >&2
nice cmake --build "$build_dir" --parallel "$(nproc)" >&2
# The zip as shipped: fuegeWerk-VERSION-win64.zip.
(cd "$build_dir" && cpack -G ZIP) >&2
echo "$build_dir/fuegeWerk.exe"
