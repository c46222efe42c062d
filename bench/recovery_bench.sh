#!/usr/bin/env bash
# Scans and rebuilds a damaged drive image holding a store of 200 MB (store
# files), against dd reading the same image and cp of the store files, all
# in one run, and prints throughput and ratios.
#
#   bench/recovery_bench.sh [store size in MB, default 200] [work folder]
#
# The image stays in the page cache throughout, so every figure measures
# the code, not the disk. The library's progress output goes to /dev/null.
# Targets: the scan at no less than half of dd's speed; the rebuild with
# its cache within 2x of cp.
set -euo pipefail

size_mb=${1:-200}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${2:-$(mktemp -d /tmp/recovery_bench.XXXXXX)}
build="$repo/build-recovery-bench"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_BENCH=ON \
  -DTIDEFS_TESTS=OFF -DTIDEFS_TOOLS=OFF -DTIDEFS_DIRS="platform;store;recovery" >/dev/null
cmake --build "$build" --target recovery_bench -j2 >/dev/null
driver="$build/bench/recovery_bench"

mkdir -p "$work"
times="$work/times.txt"
: >"$times"
"$driver" prepare "$work" "$size_mb" >/dev/null 2>>"$times"
image="$work/drive.img"

now() { date +%s.%N; }
# Best of three, each on warm caches.
best() {
  local best=
  for _ in 1 2 3; do
    local t0 t1
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v c="$best" 'BEGIN { d = b - a; print (c == "" || d < c) ? d : c }')
  done
  echo "$best"
}

cat "$image" >/dev/null
dd_s=$(best dd if="$image" of=/dev/null bs=1M)
echo "dd $dd_s $(stat -c %s "$image")" >>"$times"
"$driver" scan "$work" >/dev/null 2>>"$times"
"$driver" rebuild "$work" >/dev/null 2>>"$times"
cp_s=$(best bash -c "rm -rf '$work/cp' && mkdir '$work/cp' && cp '$work'/store/VAZOZURU.SV? '$work/cp/'")
echo "cp $cp_s $(cat "$work"/store/VAZOZURU.SV? | wc -c)" >>"$times"
cmp "$work/store/VAZOZURU.SV0" "$work/rebuilt_hard/VAZOZURU.SV0"

awk '
  { t[$1] = $2; b[$1] = $3 }
  function mbs(n) { return t[n] > 0 ? b[n] / 1e6 / t[n] : 0 }
  END {
    printf "store files %.1f MB, image %.1f MB\n", b["store_files"] / 1e6, b["image"] / 1e6
    printf "%-26s %8s %10s\n", "step", "seconds", "MB/s"
    n = split("dd scan_select scan_build scan_write scan_total scan_from_saved_map cp rebuild_hardread_cache rebuild_folder_cache rebuild_folder_nocache", k, " ")
    for (i = 1; i <= n; i++) printf "%-26s %8.3f %10.1f\n", k[i], t[k[i]], mbs(k[i])
    printf "scan (select + build + write) vs dd: %.2f of dd speed (target >= 0.5)\n", mbs("scan_total") / mbs("dd")
    printf "build pass alone vs dd:              %.2f of dd speed\n", mbs("scan_build") / mbs("dd")
    printf "rebuild HARDREAD with cache vs cp:   %.2fx cp time (target <= 2)\n", t["rebuild_hardread_cache"] / t["cp"]
    printf "rebuild folder with cache vs cp:     %.2fx cp time (target <= 2)\n", t["rebuild_folder_cache"] / t["cp"]
    printf "rebuild folder without cache vs cp:  %.2fx cp time\n", t["rebuild_folder_nocache"] / t["cp"]
  }' "$times"
[ -z "${2:-}" ] && rm -rf "$work"
exit 0
