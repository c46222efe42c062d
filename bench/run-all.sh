#!/usr/bin/env bash
# Runs every speed row and prints one table of ratios against references
# measured in the same run (each figure the median of RUNS runs):
#   - the block codec on its best path against memcpy through the codec's
#     own buffers (codec_bench, CPU time);
#   - the raw-sector scan (select + build + write) against dd reading the
#     same image, and the rebuild with its cache against cp -r of the store
#     folder, at SIZE MB and at twice that (the scaling rows: doubling the
#     data should at most about double the time); under each, its host
#     floor: the same reads and writes with no check (recovery_bench
#     scan-floor and rebuild-floor);
#   - bench/disk_bench.sh: the plain disk against cp and mtools, the store
#     disk against the plain one, and the copy-in and copy-out scaling rows
#     (DISK=0 leaves them out).
#
#   bench/run-all.sh [SIZE in MB, default 100] [work folder]
#   RUNS=5 BUILD=path/to/other/build/bench bench/run-all.sh
#
# The data stay in the page cache, and every timed step starts with nothing
# left to write back (sync, untimed), so the figures measure the code.
set -euo pipefail

size_mb=${1:-100}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${2:-$(mktemp -d /tmp/run_all.XXXXXX)}
runs=${RUNS:-3}
# BUILD names an already built bench folder (an older tree's, to compare).
if [ -n "${BUILD:-}" ]; then
  build=$BUILD
else
  build="$repo/build/bench"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_TESTS=OFF -DTIDEFS_BENCH=ON >/dev/null
  cmake --build "$build" --target codec_bench recovery_bench -j2 >/dev/null
fi
driver="$build/bench/recovery_bench"
mkdir -p "$work"
table="$work/table.txt"
: >"$table"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
seconds() {  # seconds of one run of a command
  local t0 t1
  t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

# ---- Codec ------------------------------------------------------------------
"$build/bench/codec_bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/codec.json" 2>/dev/null
python3 - "$work/codec.json" >>"$table" <<'EOF'
import json, sys
rows = {b["run_name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median" and not b.get("error_occurred")}
ref = rows["BM_Memcpy"]
# Each round of the one-file-missing row first restores the damaged block
# (a copy of 51200 bytes); that copy, timed alone, is taken off the row.
restore = rows.get("BM_RestoreDamagedBlock", 0.0)
names = {0: "portable", 1: "SSE2", 2: "AVX2", 3: "AVX-512"}
for bench, label in [("BM_EncodeBlock", "EncodeBlock"), ("BM_DecodeBlockClean", "DecodeBlock clean"),
                     ("BM_DecodeBlockOneFileMissing", "DecodeBlock one file missing"),
                     ("BM_ChecksumsOfABlock", "  of which the checksums alone")]:
    for path in (3, 2, 1, 0):
        key = "%s/%d" % (bench, path)
        if path == 2 and bench in rows:  # a tree without paths
            print("%-40s %8.2fx memcpy (goal <= 2.5)" % (label, rows[bench] / ref))
        if key in rows:
            goal = "(no goal: part of each row above)" if bench == "BM_ChecksumsOfABlock" else "(goal <= 2.5)"
            t = rows[key]
            if bench == "BM_DecodeBlockOneFileMissing" and restore > 0:
                goal += " (%.2fx with the restore of its input)" % (t / ref)
                t -= restore
            print("%-40s %8.2fx memcpy %s" % (label + " " + names[path], t / ref, goal))
EOF

# ---- Scan and rebuild, at SIZE and 2 x SIZE ------------------------------------
declare -A scan_s rebuild_s
for mb in "$size_mb" $((size_mb * 2)); do
  dir="$work/r$mb"
  mkdir -p "$dir"
  "$driver" prepare "$dir" "$mb" >/dev/null 2>&1
  image="$dir/drive.img"
  cat "$image" "$dir"/store/VAZOZURU.SV? >/dev/null
  dd_t=() scan_t=() scan_floor_t=() cp_t=() rebuild_t=() floor_t=()
  for _ in $(seq "$runs"); do
    # Each timed step starts with nothing left to write back: the device's
    # backlog from the step before must not be charged to it.
    sync
    dd_t+=("$(seconds dd if="$image" of=/dev/null bs=1M)")
    rm -rf "$dir/recovered"
    sync
    scan_t+=("$("$driver" scan "$dir" 2>&1 >/dev/null | awk '$1 == "scan_select" || $1 == "scan_build" || $1 == "scan_write" { s += $2 } END { print s }')")
    # Each floor writes into the memory its row's output just gave back,
    # as the row itself did: fresh memory costs this VM much more.
    rm -rf "$dir/recovered"
    sync
    scan_floor_t+=("$("$driver" scan-floor "$dir" 2>&1 >/dev/null | awk '$1 == "scan_floor" { print $2 }')")
    rm -rf "$dir/floor_recovered" "$dir/cp"
    sync
    cp_t+=("$(seconds cp -r "$dir/store" "$dir/cp")")
    rm -rf "$dir/rebuilt" "$dir/rebuilt_hard" "$dir/rebuilt_plain"
    sync
    rebuild_t+=("$("$driver" rebuild-cache "$dir" 2>&1 >/dev/null | awk '$1 == "rebuild_folder_cache" { print $2 }')")
    rm -rf "$dir/rebuilt"
    sync
    floor_t+=("$("$driver" rebuild-floor "$dir" 2>&1 >/dev/null | awk '$1 == "rebuild_floor" { print $2 }')")
    rm -rf "$dir/floor_copy"
  done
  dd_m=$(printf '%s\n' "${dd_t[@]}" | median)
  scan_m=$(printf '%s\n' "${scan_t[@]}" | median)
  cp_m=$(printf '%s\n' "${cp_t[@]}" | median)
  rebuild_m=$(printf '%s\n' "${rebuild_t[@]}" | median)
  floor_m=$(printf '%s\n' "${floor_t[@]}" | median)
  scan_floor_m=$(printf '%s\n' "${scan_floor_t[@]}" | median)
  scan_s[$mb]=$scan_m
  rebuild_s[$mb]=$rebuild_m
  awk -v mb="$mb" -v dd="$dd_m" -v scan="$scan_m" -v cp="$cp_m" -v rb="$rebuild_m" -v fl="$floor_m" -v sf="$scan_floor_m" 'BEGIN {
    printf "%-40s %8.2fx dd speed (goal >= 0.5)   scan %.3f s, dd %.3f s\n", "scan " mb " MB store", dd / scan, scan, dd
    printf "%-40s %8.2fx dd speed  (its reads and writes alone, no check: %.3f s)\n", "  host floor of that row", dd / sf, sf
    printf "%-40s %8.2fx cp -r time (goal <= 1.5)  rebuild %.3f s, cp %.3f s\n", "rebuild with cache " mb " MB store", rb / cp, rb, cp
    printf "%-40s %8.2fx cp -r time  (its reads and writes alone, no check: %.3f s)\n", "  host floor of that row", fl / cp, fl
  }' >>"$table"
done
awk -v a="${scan_s[$size_mb]}" -v b="${scan_s[$((size_mb * 2))]}" -v c="${rebuild_s[$size_mb]}" \
    -v d="${rebuild_s[$((size_mb * 2))]}" 'BEGIN {
  printf "%-40s %8.2fx time for 2x data (goal <= 2.1)\n", "scan scaling", b / a
  printf "%-40s %8.2fx time for 2x data (goal <= 2.1)\n", "rebuild scaling", d / c
}' >>"$table"

# ---- Disk copies ------------------------------------------------------------------
if [ "${DISK:-1}" = 1 ]; then
  RUNS=$runs bash "$repo/bench/disk_bench.sh" "$size_mb" "$work/disk" | grep -E "x  \(goal|host floor" >>"$table"
fi

echo "== TIDEFS speed, medians of $runs runs; ratios against references timed in the same run =="
cat "$table"
[ -z "${2:-}" ] && rm -rf "$work"
exit 0
