#!/usr/bin/env bash
# Times CopyFileToVolume and CopyFileFromVolume of one host file against
# cp of the same file and par2 protecting it with 10% recovery data, all in
# one run on the same disk, and prints throughput and ratios.
#
#   bench/store_copy_bench.sh [size in MB, default 256] [work folder]
#
# Needs cmake, ninja, hyperfine and par2 (apt-get install par2 hyperfine).
# cp may copy inside the kernel (copy_file_range); cat, timed beside it,
# shows the cost of a copy through user space, which the store copies are.
# Targets: each store copy within 2x of cp; par2 at least 20x slower than
# the copy into the store.
set -euo pipefail

size_mb=${1:-256}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${2:-$(mktemp -d /tmp/store_copy_bench.XXXXXX)}
build="$repo/build-store-copy-bench"
runs=${RUNS:-5}

for tool in cmake hyperfine par2 python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_BENCH=ON \
  -DTIDEFS_TESTS=OFF -DTIDEFS_TOOLS=OFF -DTIDEFS_DIRS="platform;store;storecopy" >/dev/null
cmake --build "$build" --target store_copy_bench -j2 >/dev/null
driver="$build/bench/store_copy_bench"

mkdir -p "$work"
host="$work/input.bin"
store="$work/store"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$host"
"$driver" new "$store" >/dev/null
"$driver" to "$store" "$host" BENCH.BIN >/dev/null
"$driver" from "$store" BENCH.BIN "$work/back.bin" >/dev/null
cmp "$host" "$work/back.bin" || { echo "round trip differs" >&2; exit 1; }
sync

json="$work/times.json"
# Each copy into the store starts from a new store, so every block is a
# fresh append, as cp writes a fresh file.
hyperfine --style basic --export-json "$json" --warmup 1 --runs "$runs" \
  -n cp --prepare "rm -f '$work/cp.bin'" "cp '$host' '$work/cp.bin'" \
  -n cat --prepare "rm -f '$work/cat.bin'" "cat '$host' >'$work/cat.bin'" \
  -n to_store --prepare "'$driver' new '$store' >/dev/null" "'$driver' to '$store' '$host' BENCH.BIN" \
  -n from_store --prepare "rm -f '$work/out.bin'" "'$driver' from '$store' BENCH.BIN '$work/out.bin'" >/dev/null
# par2 takes far longer; fewer runs of it are enough.
hyperfine --style basic --export-json "$json.par2" --runs "${PAR2_RUNS:-2}" \
  -n par2 --prepare "rm -f '$work'/input*.par2" "par2 create -q -q -r10 '$host'" >/dev/null

python3 - "$json" "$size_mb" <<'PY'
import json, sys
results = {r["command"]: r for f in (sys.argv[1], sys.argv[1] + ".par2") for r in json.load(open(f))["results"]}
mb = float(sys.argv[2])
def t(name): return results[name]["mean"]
print(f"{'':12}{'mean s':>9}{'± s':>8}{'MB/s':>9}")
for name in ("cp", "cat", "to_store", "from_store", "par2"):
    r = results[name]
    print(f"{name:12}{r['mean']:9.3f}{r['stddev'] or 0:8.3f}{mb / r['mean']:9.1f}")
print()
print(f"to_store   / cp       {t('to_store') / t('cp'):6.2f}x   (target <= 2)")
print(f"from_store / cp       {t('from_store') / t('cp'):6.2f}x   (target <= 2)")
print(f"to_store   / cat      {t('to_store') / t('cat'):6.2f}x   (cat: a copy through user space)")
print(f"from_store / cat      {t('from_store') / t('cat'):6.2f}x")
print(f"par2 / to_store       {t('par2') / t('to_store'):6.1f}x   (target >= 20)")
PY
echo "work folder: $work (remove when done)"
