# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced (bash) by test.sh: runs one build's tests with ctest, the user's ctest arguments added
# to the build's own filters, and sums up the run.
#   fuegewerk_ctest FOLDER [OWN FILTERS...] -- [USER ARGUMENTS...]
#   fuegewerk_summary NAME FOLDER [OWN FILTERS...] -- [USER ARGUMENTS...]
# The own filters are -L REGEX and -LE REGEX. ctest runs a test only if it matches every -L, and
# leaves it out only if it matches every -LE: a user's -LE slow after the build's own
# -LE "slow|package" would let the package case in. So the build's exclusion is joined to each
# of the user's; -R and -E are the user's alone (ctest keeps the last of each).

# Whether any build's tests ran: the user's arguments may choose none anywhere.
# shellcheck disable=SC2034 # read by test.sh
fuegewerk_ran=false

# Sets fuegewerk_filters to the own filters with the user's arguments added.
fuegewerk_filters=()
fuegewerk_join_filters() {
    local own_exclude='' user_excludes=0
    fuegewerk_filters=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        case $1 in
        -LE | --label-exclude) own_exclude=$2 ;;
        *) fuegewerk_filters+=("$1" "$2") ;;
        esac
        shift 2
    done
    [ $# -eq 0 ] || shift
    while [ $# -gt 0 ]; do
        case $1 in
        -LE | --label-exclude)
            if [ $# -ge 2 ]; then
                # ctest takes an empty regex as no exclusion at all.
                if [ -n "$2" ]; then
                    user_excludes=$((user_excludes + 1))
                    if [ -n "$own_exclude" ]; then
                        fuegewerk_filters+=(-LE "($own_exclude)|($2)")
                    else
                        fuegewerk_filters+=(-LE "$2")
                    fi
                fi
                shift 2
                continue
            fi
            ;;
        esac
        fuegewerk_filters+=("$1")
        shift
    done
    if [ "$user_excludes" -eq 0 ] && [ -n "$own_exclude" ]; then
        fuegewerk_filters+=(-LE "$own_exclude")
    fi
}

# The number of tests in FOLDER that the given ctest arguments choose.
fuegewerk_count() {
    local folder=$1
    shift
    ctest --test-dir "$folder" -N "$@" | sed -n 's/^Total Tests: //p'
}

# Runs the tests of FOLDER: the JUnit report goes to FOLDER/junit.xml, what ctest prints also to
# FOLDER/ctest.log (the JUnit report does not tell a timeout from a failure). Runs nothing, and
# succeeds, when the user's arguments leave out every test of this build.
fuegewerk_ctest() {
    local - folder=$1 status=0
    shift
    set -o pipefail
    rm -f "$folder/junit.xml" "$folder/ctest.log"
    fuegewerk_join_filters "$@"
    if fuegewerk_user_arguments "$@" && [ "$(fuegewerk_count "$folder" "${fuegewerk_filters[@]}")" = 0 ]; then
        echo "(no test of $folder is chosen by the arguments given to ctest)"
        return 0
    fi
    # shellcheck disable=SC2034 # read by test.sh
    fuegewerk_ran=true
    # ctest's "100% tests passed" counts skipped tests as passed; the summary does not.
    ctest --test-dir "$folder" --output-on-failure --no-tests=error -j"$(nproc)" \
        --output-junit "$folder/junit.xml" "${fuegewerk_filters[@]}" |
        tee "$folder/ctest.log" | grep --line-buffered -v '^[0-9]*% tests passed, ' || status=1
    return $status
}

# True when arguments follow the --.
fuegewerk_user_arguments() {
    while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
    [ $# -gt 1 ]
}

# Prints "NAME: N passed, N failed, N skipped" for the build in FOLDER, then the name of each test
# that failed or timed out, each reason the tests gave for skipping with how many gave it, where
# root would run them, and how many tests the user's arguments left out. Fails when a test failed
# or there is no report.
fuegewerk_summary() {
    local name=$1 folder=$2 own chosen
    shift 2
    local own_filters=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        own_filters+=("$1")
        shift
    done
    own=$(fuegewerk_count "$folder" "${own_filters[@]}")
    fuegewerk_join_filters "${own_filters[@]}" "$@"
    chosen=$(fuegewerk_count "$folder" "${fuegewerk_filters[@]}")
    if [ "${chosen:-0}" = 0 ] && [ "${own:-0}" -gt 0 ] && fuegewerk_user_arguments "$@"; then
        echo "$name: none run; its ${own:-0} tests are left out by the arguments given to ctest"
        return 0
    fi
    if [ ! -s "$folder/junit.xml" ]; then
        echo "$name: no results: ctest wrote no $folder/junit.xml"
        return 1
    fi
    local log=$folder/ctest.log
    [ -f "$log" ] || log=/dev/null
    awk -v name="$name" -v left_out=$((${own:-0} - ${chosen:-0})) -v uid="$(id -u)" '
        function unescape(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        function attribute(line, key) {
            if (!match(line, " " key "=\"[^\"]*\""))
                return ""
            return unescape(substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4))
        }
        function finish() {
            if (state == "skip")
                reasons[reason == "" ? "(no reason given)" : reason]++
            state = ""
        }
        # What ctest printed: "3/7 Test #3: NAME ......***Timeout   120.01 sec"; a NAME may hold
        # spaces ("Runs/Case.Test/Name  # GetParam() = Name").
        FILENAME ~ /ctest\.log$/ {
            if (/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: .*\*\*\*Timeout/) {
                sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "")
                sub(/ +\.*\*\*\*Timeout.*$/, "")
                timed_out[$0] = 1
            }
            next
        }
        /^[ \t]*<testcase / {
            finish()
            status = attribute($0, "status")
            test = attribute($0, "name")
            reason = ""
            if (status == "run") { passed++ }
            else if (status == "disabled") { skipped++; reason = "disabled in CMake"; state = "skip" }
            else if (status == "notrun") { state = "notrun" }
            else { fail(test, attribute($0, "time")) }
            next
        }
        function fail(test, time) {
            failed++
            if (test in timed_out)
                failures = failures sprintf("  timed out after %.0f s: %s\n", time, test)
            else
                failures = failures "  failed: " test "\n"
        }
        # A test that skipped, and not one that could not start, which ctest counts as failed.
        state == "notrun" && /<skipped message="/ {
            if ($0 ~ /message="SKIP_/) { skipped++; state = "skip" }
            else { fail(test, 0); state = "" }
            next
        }
        # GoogleTest prints "file:line: Skipped", then the first line of the reason.
        state == "skip" && reason == "" && after { reason = unescape($0) }
        { after = state == "skip" && /: Skipped$/ }
        /<\/testcase>/ { finish() }
        END {
            finish()
            printf "%s: %d passed, %d failed, %d skipped\n", name, passed, failed, skipped
            printf "%s", failures
            for (r in reasons) {
                printf "  %d skipped: %s\n", reasons[r], r | "sort -k1,1nr -k3"
                if (r ~ /needs? root/)
                    need_root += reasons[r]
            }
            close("sort -k1,1nr -k3")
            if (need_root > 0 && uid != 0)
                printf "  to run the %d that need root: run ./test.sh as root (su -c ./test.sh, or sudo ./test.sh)\n", need_root
            if (left_out > 0)
                printf "  %d more left out by the arguments given to ctest\n", left_out
            exit (failed > 0)
        }' "$log" "$folder/junit.xml"
}
