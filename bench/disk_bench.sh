#!/usr/bin/env bash
# Sequential write and read of one file through the disk engine (fat16
# -copyfilein / -copyfileout: DCopyFileIn and DCopyFileOut over Dfwrite and
# Dfread) on a preallocated plain disk and on a store-resident disk, beside
# cp --reflink=never of the same bytes (a copy inside the kernel) and
# mcopy/mtype on a FAT16 image of the same geometry, all in one run with
# hyperfine. Then the write and read of a file twice as large, to show
# transfers stay linear. Every timed run starts with nothing left to write
# back (sync in the untimed preparation).
#
#   bench/disk_bench.sh [size in MB, default 256] [work folder]
#
# Targets: the plain disk within 1.1x of cp both ways and at least 2x as
# fast as mtools; the store disk within 1.4x of the plain one both ways;
# 2x the bytes take at most 2.1x the time.
set -euo pipefail

size_mb=${1:-256}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${2:-$(mktemp -d /tmp/disk_bench.XXXXXX)}
build="$repo/build/bench"
runs=${RUNS:-5}
for tool in cmake hyperfine mcopy mtype python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_TESTS=OFF -DTIDEFS_BENCH=ON >/dev/null
cmake --build "$build" --target fat16_program host_write_floor -j2 >/dev/null
fat16="$build/fat16"
floor="$build/bench/host_write_floor"

mkdir -p "$work" && cd "$work"
disk_mb=$((size_mb * 3 + 64))  # room for the 2x file and the bench file
[ "$disk_mb" -gt 2047 ] && disk_mb=2047
head -c "$((size_mb * 1048576))" /dev/urandom >input.bin
head -c "$((size_mb * 2 * 1048576))" /dev/urandom >input2.bin
rm -rf plain.dff DOVA_BENCH
"$fat16" -creatdisk plain.dff "$disk_mb" >/dev/null
"$fat16" -creatdisk DOVA_BENCH "$disk_mb" >/dev/null
# The same FAT16 volume for mtools: our disk file from offset 512 on.
tail -c +513 plain.dff >mtools.img
"$fat16" @plain.dff -copyfilein input2.bin BIG2.BIN >/dev/null
mkdir -p floor && "$floor" prepare floor "$size_mb"
sync

hyperfine --style basic --export-json times.json --warmup 1 --runs "$runs" \
  -n cp_write --prepare "rm -f cp.bin; sync" "cp --reflink=never input.bin cp.bin" \
  -n cat_read --prepare sync "cat input.bin >/dev/null" \
  -n cat_copy --prepare "rm -f cat.bin; sync" "cat input.bin >cat.bin" \
  -n plain_write --prepare sync "'$fat16' @plain.dff -copyfilein input.bin BENCH.BIN" \
  -n plain_read --prepare "rm -f out.bin; sync" "'$fat16' @plain.dff -copyfileout BENCH.BIN out.bin" \
  -n store_write --prepare sync "'$fat16' @DOVA_BENCH -copyfilein input.bin BENCH.BIN" \
  -n store_read --prepare "rm -f out.bin; sync" "'$fat16' @DOVA_BENCH -copyfileout BENCH.BIN out.bin" \
  -n mcopy_write --prepare sync "mcopy -o -i mtools.img input.bin ::BENCH.BIN" \
  -n mtype_read --prepare sync "mtype -i mtools.img ::BENCH.BIN >out.bin" \
  -n plain_floor --prepare sync "'$floor' plain floor $size_mb" \
  -n store_floor --prepare sync "'$floor' store floor $size_mb" \
  -n plain_read_2x --prepare "rm -f out.bin; sync" "'$fat16' @plain.dff -copyfileout BIG2.BIN out.bin" \
  -n plain_write_2x --prepare sync "'$fat16' @plain.dff -copyfilein input2.bin BIG2.BIN" >/dev/null

"$fat16" @DOVA_BENCH -copyfileout BENCH.BIN check.bin >/dev/null
cmp input.bin check.bin || { echo "store disk round trip differs" >&2; exit 1; }

python3 - times.json "$size_mb" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
mb = float(sys.argv[2])
# Medians: on a shared machine one stalled run would move a mean by far more
# than the code does.
t = lambda n: r[n]["median"]
print(f"{'':15}{'median s':>9}{'± s':>8}{'MB/s':>9}")
for n in ("cp_write", "cat_read", "cat_copy", "plain_write", "plain_read", "store_write", "store_read", "mcopy_write", "mtype_read"):
    print(f"{n:15}{t(n):9.3f}{r[n]['stddev'] or 0:8.3f}{mb / t(n):9.1f}")
print()
print(f"plain_write / cp_write      {t('plain_write') / t('cp_write'):6.2f}x  (goal <= 1.1)")
# The disk file's writes and the commit's syncs alone, plus reading the
# source: the lowest a copy in can go here (cp copies inside the kernel
# and syncs nothing).
print(f"  host floor of that row      {(t('plain_floor') + t('cat_read')) / t('cp_write'):6.2f}x  (disk file's writes and syncs {t('plain_floor'):.3f} s, reading the source {t('cat_read'):.3f} s)")
print(f"plain_read  / cp_write      {t('plain_read') / t('cp_write'):6.2f}x  (goal <= 1.1)")
# A copy out moves the bytes through memory, as cat does.
print(f"  host floor of that row      {t('cat_copy') / t('cp_write'):6.2f}x  (cat of the same bytes to a new file {t('cat_copy'):.3f} s)")
print(f"mcopy_write / plain_write   {t('mcopy_write') / t('plain_write'):6.2f}x  (goal >= 2)")
print(f"mtype_read  / plain_read    {t('mtype_read') / t('plain_read'):6.2f}x  (goal >= 2)")
print(f"store_write / plain_write   {t('store_write') / t('plain_write'):6.2f}x  (goal <= 1.4)")
# What the host alone charges for the copy in's writes and syncs (no
# encoding), plus reading the source: the lowest the row above can go here.
floor = (t('store_floor') + t('cat_read')) / (t('plain_floor') + t('cat_read'))
print(f"  host floor of that row      {floor:6.2f}x  (store files' writes and syncs {t('store_floor'):.3f} s, disk file's {t('plain_floor'):.3f} s)")
print(f"store_read  / plain_read    {t('store_read') / t('plain_read'):6.2f}x  (goal <= 1.4)")
print(f"write of 2x the bytes       {t('plain_write_2x') / t('plain_write'):6.2f}x  (goal <= 2.1)")
print(f"read of 2x the bytes        {t('plain_read_2x') / t('plain_read'):6.2f}x  (goal <= 2.1)")
PY
echo "work folder: $work (remove when done)"
