#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: against the release build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and the POSIX build (the behaviour
# cases, as macOS and the BSDs run the tool). Then it builds the tool for Windows and runs the
# tests labelled windows under wine (FUEGEWERK_NO_WINDOWS=1 leaves that part out). Arguments go
# to ctest, added to each build's own choice of tests: `./test.sh -LE slow` leaves out the slow
# tests. Ends with the counts of each build, and the names of the tests that failed.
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
    # The Windows tests have a build folder of their own.
    # shellcheck disable=SC2086 # the options are words
    cmake -S "$top" -B "$top/$folder" -DBUILD_TESTING=ON -DFUEGEWERK_WINDOWS_EXE= $options &&
        cmake --build "$top/$folder" -j"$(nproc)" || return 1
    fuegewerk_ctest "$top/$folder" "$@" || status=1
    "$top/$folder/tests/fuegeWerk_sweep" || status=1
    return $status
}

windows=true
[ "${FUEGEWERK_NO_WINDOWS:-}" != 1 ] || windows=false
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

# The Windows build under wine. build-wine holds the Linux program that runs those tests, and
# only that; this user's wine server runs for them alone and is stopped afterwards.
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
        cmake -S "$top" -B "$top/build-wine" -DBUILD_TESTING=ON -DFUEGEWERK_SANITIZE=OFF \
            -DFUEGEWERK_PLATFORM=linux -DFUEGEWERK_WINDOWS_EXE="$exe"
        cmake --build "$top/build-wine" -j"$(nproc)" --target fuegeWerk_windows_tests fuegeWerk_sweep
        trap fuegewerk_wine_stop EXIT
        fuegewerk_wine_start
        fuegewerk_ctest "$top/build-wine" -L windows -- "$@" || status=1
        fuegewerk_wine_stop
        trap - EXIT
        "$top/build-wine/tests/fuegeWerk_sweep"
    else
        echo "the Windows build failed; its tests did not run"
        status=1
    fi
fi

echo "== summary"
fuegewerk_summary release "$top/build" -- "$@" || status=1
fuegewerk_summary sanitize "$top/build-sanitize" -- "$@" || status=1
fuegewerk_summary posix "$top/build-posix" -LE "slow|package" -- "$@" || status=1
if $windows; then
    fuegewerk_summary windows "$top/build-wine" -L windows -- "$@" || status=1
fi
if ! $fuegewerk_ran; then
    echo "no build has a test that the arguments given to ctest choose"
    status=1
fi
exit $status
