#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: against the release build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and the POSIX build (the behaviour
# cases, as macOS and the BSDs run the tool). Then it builds the tool for Windows and runs the
# tests labelled windows under wine (FUEGEWERK_NO_WINDOWS=1 leaves that part out). Arguments go
# to ctest: `./test.sh -LE slow` leaves out the slow tests. Ends with the counts of each build.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)

# Prints "NAME: N passed, N failed, N skipped" for the build in FOLDER, from the JUnit report
# ctest wrote there, then each reason the tests gave for skipping with how many gave it. Fails
# when a test failed or there is no report. Further arguments to ctest pick the tests that
# belong to this run.
summarize() {
    local folder=$1 name=$2 known
    shift 2
    if [ ! -s "$folder/junit.xml" ]; then
        echo "$name: no results: ctest wrote no $folder/junit.xml"
        return 1
    fi
    known=$(ctest --test-dir "$folder" -N "$@" | sed -n 's/^Total Tests: //p')
    awk -v name="$name" -v known="${known:-0}" -v uid="$(id -u)" '
        function unescape(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        function finish() {
            if (state == "skip")
                reasons[reason == "" ? "(no reason given)" : reason]++
            state = ""
        }
        /^[ \t]*<testcase / {
            finish()
            match($0, /status="[a-z]*"/)
            status = substr($0, RSTART + 8, RLENGTH - 9)
            reason = ""
            if (status == "run") { passed++ }
            else if (status == "disabled") { skipped++; reason = "disabled in CMake"; state = "skip" }
            else if (status == "notrun") { state = "notrun" }
            else { failed++ }
            next
        }
        # A test that skipped, and not one that could not start, which ctest counts as failed.
        state == "notrun" && /<skipped message="/ {
            if ($0 ~ /message="SKIP_/) { skipped++; state = "skip" }
            else { failed++; state = "" }
            next
        }
        # GoogleTest prints "file:line: Skipped", then the first line of the reason.
        state == "skip" && reason == "" && after { reason = unescape($0) }
        { after = state == "skip" && /: Skipped$/ }
        /<\/testcase>/ { finish() }
        END {
            finish()
            printf "%s: %d passed, %d failed, %d skipped\n", name, passed, failed, skipped
            for (r in reasons)
                printf "  %d skipped: %s\n", reasons[r], r | "sort -k1,1nr -k3"
            close("sort -k1,1nr -k3")
            if (skipped > 0 && uid != 0)
                print "  to run them: run ./test.sh as root (su -c ./test.sh, or sudo ./test.sh)"
            if (known > passed + failed + skipped)
                printf "  %d more left out by the arguments given to ctest\n", known - passed - failed - skipped
            exit (failed > 0)
        }' "$folder/junit.xml"
}

"$top/scripts/install-deps.sh" build test package # the suite builds the package too
# Builds FOLDER with the given CMake options and runs its tests with the given ctest arguments.
run_build() {
    local folder=$1 options=$2
    shift 2
    echo "== tests against $folder"
    # The Windows tests have a build folder of their own.
    # shellcheck disable=SC2086 # the options are words
    cmake -S "$top" -B "$top/$folder" -DBUILD_TESTING=ON -DFUEGEWERK_WINDOWS_EXE= $options
    cmake --build "$top/$folder" -j"$(nproc)"
    rm -f "$top/$folder/junit.xml"
    # ctest's "100% tests passed" counts skipped tests as passed; the summary below does not.
    ctest --test-dir "$top/$folder" --output-on-failure --no-tests=error -j"$(nproc)" \
        --output-junit "$top/$folder/junit.xml" "$@" |
        grep --line-buffered -v '^[0-9]*% tests passed, '
}

status=0
run_build build "-DFUEGEWERK_SANITIZE=OFF -DFUEGEWERK_PLATFORM=linux" "$@" || status=1
run_build build-sanitize "-DFUEGEWERK_SANITIZE=ON -DFUEGEWERK_PLATFORM=linux" "$@" || status=1
# What macOS and the BSDs get, built and tested here: plain appends, the behaviour cases. The
# slow cases are Linux's fast paths at scale, or repeat what the release build runs.
run_build build-posix "-DFUEGEWERK_SANITIZE=OFF -DFUEGEWERK_PLATFORM=posix" -LE "slow|package" "$@" ||
    status=1

# The Windows build under wine. build-wine holds the Linux program that runs those tests, and
# only that; the shared wine server runs for them alone and is stopped afterwards.
windows=true
[ "${FUEGEWERK_NO_WINDOWS:-}" != 1 ] || windows=false
if $windows; then
    echo "== tests of the Windows build under wine"
    rm -f "$top/build-wine/junit.xml"
    . "$top/scripts/windows-env.sh"
    if exe=$("$top/scripts/build-windows.sh" | tail -n 1) && [ -f "$exe" ]; then
        cmake -S "$top" -B "$top/build-wine" -DBUILD_TESTING=ON -DFUEGEWERK_SANITIZE=OFF \
            -DFUEGEWERK_PLATFORM=linux -DFUEGEWERK_WINDOWS_EXE="$exe"
        cmake --build "$top/build-wine" -j"$(nproc)" --target fuegeWerk_windows_tests
        trap fuegewerk_wine_stop EXIT
        fuegewerk_wine_start
        ctest --test-dir "$top/build-wine" -L windows --output-on-failure --no-tests=error \
            -j"$(nproc)" --output-junit "$top/build-wine/junit.xml" "$@" |
            grep --line-buffered -v '^[0-9]*% tests passed, ' || status=1
        fuegewerk_wine_stop
        trap - EXIT
    else
        echo "the Windows build failed; its tests did not run"
        status=1
    fi
fi

echo "== summary"
summarize "$top/build" release || status=1
summarize "$top/build-sanitize" sanitize || status=1
summarize "$top/build-posix" posix || status=1
if $windows; then
    summarize "$top/build-wine" windows -L windows || status=1
fi
exit $status
