#!/usr/bin/env bash
# Measures fuegeWerk against cat, pv and cp in the same run, interleaved, and prints a table.
# Usage: bench/run.sh [rounds]   (data goes to $BENCH_DIR, default /var/tmp/fuegeWerk-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
data=${BENCH_DIR:-/var/tmp/fuegeWerk-bench}

"$top/scripts/install-deps.sh" build bench
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" --target fuegeWerk -j"$(nproc)" >/dev/null
tool=$top/build/fuegeWerk

mkdir -p "$data"
for i in 1 2 3 4; do
    [ "$(stat -c %s "$data/in$i" 2>/dev/null || echo 0)" = 536870912 ] ||
        head -c 512M /dev/urandom >"$data/in$i"
done
inputs=("$data/in1" "$data/in2" "$data/in3" "$data/in4")
[ -f "$data/sparse" ] || truncate -s 10000M "$data/sparse"
printf 'tiny\n' >"$data/tiny"
cat "${inputs[@]}" "$data/sparse" >/dev/null # into the page cache

# A file on tmpfs shows the cost of writing a file without the disk's write-back, which makes
# the same copy take anything from 0.4 s to 5 s here.
shm=/dev/shm
targets=(file null)
[ "$(stat -f -c %T "$shm" 2>/dev/null)" = tmpfs ] && targets=(file tmpfs null)

results=$(mktemp)
trap 'rm -f "$results" "$results.rss" "$data/out" "$shm/fuegeWerk-bench-out"' EXIT

# measure CASE TOOL BYTES COMMAND...: one timed run, appended to the results.
measure() {
    local case=$1 name=$2 bytes=$3
    shift 3
    rm -f "$data/out" "$shm/fuegeWerk-bench-out"
    sync
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$results.rss" "$@"
    end=$(date +%s%N)
    echo "$case $name $bytes $(((end - start) / 1000)) $(tail -n 1 "$results.rss")" >>"$results"
}

for ((round = 1; round <= rounds; round++)); do
    echo "round $round of $rounds" >&2
    # Rotate the order so that no tool always runs first after the others.
    order=(fuegeWerk cat pv)
    shift_by=$((round % 3))
    order=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
    for name in "${order[@]}"; do
        for target in "${targets[@]}"; do
            case $target in
            file) out=$data/out ;;
            tmpfs) out=$shm/fuegeWerk-bench-out ;;
            null) out=/dev/null ;;
            esac
            case $name in
            fuegeWerk) measure "$target" fuegeWerk $((4 * 512 * 1048576)) \
                sh -c 'exec "$0" "$@" 2>/dev/null' "$tool" "${inputs[@]}" "$out" ;;
            cat) measure "$target" cat $((4 * 512 * 1048576)) \
                sh -c 'out=$1; shift; exec cat "$@" >>"$out"' sh "$out" "${inputs[@]}" ;;
            pv) measure "$target" pv $((4 * 512 * 1048576)) \
                sh -c 'out=$1; shift; exec pv -q "$@" >>"$out"' sh "$out" "${inputs[@]}" ;;
            esac
        done
    done
    for name in "${order[@]}"; do
        case $name in
        fuegeWerk) measure large fuegeWerk $((10000 * 1048576)) \
            sh -c 'exec "$0" "$@" 2>/dev/null' "$tool" "$data/sparse" /dev/null ;;
        cat) measure large cat $((10000 * 1048576)) \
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
        echo "startup $name 5 $(((end - start) / 1000)) 0" >>"$results"
    done
done

echo
echo "fuegeWerk benchmark, $rounds rounds, $(date -u +%Y-%m-%d), $(nproc) cores"
echo "ratio = cat's time / the tool's time (above 1: faster than cat); from the medians,"
echo "and in brackets from the fastest rounds. Peak RSS is the largest of all rounds."
echo
sort -k1,1 -k2,2 -k4,4n "$results" | awk '
    function flush() {
        if (n == 0) return
        best[key] = t[1]; median[key] = (n % 2) ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2
        keys[++count] = key; size[key] = bytes; peak[key] = rss
        n = 0
    }
    {
        k = $1 " " $2
        if (k != key) { flush(); key = k; rss = 0 }
        t[++n] = $4 / 1e6; bytes = $3; if ($5 > rss) rss = $5
    }
    END {
        flush()
        split("file tmpfs null large startup", order, " ")
        label["file"] = "4 x 512 MiB into a new file"
        label["tmpfs"] = "4 x 512 MiB into a file on tmpfs"
        label["null"] = "4 x 512 MiB into /dev/null"
        label["large"] = "sparse 10000 MiB into /dev/null"
        label["startup"] = "1000 runs on a 5-byte file"
        printf "| %-32s | %-9s | %8s | %8s | %8s | %8s | %13s |\n", "case", "tool", "best s", "median s", "GiB/s", "RSS MiB", "ratio to cat"
        printf "|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------------", "-----------", "---------:", "---------:", "---------:", "---------:", "--------------:"
        for (c = 1; c <= 5; ++c) {
            for (i = 1; i <= count; ++i) {
                split(keys[i], part, " ")
                if (part[1] != order[c]) continue
                cat = order[c] " cat"
                rate = (order[c] == "startup") ? "-" : sprintf("%.2f", size[keys[i]] / 1073741824 / best[keys[i]])
                mem = (order[c] == "startup") ? "-" : sprintf("%.1f", peak[keys[i]] / 1024)
                printf "| %-32s | %-9s | %8.3f | %8.3f | %8s | %8s | %5.2f (%5.2f) |\n", label[order[c]], part[2], best[keys[i]], median[keys[i]], rate, mem, median[cat] / median[keys[i]], best[cat] / best[keys[i]]
            }
        }
    }'
