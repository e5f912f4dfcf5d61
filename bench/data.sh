# Sourced by the benchmark scripts: makes the data they share in $data ($BENCH_DIR, default
# /var/tmp/fuegeWerk-bench) unless it is there already, and sets inputs, image_parts and
# small_parts. Four 512 MiB parts of random data, a 10000 MiB sparse file, a 5-byte and a 1 MiB
# file, a split disk image (as root), and 5000 files of 4 KiB.
data=${BENCH_DIR:-/var/tmp/fuegeWerk-bench}
mkdir -p "$data"
for i in 1 2 3 4; do
    [ "$(stat -c %s "$data/in$i" 2>/dev/null || echo 0)" = 536870912 ] ||
        head -c 512M /dev/urandom >"$data/in$i"
done
inputs=("$data/in1" "$data/in2" "$data/in3" "$data/in4")
[ -f "$data/sparse" ] || truncate -s 10000M "$data/sparse"
printf 'tiny\n' >"$data/tiny"
[ "$(stat -c %s "$data/old" 2>/dev/null || echo 0)" = 1048576 ] ||
    head -c 1M /dev/urandom >"$data/old"
# A disk image split for transport: 2 GiB of ext4 holding 300 MiB of random data and text files,
# mostly zeros, in four parts that are not sparse.
if [ "$(id -u)" -eq 0 ] && [ ! -f "$data/image.part4" ]; then
    rm -f "$data/image.img"
    truncate -s 2G "$data/image.img"
    mkfs.ext4 -q -F "$data/image.img"
    mkdir -p "$data/image.mnt"
    mount -o loop "$data/image.img" "$data/image.mnt"
    head -c 300M /dev/urandom >"$data/image.mnt/random"
    cp -r /usr/share/doc "$data/image.mnt/doc1"
    cp -r /usr/share/man "$data/image.mnt/man" 2>/dev/null || true
    umount "$data/image.mnt"
    rmdir "$data/image.mnt"
    for i in 1 2 3 4; do
        dd if="$data/image.img" of="$data/image.part$i" bs=1M skip=$(((i - 1) * 512)) count=512 \
            status=none
    done
    rm -f "$data/image.img"
fi
image_parts=()
[ -f "$data/image.part4" ] && image_parts=("$data"/image.part{1,2,3,4})
# Many small inputs: the cost of each input.
mkdir -p "$data/small"
[ -f "$data/small/p4999" ] || for ((i = 0; i < 5000; i++)); do
    head -c 4096 /dev/urandom >"$data/small/p$i"
done
small_parts=("$data"/small/p*)
