#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in the
# gcc Release build, once in a clang build under AddressSanitizer and
# UndefinedBehaviorSanitizer; runs the threaded tests under ThreadSanitizer.
# Warnings are errors in every build. Then builds the Debian package,
# installs it and tries the installed programs (scripts/package-test.sh;
# TIDEFS_SKIP_PACKAGE=1 leaves that out), and on x86-64 Linux cross-builds
# the 32-bit Windows DLL and runs its tests under Wine
# (scripts/test-windows.sh). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh

# Release (-O3) with the test build's fault point (TIDEFS_FAULTS follows
# TIDEFS_TESTS, on by default).
echo "== gcc Release build =="
cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_WERROR=ON \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/gcc -j"$jobs"
(cd build/gcc && ctest --output-on-failure -j"$jobs" --timeout 900)

echo "== clang build with AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTIDEFS_SANITIZE=ON -DTIDEFS_WERROR=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 1800)

echo "== clang build with ThreadSanitizer: disks used from two threads =="
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEFS_TSAN=ON -DTIDEFS_WERROR=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/tsan -j"$jobs" --target thread_tests
mkdir -p build/tsan/tests/run
(cd build/tsan/tests/run && TSAN_OPTIONS=halt_on_error=1 ../thread_tests)

# The Debian package, installed and used as a user would.
if [ "${TIDEFS_SKIP_PACKAGE:-0}" != 1 ]; then
  echo "== Debian package: build, install, first five minutes =="
  scripts/package-test.sh
fi

# The 32-bit Windows DLL, cross-built and tested under Wine. Debian's wine32
# runs on x86-64 Linux only. TIDEFS_SKIP_WINDOWS=1 leaves it out.
if [ "$(uname -s)" = Linux ] && [ "$(uname -m)" = x86_64 ] && [ "${TIDEFS_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== 32-bit Windows build, tested under Wine =="
  scripts/test-windows.sh
fi

echo "All tests passed in every build."
