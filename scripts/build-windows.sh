#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds fuegeWerk.exe and its zip with MinGW-w64 against a Qt Core built for Windows from Debian's source of the
# installed Qt, and prepares wine to run it. Qt and GoogleTest are made once per machine, the wine
# prefix once per user, in caches outside the checkout (see windows-env.sh); later runs only build
# the project.
#   scripts/build-windows.sh [--toolchain-only] [extra qt-cmake arguments, e.g. -DBUILD_TESTING=ON]
#   scripts/build-windows.sh --keys    the stamps' texts this checkout asks for, and its toolchain's folder name
# Progress goes to standard error; the last line on standard output is the path of the .exe.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/windows-env.sh"
. "$root/scripts/apt-wait.sh"
# The user's own: the wine prefix, and what this run logs before it knows where Qt goes.
own_logs=$FUEGEWERK_OWN_CACHE/logs

toolchain_only=false
print_keys=false
if [ "${1:-}" = --toolchain-only ]; then
    toolchain_only=true
    shift
elif [ "${1:-}" = --keys ]; then
    print_keys=true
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
    logged "$own_logs/apt.log" fuegewerk_apt_get "${sudo[@]}" apt-get update
    logged "$own_logs/apt.log" fuegewerk_apt_get "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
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
# Each toolchain gets a folder of its own, named after what it is built from: a run with another
# Qt, compiler or toolchain file builds its own beside the others and takes none away that
# another run built or uses. Qt's installed files name their folder and the toolchain file by
# absolute path, so a toolchain is built where it stays and never moved.
toolchain_id=$(printf '%s\n%s\n' "$qt_key" "$gtest_key" | cat - "$toolchain_file" | sha256sum | cut -c1-16)
if $print_keys; then
    printf '%s\n' "$qt_key" "$gtest_key" "$toolchain_id"
    exit 0
fi

# True when the given folder holds Qt and GoogleTest built as this checkout builds them.
ready() {
    [ "$(cat "$1/qt6-mingw64/.qt-built" 2>/dev/null)" = "$qt_key" ] &&
        [ "$(cat "$1/qt6-mingw64/.gtest-built" 2>/dev/null)" = "$gtest_key" ] &&
        cmp -s "$toolchain_file" "$1/mingw64-posix.cmake"
}

# The ready toolchain in the given cache: in its own folder, or in the cache's top folder, where
# runs built it before toolchains had folders of their own; it is used where it stands.
toolchain_in() {
    local folder
    for folder in "$1/toolchains/$toolchain_id" "$1"; do
        if ready "$folder"; then
            echo "$folder"
            return 0
        fi
    done
    return 1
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
    toolchain_in "$FUEGEWERK_MACHINE_CACHE" >/dev/null || ready=1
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
logs=$FUEGEWERK_WINDOWS_LOGS

# What a failed or stopped build made is removed when the run ends; the logs and the source
# stay, for the next run, which writes the logs anew and reuses the source.
unfinished=()
remove_unfinished() {
    [ ${#unfinished[@]} -eq 0 ] || rm -rf "${unfinished[@]}"
    rmdir "$cache/toolchains" 2>/dev/null || true
}
trap remove_unfinished EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# What runs that were killed while they built left. Only a run that holds the cache's lock
# builds, so nothing of it is in use: a toolchain without its Qt, build trees, apt's files.
remove_leftovers() {
    local folder
    rm -rf "$cache/build" "$cache/apt" "$cache"/apt.* "$cache/src/download" "$cache/current.new"
    for folder in "$cache"/toolchains/*/; do
        folder=${folder%/}
        rm -rf "$folder/build"
        [ -f "$folder/qt6-mingw64/.qt-built" ] || rm -rf "$folder"
    done
}

# apt with a configuration of its own in a folder of the cache that goes when the fetch ends:
# deb-src entries made from the machine's deb entries, and index files kept apart, so the
# system's sources and lists stay as they are.
write_deb_src_sources() {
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
    mkdir -p "$cache/src"
    apt_dir=$(mktemp -d "$cache/apt.XXXXXX")
    unfinished+=("$apt_dir")
    local apt_private=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::Cache=$apt_dir/cache")
    # Downloads into a root-owned cache in /root would only warn that the _apt user cannot reach it.
    [ "$(id -u)" -ne 0 ] || apt_private+=(-o APT::Sandbox::User=root)
    write_deb_src_sources
    # A source without deb-src indexes only fails its own part; apt-get source then tells if Qt is there.
    apt-get "${apt_private[@]}" update >>"$logs/qt-source.log" 2>&1 || echo "(apt-get update failed in part)" >>"$logs/qt-source.log"
    mkdir -p "$apt_dir/download"
    (cd "$apt_dir/download" && logged "$logs/qt-source.log" apt-get "${apt_private[@]}" source --download-only \
        "$qt_source_package=$qt_source_version")
    mv "$apt_dir/download/$(basename "$tarball")" "$tarball"
    rm -rf "$apt_dir"
    step_done
}

# Configures, builds and installs one CMake project of the toolchain into the prefix.
# FUEGEWERK_TOOLCHAIN_STANDIN, for this script's own test alone, names a program run in its place
# (arguments: qt or gtest, and the prefix): the real builds take half an hour.
build_into_prefix() {
    local what=$1 source=$2 binary=$3 log=$4
    shift 4
    if [ -n "${FUEGEWERK_TOOLCHAIN_STANDIN:-}" ]; then
        logged "$log" "$FUEGEWERK_TOOLCHAIN_STANDIN" "$what" "$prefix"
        return
    fi
    logged "$log" nice -n 19 cmake -S "$source" -B "$binary" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain/mingw64-posix.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
    logged "$log" nice -n 19 cmake --build "$binary" --parallel "$(nproc)"
    logged "$log" cmake --install "$binary"
}

# Builds the toolchain in its folder, which nobody uses before both stamps are in it.
build_toolchain() {
    local build=$toolchain/build
    unfinished+=("$build")
    if [ "$(cat "$qt_stamp" 2>/dev/null)" != "$qt_key" ]; then
        # Whatever a stopped or older build left is not trusted.
        rm -rf "$toolchain"
        mkdir -p "$toolchain"
        # Gone again if Qt is not built.
        unfinished+=("$toolchain")
        # Qt's installed configuration loads the toolchain file by its path here.
        cp "$toolchain_file" "$toolchain/mingw64-posix.cmake"
        fetch_qt_source
        # The compilers' temporary files too, should one of them be killed.
        mkdir -p "$build/qtbase-src" "$build/tmp"
        step "unpacking the Qt source; log: $logs/qt-unpack.log"
        : >"$logs/qt-unpack.log"
        logged "$logs/qt-unpack.log" tar -xJf "$cache/src/${qt_source_package}_${qt_upstream}.orig.tar.xz" \
            -C "$build/qtbase-src" --strip-components=1
        step_done
        step "building Qt Core for Windows in $toolchain (33 min on 2 busy cores, once); log: $logs/qt-build.log"
        : >"$logs/qt-build.log"
        TMPDIR=$build/tmp build_into_prefix qt "$build/qtbase-src" "$build/qtbase" "$logs/qt-build.log" \
            -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
            -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
            -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_opengl=OFF -DFEATURE_network=OFF \
            -DFEATURE_sql=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF \
            -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF \
            -DFEATURE_glib=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
            -DFEATURE_system_doubleconversion=OFF
        echo "$qt_key" >"$qt_stamp"
        # Built: stays, should GoogleTest fail.
        unfinished=("$build")
        rm -rf "$build"
        step_done
    fi
    if [ "$(cat "$gtest_stamp" 2>/dev/null)" != "$gtest_key" ]; then
        mkdir -p "$build/tmp"
        step "building GoogleTest for Windows; log: $logs/gtest-build.log"
        : >"$logs/gtest-build.log"
        TMPDIR=$build/tmp build_into_prefix gtest /usr/src/googletest "$build/googletest" \
            "$logs/gtest-build.log"
        echo "$gtest_key" >"$gtest_stamp"
        rm -rf "$build"
        step_done
    fi
}

if ! toolchain=$(toolchain_in "$cache"); then
    mkdir -p "$cache" "$logs"
    # One run at a time builds in the cache; a second one waits and then finds it ready.
    exec 9>"$cache/.lock"
    if ! flock -n 9; then
        say "waiting for another run that is building in $cache"
        flock 9
    fi
    remove_leftovers
    if ! toolchain=$(toolchain_in "$cache"); then
        toolchain=$cache/toolchains/$toolchain_id
        prefix=$toolchain/qt6-mingw64
        qt_stamp=$prefix/.qt-built
        gtest_stamp=$prefix/.gtest-built
        build_toolchain
        # The newest toolchain, for windows-env.sh: swapped in at once, whole.
        ln -sfn "toolchains/$toolchain_id" "$cache/current.new"
        mv -T "$cache/current.new" "$cache/current"
    fi
fi
prefix=$toolchain/qt6-mingw64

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
    say "toolchain ready in $toolchain"
    exit 0
fi

# --- 4. The project ---------------------------------------------------------------------------------
build_dir=$root/build-windows
say "building fuegeWerk for Windows in $build_dir"
# A build folder configured with another toolchain keeps that one's paths in its cache.
if [ "$(cat "$build_dir/.toolchain" 2>/dev/null)" != "$toolchain" ]; then
    rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
fi
"$prefix/bin/qt-cmake" -S "$root" -B "$build_dir" -G Ninja "$@" >&2
echo "$toolchain" >"$build_dir/.toolchain"
nice cmake --build "$build_dir" --parallel "$(nproc)" >&2
# The zip as shipped: fuegeWerk-VERSION-win64.zip.
(cd "$build_dir" && cpack -G ZIP) >&2
echo "$build_dir/fuegeWerk.exe"
