#!/usr/bin/env bash
# Fragmented inputs, where each hole costs the tool its own calls: 64 MiB of 4 KiB of random data
# and 4 KiB of zeros in turn, the zeros written (8192 zero blocks) or never written (8192 holes of
# the input's own), each joined into a new file on an ext4 image, against
# 'cat in >> out && sync out', in alternating rounds. Per fixture and program: the median and the
# fastest seconds, the median over cat+sync's (above 1: slower), the system calls per hole (all
# that strace -f -c counts in a run of their own, / 8192) and the allocation (stat %b * 512) of
# the input and of the output. Then the split disk image of bench/data.sh joined by the tool: the
# allocation of its parts and of the output.
# Usage: bench/fragmented.sh [rounds] [OLD_BINARY]   (default 5 rounds)
# FRAGMENT_TURN=16384 makes the turns 16 KiB (2048 holes): runs long enough to stay holes.
# NEW is this tree's Release build; OLD_BINARY, another build, runs beside it. Runs as root (a
# loop-mounted image); data goes to $BENCH_DIR (default /var/tmp/fuegeWerk-bench).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
turn=${FRAGMENT_TURN:-4096}
holes=$((64 * 1024 * 1024 / (2 * turn)))
old_tool=
[ $# -ge 2 ] && old_tool=$(realpath "$2")
[ "$(id -u)" -eq 0 ] || { echo "$0: runs as root (a loop-mounted ext4 image)" >&2; exit 2; }

"$top/scripts/install-deps.sh" build bench
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" --target fuegeWerk -j"$(nproc)" >/dev/null
new_tool=$top/build/fuegeWerk

# shellcheck source=bench/data.sh
. "$top/bench/data.sh"
fs=$data/frag
results=$(mktemp)
cleanup() {
    umount "$fs" 2>/dev/null || true
    losetup -j "$fs.img" -O NAME -n | xargs -r losetup -d 2>/dev/null || true
    rm -rf "$fs" "$fs.img" "$results" "$results.calls" "$results.err" "$data/frag-image-out"
}
trap cleanup EXIT

echo "load at start: $(uptime)"
# 4 KiB blocks, where mkfs would give a small image 1 KiB ones; its tables written now, not
# behind the runs' backs. Direct I/O keeps the image's data out of the page cache a second time.
rm -f "$fs.img"
truncate -s 512M "$fs.img"
mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$fs.img"
mkdir -p "$fs"
mount "$(losetup -f --show --direct-io=on "$fs.img")" "$fs"
# The same random blocks in both: written writes the zeros too; holes writes only the data, at
# its offsets, and then sets the size.
perl -e 'open(my $r, "<:raw", "/dev/urandom") or die; open(my $w, ">:raw", $ARGV[0]) or die;
    open(my $h, ">:raw", $ARGV[1]) or die;
    my ($turn, $holes) = @ARGV[2, 3];
    for my $i (0 .. $holes - 1) {
        read($r, my $data, $turn) == $turn or die;
        print $w $data, "\0" x $turn or die;
        (sysseek($h, $i * 2 * $turn, 0) and syswrite($h, $data) == $turn) or die;
    }
    (close($w) and truncate($h, 2 * $turn * $holes) and close($h)) or die' \
    "$fs/written" "$fs/holes" "$turn" "$holes"
sync -f "$fs/holes"
cat "$fs/written" "$fs/holes" >/dev/null # read once: every run finds them in the page cache

allocated() { echo $(($(stat -c '%b * %B' "$1"))); }
tool_of() { case $1 in NEW) echo "$new_tool" ;; OLD) echo "$old_tool" ;; esac; }
# join_once FIXTURE PROGRAM [PREFIX...]: one join into a new $fs/out.
join_once() {
    local in=$fs/$1 program=$2
    shift 2
    rm -f "$fs/out"
    # shellcheck disable=SC2016 # expanded by that shell
    case $program in
    cat+sync) "$@" sh -c 'cat "$1" >>"$2" && exec sync "$2"' sh "$in" "$fs/out" ;;
    *) "$@" "$(tool_of "$program")" "$in" "$fs/out" ;;
    esac
}

programs=(NEW cat+sync)
[ -n "$old_tool" ] && programs=(OLD NEW cat+sync)
for ((round = 1; round <= rounds; round++)); do
    echo "round $round of $rounds" >&2
    # Rotated, so that no program always runs first.
    order=("${programs[@]:round % ${#programs[@]}}" "${programs[@]:0:round % ${#programs[@]}}")
    for fixture in written holes; do
        for program in "${order[@]}"; do
            # Twice: the first flush of the image leaves its backing file dirty on the disk below.
            sync
            sync
            start=$(date +%s%N)
            join_once "$fixture" "$program" >/dev/null 2>"$results.err" ||
                { echo "$program on $fixture failed: $(cat "$results.err")" >&2; exit 1; }
            end=$(date +%s%N)
            cmp -s "$fs/$fixture" "$fs/out" ||
                { echo "$program on $fixture: the output differs from the input" >&2; exit 1; }
            echo "time $fixture $program $(((end - start) / 1000)) $(allocated "$fs/out")" >>"$results"
        done
    done
done
for fixture in written holes; do
    echo "input $fixture $(allocated "$fs/$fixture")" >>"$results"
    for program in "${programs[@]}"; do
        join_once "$fixture" "$program" strace -f -c -o "$results.calls" >/dev/null 2>&1
        echo "calls $fixture $program $(awk '$NF == "total" { print $4 }' "$results.calls")" >>"$results"
    done
done
rm -f "$fs/out"

echo "load at end: $(uptime)"
echo
echo "fuegeWerk on fragmented inputs into a new file on ext4, $rounds rounds, $(date -u +%Y-%m-%d),"
echo "$(nproc) cores, kernel $(uname -r). NEW: $new_tool${old_tool:+; OLD: $old_tool}."
echo "Seconds: median (fastest). /cat+sync: the medians' ratio (above 1: slower than cat+sync)."
echo "Calls per hole: all calls in one run (strace -f -c) / $holes. Bytes allocated: stat %b * 512."
echo
awk -v programs="${programs[*]}" -v holes="$holes" -v turn="$((turn / 1024))" '
    function median(a, n,   i, j, x) {
        for (i = 2; i <= n; ++i) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; --j) a[j + 1] = a[j]; a[j + 1] = x }
        return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $1 == "time" { k = $2 " " $3; n[k]++; t[k, n[k]] = $4 / 1e6; a[k, n[k]] = $5 }
    $1 == "input" { input[$2] = $3 }
    $1 == "calls" { calls[$2 " " $3] = $4 }
    END {
        label["written"] = "64 MiB, " holes " x " turn " KiB zeros written"; label["holes"] = "64 MiB, " holes " x " turn " KiB holes"
        np = split(programs, program, " ")
        for (k in n) {
            for (r = 1; r <= n[k]; ++r) { x[r] = t[k, r]; y[r] = a[k, r] }
            med[k] = median(x, n[k]); best[k] = x[1]; alloc[k] = median(y, n[k])
        }
        printf "| %-32s | %-8s | %-17s | %9s | %10s | %11s | %12s |\n", "fixture", "program", "seconds", "/cat+sync", "calls/hole", "input bytes", "output bytes"
        printf "|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------------", "----------", "------------------:", "----------:", "-----------:", "------------:", "-------------:"
        split("written holes", fixture, " ")
        for (f = 1; f <= 2; ++f) for (p = 1; p <= np; ++p) {
            k = fixture[f] " " program[p]; peer = fixture[f] " cat+sync"
            printf "| %-32s | %-8s | %7.3f (%7.3f) | %9.2f | %10.2f | %11d | %12d |\n", label[fixture[f]], program[p], med[k], best[k], med[k] / med[peer], calls[k] / holes, input[fixture[f]], alloc[k]
        }
    }' "$results"

# The split disk image, mostly zeros: what its parts take, and what the tool makes of them.
[ ${#image_parts[@]} -eq 4 ] || exit 0
parts=0
for part in "${image_parts[@]}"; do parts=$((parts + $(allocated "$part"))); done
echo
echo "Split disk image, 4 x 512 MiB in $data: the parts allocate $parts bytes;"
for program in "${programs[@]}"; do
    [ "$program" = cat+sync ] && continue
    rm -f "$data/frag-image-out"
    "$(tool_of "$program")" "${image_parts[@]}" "$data/frag-image-out" >/dev/null 2>"$results.err" ||
        { echo "$program on the disk image failed: $(cat "$results.err")" >&2; exit 1; }
    echo "  joined by $program into a new file: $(allocated "$data/frag-image-out") bytes"
done
