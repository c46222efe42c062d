#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLL and programs with Debian's mingw-w64
# (i686): TIDEFS.DLL, fat16.exe, tidefs.exe and, unless TIDEFS_WIN_TESTS=OFF,
# the test programs, against a GoogleTest built from /usr/src/googletest
# with the same toolchain. Then checks the DLL's exports.
# Usage: scripts/build-windows.sh [BUILD_DIR]   (default build/win32)
# Environment: JOBS (parallel jobs, default nproc), TIDEFS_WIN_TESTS (ON/OFF).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/win32}
case $build in /*) ;; *) build="$root/$build" ;; esac
jobs=${JOBS:-$(nproc)}
tests=${TIDEFS_WIN_TESTS:-ON}
toolchain="$root/cmake/mingw-i686.cmake"

# What the cross-build needs, from Debian's packages.
packages=(cmake ninja-build g++-mingw-w64-i686 mingw-w64-i686-dev libcli11-dev)
[ "$tests" = ON ] && packages+=(googletest)
"$root/scripts/install-deps.sh" "${packages[@]}"

gtest_args=()
if [ "$tests" = ON ]; then
  # GoogleTest from Debian's sources, built once per build folder.
  gtest="$build/googletest-install"
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "== GoogleTest for mingw =="
    cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build "$build/googletest" -j"$jobs" >/dev/null
    cmake --install "$build/googletest" >/dev/null
  fi
  # Test discovery runs the test program, so it waits for ctest (under Wine).
  gtest_args=(-DGTest_DIR="$gtest/lib/cmake/GTest" -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST)
fi

echo "== TIDEFS for 32-bit Windows ($build) =="
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DTIDEFS_TESTS="$tests" -DTIDEFS_WERROR=ON "${gtest_args[@]}" >/dev/null
cmake --build "$build" -j"$jobs"
for f in TIDEFS.DLL fat16.exe tidefs.exe; do
  printf '%-10s %s\n' "$f" "$(file -b "$build/$f" 2>/dev/null || echo built)"
done
scripts/check-exports.sh "$build/TIDEFS.DLL"
