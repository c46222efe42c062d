#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
# Usage: scripts/fuzz.sh TARGET [SECONDS]   (TARGET as in fuzz/TARGET.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-60}
scripts/install-deps.sh
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEFS_FUZZ=ON \
      -DTIDEFS_SANITIZE=ON -DTIDEFS_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz --target "$target"
mkdir -p build/fuzz/work/"$target"/new_inputs && cd build/fuzz/work/"$target"
exec ../../fuzz/"$target" -max_total_time="$seconds" new_inputs "../../../../fuzz/corpus/$target"
