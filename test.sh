#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: against the release build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and the POSIX build (the behaviour
# cases, as macOS and the BSDs run the tool). Then the same behaviour cases against the builds
# for other systems: arm64 and armhf, built with Debian's cross compilers and run under qemu
# (FUEGEWERK_NO_CROSS=1 leaves them out), and Windows, under wine with its own cases too
# (FUEGEWERK_NO_WINDOWS=1 leaves it out). Arguments go to ctest, added to each build's own
# choice of tests: `./test.sh -LE slow` leaves out the slow tests. Ends with the counts of each
# build, and the names of the tests that failed.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)

. "$top/scripts/test-runs.sh"

"$top/scripts/install-deps.sh" build test package # the suite builds the package too

# Builds FOLDER with the given CMake options and runs its tests; then removes what tests that
# ctest killed at their timeout left in /tmp. Further arguments: the build's own filters, --,
# the user's arguments to ctest.
run_build() {
    local folder=$1 options=$2 status=0
    shift 2
    echo "== tests against $folder"
    # A build of another system names its row and program in the options.
    # shellcheck disable=SC2086 # the options are words
    cmake -S "$top" -B "$top/$folder" -DBUILD_TESTING=ON -DFUEGEWERK_TOOL_ROW= \
        -DFUEGEWERK_TOOL_PROGRAM= $options &&
        cmake --build "$top/$folder" -j"$(nproc)" || return 1
    fuegewerk_ctest "$top/$folder" "$@" || status=1
    "$top/$folder/tests/fuegeWerk_sweep" || status=1
    return $status
}

windows=true
[ "${FUEGEWERK_NO_WINDOWS:-}" != 1 ] || windows=false
cross=true
[ "${FUEGEWERK_NO_CROSS:-}" != 1 ] || cross=false
# The Windows toolchain takes half an hour to build the first time on a machine, mostly
# compiling: it is built beside the Linux builds' tests, which mostly wait on files and devices.
if $windows; then
    # In the checkout's build folder, not in /tmp: the next run writes it anew.
    mkdir -p "$top/build-windows"
    toolchain_log=$top/build-windows/toolchain.log
    echo "== the Windows toolchain, in the background (log: $toolchain_log)"
    nice "$top/scripts/build-windows.sh" --toolchain-only >"$toolchain_log" 2>&1 &
    toolchain=$!
fi

status=0
run_build build "-DFUEGEWERK_SANITIZE=OFF -DFUEGEWERK_PLATFORM=linux" -- "$@" || status=1
run_build build-sanitize "-DFUEGEWERK_SANITIZE=ON -DFUEGEWERK_PLATFORM=linux" -- "$@" || status=1
# What macOS and the BSDs get, built and tested here: plain appends, the behaviour cases. The
# slow cases are Linux's fast paths at scale, or repeat what the release build runs.
run_build build-posix "-DFUEGEWERK_SANITIZE=OFF -DFUEGEWERK_PLATFORM=posix" -LE "slow|package" -- "$@" ||
    status=1

# The Linux build for arm64 and armhf (Raspberry Pi OS 64-bit and 32-bit), each run under qemu by
# the tests, which themselves run here; build-ARCH-tool holds the tool and its package. The slow
# cases are Linux's fast paths at scale, which the release build runs.
if $cross; then
    for arch in arm64 armhf; do
        echo "== the $arch build, under qemu"
        if tool=$("$top/scripts/build-cross.sh" "$arch" | tail -n 1) && [ -x "$tool" ]; then
            run_build "build-$arch" "-DFUEGEWERK_SANITIZE=OFF -DFUEGEWERK_PLATFORM=linux
                -DFUEGEWERK_TOOL_ROW=$arch -DFUEGEWERK_TOOL_PROGRAM=$tool" -LE slow -- "$@" ||
                status=1
        else
            echo "the $arch build failed; its tests did not run"
            status=1
        fi
    done
fi

# The Windows build under wine: the behaviour cases and its own. build-wine holds the Linux
# programs that run those tests; this user's wine server runs for them alone and is stopped
# afterwards.
if $windows; then
    echo "== tests of the Windows build under wine"
    rm -f "$top/build-wine/junit.xml"
    if wait "$toolchain"; then
        rm -f "$toolchain_log"
    else
        tail -n 20 "$toolchain_log"
        echo "the Windows toolchain could not be built (log: $toolchain_log)"
    fi
    . "$top/scripts/windows-env.sh"
    if exe=$("$top/scripts/build-windows.sh" | tail -n 1) && [ -f "$exe" ]; then
        trap fuegewerk_wine_stop EXIT
        fuegewerk_wine_start
        run_build build-wine "-DFUEGEWERK_SANITIZE=OFF -DFUEGEWERK_PLATFORM=linux
            -DFUEGEWERK_TOOL_ROW=windows -DFUEGEWERK_TOOL_PROGRAM=$exe" -LE "slow|package" -- "$@" ||
            status=1
        fuegewerk_wine_stop
        trap - EXIT
    else
        echo "the Windows build failed; its tests did not run"
        status=1
    fi
fi

echo "== summary"
fuegewerk_summary release "$top/build" -- "$@" || status=1
fuegewerk_summary sanitize "$top/build-sanitize" -- "$@" || status=1
fuegewerk_summary posix "$top/build-posix" -LE "slow|package" -- "$@" || status=1
if $cross; then
    fuegewerk_summary arm64 "$top/build-arm64" -LE slow -- "$@" || status=1
    fuegewerk_summary armhf "$top/build-armhf" -LE slow -- "$@" || status=1
fi
if $windows; then
    fuegewerk_summary windows "$top/build-wine" -LE "slow|package" -- "$@" || status=1
fi
if ! $fuegewerk_ran; then
    echo "no build has a test that the arguments given to ctest choose"
    status=1
fi
exit $status
