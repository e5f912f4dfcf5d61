#!/usr/bin/env bash
# Compares two builds of fuegeWerk, OLD and NEW, where a change could cost time, space or memory.
# Within each case the two run in turn (OLD NEW OLD NEW ...), so that the load of other programs
# on the machine falls on both alike. Per case it prints the median and the fastest time of each
# build and NEW/OLD of both (above 1: NEW is slower); every time includes the tool's final flush.
#   image   the split 2 GiB ext4 disk image (four 512 MiB parts, 300 MiB of data) into a new file
#           where the data lies: also the output's allocated bytes (stat %b * 512)
#   xfs     four 256 MiB parts onto an old 1 MiB output on an XFS image, and the same on btrfs,
#   btrfs   where blocks can be shared: also the data blocks the file system gained (df, bytes)
#   small   5000 x 4 KiB into a new file: also the system calls per input (strace -c -f, the
#           total less a run without inputs, / 5000), in all and call by call
#   file    4 x 512 MiB of random data, in the page cache, into a new file: also peak RSS
#   null    the same parts into /dev/null: also peak RSS
#   sparse  a 10000 MiB sparse file into /dev/null (50 MiB chunks): also peak RSS
# Usage: bench/compare.sh OLD_BINARY NEW_BINARY [runs]
# image and file run `runs` times per build (default 5), the faster cases three times as often.
# Data as bench/run.sh makes it ($BENCH_DIR, default /var/tmp/fuegeWerk-bench); as root, for the
# disk image and for the XFS and btrfs images, which it makes from sparse files, mounts and removes
# at the end. $COMPARE_CASES picks cases (names as above, blank-separated); $COMPARE_RAW names a
# file for every run's figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 OLD_BINARY NEW_BINARY [runs]" >&2; exit 2; }
old_tool=$(realpath "$1")
new_tool=$(realpath "$2")
runs=${3:-5}
fast_runs=$((3 * runs))
cases=${COMPARE_CASES:-image xfs btrfs small file null sparse}
[ "$(id -u)" -eq 0 ] || { echo "$0: runs as root (loop mounts, the disk image)" >&2; exit 2; }

"$top/scripts/install-deps.sh" bench
. "$top/bench/data.sh"
disk_type=$(findmnt -no FSTYPE -T "$data" 2>/dev/null || stat -f -c %T "$data")

results=$(mktemp)
images=()
cleanup() {
    for fs in "${images[@]}"; do
        umount "$data/cmp-$fs" 2>/dev/null || true
        losetup -j "$data/cmp-$fs.img" -O NAME -n | xargs -r losetup -d 2>/dev/null || true
        rm -rf "${data:?}/cmp-$fs" "$data/cmp-$fs.img"
    done
    rm -f "$results" "$results.rss" "$results.calls" "$data/cmp-out"
}
trap cleanup EXIT

wanted() { [[ " $cases " == *" $1 "* ]]; }
echo "load at start: $(uptime)"
for fs in xfs btrfs; do
    wanted $fs || continue
    img=$data/cmp-$fs.img
    rm -f "$img"
    truncate -s 4G "$img"
    case $fs in
    xfs) mkfs.xfs -q -f -m reflink=1 "$img" ;;
    btrfs) mkfs.btrfs -q -f "$img" >/dev/null ;;
    esac
    mkdir -p "$data/cmp-$fs"
    # Direct I/O keeps the image's data out of the page cache a second time.
    loop=$(losetup -f --show --direct-io=on "$img")
    images+=("$fs")
    mount "$loop" "$data/cmp-$fs"
    for i in 1 2 3 4; do head -c 256M "$data/in$i" >"$data/cmp-$fs/p$i"; done
    sync -f "$data/cmp-$fs/p4"
done

used_bytes() { df -B1 --output=used "$1" | tail -n 1; }

# measure CASE BUILD OUT EXPECTED_BYTES COMMAND...: one timed run, appended to the results with
# its peak RSS, the output's allocated bytes and the bytes the file system in $fs_dir gained. The
# output starts as a copy of $start_with where that is set. The first run of each build compares
# the output with what it must hold ($expect_cmd prints it).
measure() {
    local case=$1 build=$2 out=$3 bytes=$4
    shift 4
    [ -f "$out" ] && rm -f "$out"
    [ -n "$start_with" ] && cp "$start_with" "$out"
    # Twice: the first flush of an image leaves its backing file dirty on the disk below.
    sync
    sync
    local before=0 gained=- allocated=- start end status=0
    [ -n "$fs_dir" ] && before=$(used_bytes "$fs_dir")
    start=$(date +%s%N)
    /usr/bin/time -f '%M %U %S' -o "$results.rss" "$@" 2>/dev/null || status=$?
    end=$(date +%s%N)
    if [ "$status" -ne 0 ]; then
        echo "$case: $build exited with $status" >&2
        exit 1
    fi
    if [ -f "$out" ]; then
        [ "$(stat -c %s "$out")" = "$bytes" ] ||
            { echo "$case: $build left $(stat -c %s "$out") bytes, not $bytes" >&2; exit 1; }
        if [ "$round" -eq 1 ] && ! $expect_cmd | cmp -s - "$out"; then
            echo "$case: $build's output differs from its inputs" >&2
            exit 1
        fi
        sync -f "$out"
        allocated=$(($(stat -c '%b * %B' "$out")))
    fi
    [ -n "$fs_dir" ] && gained=$(($(used_bytes "$fs_dir") - before))
    local rss user sys
    read -r rss user sys < <(tail -n 1 "$results.rss")
    echo "$case $build $(((end - start) / 1000)) $rss $(echo "$user $sys" | awk '{ print $1 + $2 }') \
        $allocated $gained" >>"$results"
    [ -f "$out" ] && rm -f "$out"
    return 0
}

# run_case CASE ROUNDS OUT INPUTS...: both builds in turn, ROUNDS times each.
run_case() {
    local case=$1 rounds=$2 out=$3
    shift 3
    local ins=("$@") bytes=0 f
    [ -n "$start_with" ] && bytes=$(stat -c %s "$start_with")
    for f in "${ins[@]}"; do bytes=$((bytes + $(stat -c %s "$f"))); done
    expect_cmd="cat $start_with ${ins[*]}"
    echo "$case: $rounds runs per build" >&2
    for ((round = 1; round <= rounds; round++)); do
        for build in old new; do
            tool=$old_tool
            [ $build = new ] && tool=$new_tool
            # Every run starts with its inputs in the page cache; the sparse file is all holes.
            [ "$case" = sparse ] || cat "${ins[@]}" >/dev/null
            measure "$case" $build "$out" $bytes "$tool" "${ins[@]}" "$out"
        done
    done
}

out=$data/cmp-out
start_with= fs_dir=
if wanted image; then run_case image "$runs" "$out" "${image_parts[@]}"; fi
if wanted file; then run_case file "$runs" "$out" "${inputs[@]}"; fi
if wanted null; then run_case null "$fast_runs" /dev/null "${inputs[@]}"; fi
if wanted sparse; then run_case sparse "$fast_runs" /dev/null "$data/sparse"; fi
if wanted small; then run_case small "$fast_runs" "$out" "${small_parts[@]}"; fi
start_with=$data/old
for fs in "${images[@]}"; do
    fs_dir=$data/cmp-$fs
    if wanted "$fs"; then run_case "$fs" "$fast_runs" "$fs_dir/out" "$fs_dir"/p{1,2,3,4}; fi
done
start_with= fs_dir=

# System calls per small input: each build with the 5000 inputs and with none, in turn.
count_calls() {
    rm -f "$out"
    strace -f -c -o "$results.calls" "$@" >/dev/null 2>&1
    awk '$1 ~ /^[0-9.]+$/ { print $NF, $4 }' "$results.calls" # calls in column 4, errors or not
}
calls=$(mktemp)
wanted small && for build in old new; do
    tool=$old_tool
    [ $build = new ] && tool=$new_tool
    count_calls "$tool" "${small_parts[@]}" "$out" | sed "s/^/$build with /" >>"$calls"
    count_calls "$tool" "$out" | sed "s/^/$build without /" >>"$calls"
done
rm -f "$out"
[ -n "${COMPARE_RAW:-}" ] && cp "$results" "$COMPARE_RAW"

echo "load at end: $(uptime)"
echo
echo "fuegeWerk, OLD $old_tool against NEW $new_tool, $(date -u +%Y-%m-%d), $(nproc) cores,"
echo "$data on $disk_type. Times in seconds (median, fastest); NEW/OLD above 1: NEW is slower."
echo "CPU: user + system seconds, median. RSS: median (largest) of the runs, MiB. Allocated: the"
echo "output's blocks, median, bytes."
echo "Gained: the data blocks the file system gained, median, bytes."
echo
sort -k1,1 -k2,2 -k3,3n "$results" | awk '
    function median(a, n) { return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    function sorted(a, n,   i, j, x) {
        for (i = 2; i <= n; ++i) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; --j) a[j + 1] = a[j]; a[j + 1] = x }
    }
    function flush() {
        if (n == 0) return
        runs[key] = n; best[key] = t[1]; med[key] = median(t, n)
        sorted(r, n); rss[key] = sprintf("%.1f (%.1f)", median(r, n) / 1024, r[n] / 1024)
        sorted(u, n); cpu[key] = median(u, n)
        alloc[key] = "-"; if (na > 0) { sorted(al, na); alloc[key] = sprintf("%.0f", median(al, na)) }
        gain[key] = "-"; if (ng > 0) { sorted(gn, ng); gain[key] = sprintf("%.0f", median(gn, ng)) }
        n = 0; na = 0; ng = 0
    }
    {
        k = $1 " " $2
        if (k != key) { flush(); key = k }
        t[++n] = $3 / 1e6; r[n] = $4; u[n] = $5
        if ($6 != "-") al[++na] = $6
        if ($7 != "-") gn[++ng] = $7
    }
    END {
        flush()
        split("image xfs btrfs small file null sparse", order, " ")
        label["image"] = "2 GiB disk image, 4 parts, new file"
        label["xfs"] = "4 x 256 MiB onto 1 MiB, XFS"
        label["btrfs"] = "4 x 256 MiB onto 1 MiB, btrfs"
        label["small"] = "5000 x 4 KiB, new file"
        label["file"] = "4 x 512 MiB, new file"
        label["null"] = "4 x 512 MiB into /dev/null"
        label["sparse"] = "sparse 10000 MiB into /dev/null"
        printf "| %-36s | %4s | %-17s | %-17s | %-15s |\n", "case", "runs", "OLD median (best)", "NEW median (best)", "NEW/OLD"
        printf "|%s|%s|%s|%s|%s|\n", "--------------------------------------", "-----:", "------------------:", "------------------:", "----------------:"
        for (c = 1; c <= 7; ++c) {
            o = order[c] " old"; w = order[c] " new"
            if (!(o in med) || !(w in med)) continue
            printf "| %-36s | %4d | %7.3f (%7.3f) | %7.3f (%7.3f) |   %5.3f (%5.3f) |\n", label[order[c]], runs[o], med[o], best[o], med[w], best[w], med[w] / med[o], best[w] / best[o]
        }
        print ""
        printf "| %-36s | %-7s | %-7s | %-7s | %-11s | %-11s | %-12s | %-12s | %-10s | %-10s |\n", "case", "OLD CPU", "NEW CPU", "NEW/OLD", "OLD RSS", "NEW RSS", "OLD alloc.", "NEW alloc.", "OLD gained", "NEW gained"
        printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------------------------", "--------:", "--------:", "--------:", "-------------", "-------------", "-------------:", "-------------:", "-----------:", "-----------:"
        for (c = 1; c <= 7; ++c) {
            o = order[c] " old"; w = order[c] " new"
            if (!(o in med) || !(w in med)) continue
            printf "| %-36s | %7.3f | %7.3f | %7s | %-11s | %-11s | %12s | %12s | %10s | %10s |\n", label[order[c]], cpu[o], cpu[w], (cpu[o] > 0 ? sprintf("%7.3f", cpu[w] / cpu[o]) : "-"), rss[o], rss[w], alloc[o], alloc[w], gain[o], gain[w]
        }
    }'
[ -s "$calls" ] && echo && echo "System calls per input, 5000 x 4 KiB (strace -c -f, less a run without inputs):"
[ -s "$calls" ] && awk '
    { n[$1 " " $2 " " $3] = $4; names[$3] = 1 }
    END {
        printf "  %-20s %8s %8s\n", "call", "OLD", "NEW"
        for (c in names) {
            o = (n["old with " c] - n["old without " c]) / 5000
            w = (n["new with " c] - n["new without " c]) / 5000
            if (c != "total" && (o >= 0.005 || w >= 0.005 || o <= -0.005 || w <= -0.005))
                printf "  %-20s %8.2f %8.2f\n", c, o, w
        }
        printf "  %-20s %8.2f %8.2f\n", "total", (n["old with total"] - n["old without total"]) / 5000, (n["new with total"] - n["new without total"]) / 5000
    }' "$calls" | { IFS= read -r head; echo "$head"; sort -k1,1; }
rm -f "$calls"
