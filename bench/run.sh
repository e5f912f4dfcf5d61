#!/usr/bin/env bash
# Measures fuegeWerk against cat (alone, and followed by a flush of its output), pv and cp in the
# same run, interleaved, and prints a table: large parts into a file, tmpfs and /dev/null; parts on
# XFS and btrfs into a new file and onto an old one; a split disk image; 5000 small files; start-up.
# Usage: bench/run.sh [rounds]   (data goes to $BENCH_DIR, default /var/tmp/fuegeWerk-bench)
# As root it also makes XFS and btrfs images from sparse files there, mounts them, and removes
# them at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}

"$top/scripts/install-deps.sh" build bench
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" --target fuegeWerk -j"$(nproc)" >/dev/null
tool=$top/build/fuegeWerk
tail_probe=$top/build/progress_tail
g++ -O2 -std=c++17 -o "$tail_probe" "$top/bench/progress_tail.cpp"
# The floor of the tool's start-up: a program that loads Qt Core and does nothing.
empty_qt=$top/build/empty_qt
g++ -O2 -std=c++17 -fPIC -o "$empty_qt" "$top/bench/empty_qt.cpp" $(pkg-config --cflags --libs Qt6Core)

. "$top/bench/data.sh"
disk_type=$(findmnt -no FSTYPE -T "$data" 2>/dev/null || stat -f -c %T "$data")

results=$(mktemp)
images=()
cleanup() {
    for fs in "${images[@]}"; do
        umount "$data/$fs" 2>/dev/null || true
        losetup -j "$data/$fs.img" -O NAME -n | xargs -r losetup -d 2>/dev/null || true
        rm -rf "${data:?}/$fs" "$data/$fs.img"
    done
    rm -f "$results" "$results.rss" "$results.tail" "$results.calls" "$data/out" \
        "$data/small-out" "/dev/shm/fuegeWerk-bench-out"
}
trap cleanup EXIT

# File systems that share blocks, in images on sparse files: the same four parts, and the
# whole 2 GiB as one file for a plain clone.
if [ "$(id -u)" -eq 0 ]; then
    for fs in xfs btrfs; do
        img=$data/$fs.img
        rm -f "$img"
        truncate -s 8G "$img"
        case $fs in
        xfs) mkfs.xfs -q -f -m reflink=1 "$img" ;;
        btrfs) mkfs.btrfs -q -f "$img" >/dev/null ;;
        esac
        mkdir -p "$data/$fs"
        # Direct I/O keeps the image's data out of the page cache a second time, where it would
        # push the inputs out and make every later run read them from disk.
        loop=$(losetup -f --show --direct-io=on "$img") && mount "$loop" "$data/$fs" ||
            { echo "cannot mount $fs; its rows are left out" >&2; continue; }
        images+=("$fs")
        cp "${inputs[@]}" "$data/$fs/"
        cat "${inputs[@]}" >"$data/$fs/whole"
        sync -f "$data/$fs/whole"
    done
fi
cat "${inputs[@]}" "$data/sparse" >/dev/null # into the page cache

targets=(file null)
[ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && targets=(file tmpfs null)
for fs in "${images[@]}"; do targets+=("$fs" "$fs-append"); done
[ ${#image_parts[@]} -eq 4 ] && targets+=(image)
targets+=(small)

used_bytes() { df -B1 --output=used "$1" | tail -n 1; }

# measure CASE TOOL BYTES OUTPUT COMMAND...: one timed run, appended to the results, with the
# peak RSS, the wait after the last progress text (the tool only) and the data blocks that the
# output added (on the images, and for the split disk image). With $old set, the output starts as
# a copy of that file.
measure() {
    local case=$1 name=$2 bytes=$3 out=$4
    shift 4
    # Only a file made by an earlier run goes; /dev/null must stay what it is.
    [ -f "$out" ] && rm -f "$out"
    [ -n "${old:-}" ] && cp "$old" "$out"
    rm -f "$results.tail"
    # Twice: the first flush of an image leaves its backing file dirty on the disk below.
    sync
    sync
    local before=0 added=- start end tail=-
    [ -d "$data/$case" ] && before=$(used_bytes "$data/$case")
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$results.rss" "$@"
    end=$(date +%s%N)
    if [ -d "$data/$case" ]; then
        sync -f "$data/$case"
        added=$((($(used_bytes "$data/$case") - before) / 1048576))
    elif [ "$case" = image ]; then
        sync -f "$out"
        added=$(($(stat -c '%b * %B' "$out") / 1048576))
    fi
    [ -f "$results.tail" ] && tail=$(cat "$results.tail")
    echo "$case $name $bytes $(((end - start) / 1000)) $(tail -n 1 "$results.rss") $tail $added" >>"$results"
    [ -f "$out" ] && rm -f "$out"
    return 0
}

for ((round = 1; round <= rounds; round++)); do
    echo "round $round of $rounds" >&2
    # Rotate the order so that no tool always runs first after the others.
    order=(fuegeWerk cat cat+sync pv cp empty-qt)
    shift_by=$((round % ${#order[@]}))
    order=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
    for name in "${order[@]}"; do
        for target in "${targets[@]}"; do
            ins=("${inputs[@]}")
            old=
            into='>'
            bytes=$((4 * 512 * 1048576))
            case $target in
            file) out=$data/out ;;
            tmpfs) out=/dev/shm/fuegeWerk-bench-out ;;
            null) out=/dev/null ;;
            image)
                out=$data/out
                ins=("${image_parts[@]}")
                ;;
            small)
                out=$data/out
                ins=("${small_parts[@]}")
                bytes=$((5000 * 4096))
                ;;
            *-append)
                out=$data/${target%-append}/out
                ins=("$data/${target%-append}"/in{1,2,3,4})
                old=$data/old
                into='>>'
                ;;
            *)
                out=$data/$target/out
                ins=("$data/$target"/in{1,2,3,4})
                ;;
            esac
            # On the images cat may write a new file through the kernel; appending it cannot.
            case $target in xfs | btrfs) ;; *) into='>>' ;; esac
            cat "${ins[@]}" >/dev/null # every tool starts with its inputs in the page cache
            case $name:$target in
            fuegeWerk:*) measure "$target" fuegeWerk $bytes "$out" \
                "$tail_probe" "$results.tail" "$tool" "${ins[@]}" "$out" ;;
            cat:*) measure "$target" "cat$into" $bytes "$out" \
                sh -c 'into=$1 out=$2; shift 2; if [ "$into" = ">" ]; then exec cat "$@" >"$out"; else exec cat "$@" >>"$out"; fi' \
                sh "$into" "$out" "${ins[@]}" ;;
            cat+sync:tmpfs | cat+sync:null) ;;
            cat+sync:*) measure "$target" "cat$into+sync" $bytes "$out" \
                sh -c 'into=$1 out=$2; shift 2; if [ "$into" = ">" ]; then cat "$@" >"$out"; else cat "$@" >>"$out"; fi && exec sync "$out"' \
                sh "$into" "$out" "${ins[@]}" ;;
            pv:file | pv:tmpfs | pv:null) measure "$target" pv $bytes "$out" \
                sh -c 'out=$1; shift; exec pv -q "$@" >>"$out"' sh "$out" "${ins[@]}" ;;
            cp:xfs | cp:btrfs) measure "$target" cp-reflink $bytes "$out" \
                cp --reflink=always "$data/$target/whole" "$out" ;;
            empty-qt:xfs | empty-qt:btrfs) measure "$target" empty-qt 0 /dev/null "$empty_qt" ;;
            esac
        done
    done
    old=
    for name in "${order[@]}"; do
        case $name in
        fuegeWerk) measure large fuegeWerk $((10000 * 1048576)) /dev/null \
            "$tail_probe" "$results.tail" "$tool" "$data/sparse" /dev/null ;;
        cat) measure large cat $((10000 * 1048576)) /dev/null \
            sh -c 'exec cat "$0" >/dev/null' "$data/sparse" ;;
        esac
    done
    # Start-up: 1000 jobs on a five-byte file, each tool in turn.
    for name in fuegeWerk cat cp; do
        start=$(date +%s%N)
        for ((i = 0; i < 1000; i++)); do
            case $name in
            fuegeWerk) "$tool" "$data/tiny" "$data/small-out" 2>/dev/null ;;
            cat) cat "$data/tiny" >>"$data/small-out" ;;
            cp) cp "$data/tiny" "$data/small-out" ;;
            esac
        done
        end=$(date +%s%N)
        rm -f "$data/small-out"
        echo "startup $name 5 $(((end - start) / 1000)) 0 - -" >>"$results"
    done
done

# System calls per small input, counted once.
count_calls() {
    rm -f "$data/out"
    strace -f -c -o "$results.calls" "$@" >/dev/null 2>&1
    awk '$NF == "total" { print $4 }' "$results.calls"
}
calls_tool=$(count_calls "$tool" "${small_parts[@]}" "$data/out")
calls_empty=$(count_calls "$tool" "$data/out")
calls_cat=$(count_calls sh -c 'out=$1; shift; exec cat "$@" >>"$out"' sh "$data/out" "${small_parts[@]}")
calls_cat_empty=$(count_calls sh -c 'out=$1; shift; exec cat "$@" >>"$out"' sh "$data/out")
rm -f "$data/out"

echo
echo "fuegeWerk benchmark, $rounds rounds, $(date -u +%Y-%m-%d), $(nproc) cores, $data on $disk_type"
echo "vs X = X's time / the tool's time (above 1: faster than X); from the medians, and in"
echo "brackets from the fastest rounds. cat+sync is 'cat parts >> out && sync out'. Peak RSS is"
echo "the largest of all rounds; tail is the median wait after the last progress text; new MiB"
echo "is the median of the data blocks the output added on the image."
echo
sort -k1,1 -k2,2 -k4,4n "$results" | awk -v disk="$disk_type" '
    function median(a, n) { return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    function sorted(a, n,   i, j, x) {
        for (i = 2; i <= n; ++i) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; --j) a[j + 1] = a[j]; a[j + 1] = x }
    }
    function flush() {
        if (n == 0) return
        best[key] = t[1]; med[key] = median(t, n)
        tails[key] = "-"; if (nt > 0) { sorted(tl, nt); tails[key] = sprintf("%.3f", median(tl, nt)) }
        added[key] = "-"; if (na > 0) { sorted(ad, na); added[key] = sprintf("%d", median(ad, na)) }
        keys[++count] = key; size[key] = bytes; peak[key] = rss
        n = 0; nt = 0; na = 0
    }
    {
        k = $1 " " $2
        if (k != key) { flush(); key = k; rss = 0 }
        t[++n] = $4 / 1e6; bytes = $3; if ($5 > rss) rss = $5
        if ($6 != "-") tl[++nt] = $6
        if ($7 != "-") ad[++na] = $7
    }
    # The peer as it ran in this case: cat appends (>>) or, into a new file on XFS or btrfs,
    # writes a new file (>).
    function ratio(c, peer, k,   rest) {
        rest = substr(peer, 4)
        peer = c " cat>>" rest
        if (!(peer in med)) peer = c " cat>" rest
        if (!(peer in med)) peer = c " cat" rest
        if (!(peer in med)) return "-"
        return sprintf("%5.2f (%5.2f)", med[peer] / med[k], best[peer] / best[k])
    }
    END {
        flush()
        split("file tmpfs null xfs xfs-append btrfs btrfs-append image small large startup", order, " ")
        label["file"] = "4 x 512 MiB into a new file (" disk ")"
        label["xfs-append"] = "4 x 512 MiB onto 1 MiB on XFS"
        label["btrfs-append"] = "4 x 512 MiB onto 1 MiB on btrfs"
        label["image"] = "2 GiB disk image in 4 parts (" disk ")"
        label["small"] = "5000 x 4 KiB into a new file (" disk ")"
        label["tmpfs"] = "4 x 512 MiB into a file on tmpfs"
        label["null"] = "4 x 512 MiB into /dev/null"
        label["xfs"] = "4 x 512 MiB into a new file on XFS"
        label["btrfs"] = "4 x 512 MiB into a new file on btrfs"
        label["large"] = "sparse 10000 MiB into /dev/null"
        label["startup"] = "1000 runs on a 5-byte file"
        printf "| %-38s | %-12s | %7s | %8s | %6s | %7s | %6s | %7s | %13s | %13s |\n", "case", "tool", "best s", "median s", "GiB/s", "RSS MiB", "tail s", "new MiB", "vs cat", "vs cat+sync"
        printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------------------", "--------------", "--------:", "---------:", "-------:", "--------:", "-------:", "--------:", "--------------:", "--------------:"
        for (c = 1; c <= 11; ++c) {
            for (i = 1; i <= count; ++i) {
                split(keys[i], part, " ")
                if (part[1] != order[c]) continue
                rate = (order[c] == "startup") ? "-" : sprintf("%.2f", size[keys[i]] / 1073741824 / best[keys[i]])
                mem = (order[c] == "startup") ? "-" : sprintf("%.1f", peak[keys[i]] / 1024)
                printf "| %-38s | %-12s | %7.3f | %8.3f | %6s | %7s | %6s | %7s | %13s | %13s |\n", label[order[c]], part[2], best[keys[i]], med[keys[i]], rate, mem, tails[keys[i]], added[keys[i]], ratio(order[c], "cat", keys[i]), ratio(order[c], "cat+sync", keys[i])
            }
        }
    }'
echo
awk -v tool="$calls_tool" -v tool0="$calls_empty" -v cat="$calls_cat" -v cat0="$calls_cat_empty" 'BEGIN {
    printf "System calls per input, 5000 x 4 KiB (strace -c, less a run without inputs): fuegeWerk %.1f, cat %.1f\n", (tool - tool0) / 5000, (cat - cat0) / 5000
}'
