#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# test.sh's runs and summary, on a small CTest project made here whose tests pass, fail, time out
# and skip as GoogleTest's do: the filters the user's arguments are added to, the names of the
# tests that failed or timed out, the skip reasons, the root hint, and the tests left out.
set -euo pipefail
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=scripts/test-runs.sh
. "$top/scripts/test-runs.sh"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A test that prints what GoogleTest prints when it skips, with the reason given.
skip_test() {
    local name=$1 reason=$2
    printf 'add_test(NAME %s COMMAND printf "[ RUN      ] %s\\\\nfile.cpp:9: Skipped\\\\n%s\\\\n\\\\n[  SKIPPED ] %s (0 ms)\\\\n")\n' \
        "$name" "$name" "$reason" "$name"
    printf 'set_tests_properties(%s PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")\n' "$name"
}
mkdir "$work/source"
{
    echo 'cmake_minimum_required(VERSION 3.19)'
    echo 'project(probe NONE)'
    echo 'enable_testing()'
    echo 'add_test(NAME Joins.InOrder COMMAND true)'
    echo 'add_test(NAME Joins.Broken COMMAND sh -c "echo file.cpp:3: Failure; exit 1")'
    echo 'add_test(NAME "Stops/Hang.Forever/0  # GetParam() = 0" COMMAND sleep 60)'
    echo 'set_tests_properties("Stops/Hang.Forever/0  # GetParam() = 0" PROPERTIES TIMEOUT 1)'
    skip_test Mounts.Tmpfs 'mounting a tmpfs needs root'
    skip_test Mounts.SecondTmpfs 'mounting a tmpfs needs root'
    skip_test Mounts.Image 'mounting an image needs root'
    skip_test Plain.Holes 'the POSIX build appends plainly: no lease & no holes'
    skip_test Plain.Quiet ''
    echo 'add_test(NAME Scale.Huge COMMAND true)'
    echo 'set_tests_properties(Scale.Huge PROPERTIES LABELS slow)'
    echo 'add_test(NAME package COMMAND true)'
    echo 'set_tests_properties(package PROPERTIES LABELS package)'
} >"$work/source/CMakeLists.txt"
cmake -S "$work/source" -B "$work/build" >/dev/null
build=$work/build

# Runs the tests as test.sh runs the POSIX build's, with the given user arguments, then sums them
# up (as this user, or as nobody when the first argument is "as-nobody"); compares the summary
# and its status with what is expected.
check() {
    local title=$1 expected=$2 expected_status=$3
    shift 3
    local summary status=0
    fuegewerk_ctest "$build" -LE "slow|package" -- "$@" >"$work/run.log" 2>&1 || true
    summary=$(fuegewerk_summary probe "$build" -LE "slow|package" -- "$@") || status=$?
    [ "$summary" = "$expected" ] || fail "$title: the summary is
$summary
and not
$expected"
    [ "$status" = "$expected_status" ] || fail "$title: status $status, not $expected_status"
}

root_hint=
if [ "$(id -u)" -ne 0 ]; then
    root_hint='
  to run the 3 that need root: run ./test.sh as root (su -c ./test.sh, or sudo ./test.sh)'
fi
all_skips='  2 skipped: mounting a tmpfs needs root
  1 skipped: (no reason given)
  1 skipped: mounting an image needs root
  1 skipped: the POSIX build appends plainly: no lease & no holes'
whole_run="probe: 1 passed, 2 failed, 5 skipped
  failed: Joins.Broken
  timed out after 1 s: Stops/Hang.Forever/0  # GetParam() = 0
$all_skips$root_hint"
# A skip reason appears once with its count; the skip without a reason is named as such.
check "no arguments" "$whole_run" 1
# -LE slow keeps the package test out as well: the user's exclusion is added to the build's.
check "-LE slow" "$whole_run" 1 -LE slow
grep -q 'name="package"' "$build/junit.xml" && fail "-LE slow: the package test ran"
check "-R Mounts|Plain" "probe: 0 passed, 0 failed, 5 skipped
$all_skips$root_hint
  3 more left out by the arguments given to ctest" 0 -R 'Mounts|Plain'
check "-R Nothing" "probe: none run; its 8 tests are left out by the arguments given to ctest" 0 \
    -R Nothing
grep -q 'no test of .* is chosen' "$work/run.log" || fail "-R Nothing: ctest ran: $(cat "$work/run.log")"

# The hint for a user who is not root, shown only where root would run skipped tests.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    fuegewerk_ctest "$build" -LE "slow|package" -- -R 'Plain' >/dev/null 2>&1 || true
    # ctest writes its log into the build folder, even when it only counts. The checkout may lie
    # where nobody cannot reach (a folder of mktemp -d): the user gets a copy of the script.
    cp "$top/scripts/test-runs.sh" "$work/"
    chmod -R a+rwX "$work"
    as_user() {
        # shellcheck disable=SC2016 # expanded by that shell
        (cd "$work" && setpriv --reuid=65534 --regid=65534 --clear-groups bash -c \
            '. "$1/test-runs.sh"; shift; fuegewerk_summary "$@"' bash "$work" "$@")
    }
    summary=$(as_user probe "$build" -LE "slow|package" -- -R Plain)
    expected='probe: 0 passed, 0 failed, 2 skipped
  1 skipped: (no reason given)
  1 skipped: the POSIX build appends plainly: no lease & no holes
  6 more left out by the arguments given to ctest'
    [ "$summary" = "$expected" ] || fail "a user, no root skips: the summary is
$summary"
    fuegewerk_ctest "$build" -LE "slow|package" -- -R 'Mounts' >/dev/null 2>&1 || true
    summary=$(as_user probe "$build" -LE "slow|package" -- -R Mounts)
    expected='probe: 0 passed, 0 failed, 3 skipped
  2 skipped: mounting a tmpfs needs root
  1 skipped: mounting an image needs root
  to run the 3 that need root: run ./test.sh as root (su -c ./test.sh, or sudo ./test.sh)
  5 more left out by the arguments given to ctest'
    [ "$summary" = "$expected" ] || fail "a user, root skips: the summary is
$summary"
fi

# The filters as ctest gets them: each of the user's exclusions joined with the build's own, since
# ctest leaves a test out only where every -LE matches.
fuegewerk_join_filters -LE "slow|package" -- -LE slow --label-exclude windows -LE '' -R x -j2
joined=$(printf '[%s]' "${fuegewerk_filters[@]}")
[ "$joined" = '[-LE][(slow|package)|(slow)][-LE][(slow|package)|(windows)][-R][x][-j2]' ] ||
    fail "joined filters: $joined"
fuegewerk_join_filters -L windows -- -L slow
joined=$(printf '[%s]' "${fuegewerk_filters[@]}")
[ "$joined" = '[-L][windows][-L][slow]' ] || fail "joined filters: $joined"

[ "$failures" -eq 0 ] || exit 1
echo "summary: every check passed"
