#!/usr/bin/env bash
# Copying one file into and out of a mounted disk (tidefs mount: cp through
# FUSE) against the engine's own whole-file copies on the same disk
# (fat16 -copyfilein / -copyfileout), in one run with hyperfine, on a
# preallocated plain disk and on a store-resident disk. A copy in is timed
# with its commit on both sides: cp then `sync FILE` (fsync, which commits
# the disk) against -copyfilein (which closes, and so commits, the disk).
#
#   bench/mount_bench.sh [size in MB, default 256] [work folder]
#   (RUNS=n runs each, BUILD=dir uses an existing build of the programs)
#
# Target: the mount within 2x of the engine's copies.
set -euo pipefail

size_mb=${1:-256}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${2:-$(mktemp -d /tmp/mount_bench.XXXXXX)}
runs=${RUNS:-3}
for tool in cmake hyperfine python3 fusermount3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -c /dev/fuse ] || { echo "no /dev/fuse: the mount cannot be timed here" >&2; exit 1; }
build=${BUILD:-$repo/build/bench}
if [ -z "${BUILD:-}" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_TESTS=OFF >/dev/null
  cmake --build "$build" --target fat16_program tidefs_program -j2 >/dev/null
fi
fat16="$build/fat16"
tidefs="$build/tidefs"

mkdir -p "$work" && cd "$work"
mnt="$work/mnt"
mkdir -p "$mnt"
trap 'mountpoint -q "$mnt" && "$tidefs" umount "$mnt" >/dev/null 2>&1; true' EXIT
disk_mb=$((size_mb * 2 + 64))
[ "$disk_mb" -gt 2047 ] && disk_mb=2047
rm -f engine_*.json mount_*.json
head -c "$((size_mb * 1048576))" /dev/urandom >input.bin
rm -rf plain.dff DOVA_MBENCH
"$fat16" -creatdisk plain.dff "$disk_mb" >/dev/null
"$fat16" -creatdisk DOVA_MBENCH "$disk_mb" >/dev/null
sync

# The engine's copies need the disk unmounted (one writer); the mount stays
# up across its runs, so mounting is not timed. FUSE drops a file's cached
# pages at each open, so every read goes through the mount.
for disk in plain.dff DOVA_MBENCH; do
  k=plain; [ "$disk" = DOVA_MBENCH ] && k=store
  hyperfine --style basic --export-json "engine_$k.json" --runs "$runs" \
    -n "${k}_engine_in" --prepare "sync" "'$fat16' @$disk -copyfilein input.bin ENGINE.BIN" \
    -n "${k}_engine_out" --prepare "rm -f out.bin; sync" "'$fat16' @$disk -copyfileout ENGINE.BIN out.bin" >/dev/null
  "$tidefs" mount "$disk" "$mnt"
  hyperfine --style basic --export-json "mount_$k.json" --runs "$runs" \
    -n "${k}_mount_in" --prepare "rm -f '$mnt/MOUNT.BIN'; sync" "cp input.bin '$mnt/MOUNT.BIN' && sync '$mnt/MOUNT.BIN'" \
    -n "${k}_mount_out" --prepare "rm -f out.bin; sync" "cp '$mnt/MOUNT.BIN' out.bin" >/dev/null
  "$tidefs" umount "$mnt"
done

"$tidefs" mount DOVA_MBENCH "$mnt" && cmp input.bin "$mnt/MOUNT.BIN" && "$tidefs" umount "$mnt" ||
  { echo "store disk round trip through the mount differs" >&2; exit 1; }
"$tidefs" mount plain.dff "$mnt" && cmp input.bin "$mnt/MOUNT.BIN" && "$tidefs" umount "$mnt" ||
  { echo "plain disk round trip through the mount differs" >&2; exit 1; }

python3 - "$size_mb" engine_*.json mount_*.json <<'PY'
import json, sys
mb = float(sys.argv[1])
r = {}
for f in sys.argv[2:]:
    r.update({x["command"]: x for x in json.load(open(f))["results"]})
print(f"{'':18}{'mean s':>9}{'± s':>8}{'MB/s':>9}")
for name, x in r.items():
    print(f"{name:18}{x['mean']:9.3f}{x['stddev'] or 0:8.3f}{mb / x['mean']:9.1f}")
# Means and, less sensitive to other load on the machine, best runs.
worst = 0.0
for disk in ("plain", "store"):
    for way in ("in", "out"):
        m, e = r[f"{disk}_mount_{way}"], r[f"{disk}_engine_{way}"]
        ratio = m["mean"] / e["mean"]
        worst = max(worst, ratio)
        print(f"{disk} copy {way}: mount / engine = {ratio:.2f}x of means, {m['min'] / e['min']:.2f}x of best runs (goal <= 2x)")
print(f"worst ratio of means {worst:.2f}x: {'within' if worst <= 2 else 'outside'} the goal")
PY
