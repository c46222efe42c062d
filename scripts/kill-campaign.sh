#!/usr/bin/env bash
# The long kill campaign: tests/kill_campaign_test.sh over several seeds,
# with many kills each, on a plain disk and on a store-resident disk.
#
#   scripts/kill-campaign.sh [kills per disk, default 100] [seeds, default 4]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
kills=${1:-100}
seeds=${2:-4}
build="$root/build/gcc"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target crash_client fat16_program tidefs_program >/dev/null
mkdir -p "$build/kill-campaign" && cd "$build/kill-campaign"
status=0
for ((seed = 1; seed <= seeds; seed++)); do
  KILLS=$kills SEED=$seed bash "$root/tests/kill_campaign_test.sh" "$build" | tail -2 || status=1
done
exit $status
