#!/usr/bin/env bash
# Builds the Debian package with CPack, installs it with apt-get (as root, or
# through sudo) and then, with the INSTALLED programs only, walks through the
# README's first five minutes: create a protected disk, copy files in, damage
# the store, repair it, read everything back, recover it from a raw image,
# and find the man pages. Also builds a C program against the installed
# headers, library, CMake package and pkg-config file.
# The package stays installed afterwards ("apt-get remove tidefs" removes it).
# Usage: scripts/package-test.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/package}
case $build in /*) ;; *) build="$root/$build" ;; esac

scripts/install-deps.sh cmake ninja-build g++ scdoc dpkg-dev pkg-config man-db
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

echo "== building the package ($build) =="
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_TESTS=OFF -DTIDEFS_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/tidefs_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tidefs_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Maintainer\):/  \1:/p'

echo "== installing $(basename "$deb") with apt-get =="
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "$deb" </dev/null >/dev/null

failed=0
# check DESCRIPTION -- COMMAND...: one line per check, the output on failure.
check() {
  local what=$1
  shift 2
  if "$@" >"$work/check.out" 2>&1; then
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    sed 's/^/  /' "$work/check.out" | tail -15
  fi
}
# status WANT DESCRIPTION -- COMMAND...: the command exits WANT.
status() {
  local want=$1 what=$2 got=0
  shift 3
  "$@" >"$work/check.out" 2>&1 || got=$?
  if [ "$got" -eq "$want" ]; then
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAIL: $what: exit $got, expected $want"
    sed 's/^/  /' "$work/check.out" | tail -15
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
version=$(dpkg-deb --field "$deb" Version)

echo "== what the package installed =="
check "tidefs is /usr/bin/tidefs" -- test "$(command -v tidefs)" = /usr/bin/tidefs
check "fat16 is /usr/bin/fat16" -- test "$(command -v fat16)" = /usr/bin/fat16
check "tidefs --version prints $version" -- test "$(tidefs --version)" = "tidefs $version"
check "fat16 --version prints $version" -- test "$(fat16 --version)" = "fat16 (tidefs) $version"
if grep -qs '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  # Slim container images tell dpkg to drop every man page.
  echo "note: dpkg drops man pages on this machine (/etc/dpkg/dpkg.cfg.d); checking the package instead"
  for page in tidefs fat16; do
    check "the package holds $page.1" -- bash -c "dpkg-deb -c '$deb' | grep -q 'usr/share/man/man1/$page.1$'"
  done
else
  check "man -w tidefs" -- man -w tidefs
  check "man -w fat16" -- man -w fat16
fi
check "bash completions" -- test -f /usr/share/bash-completion/completions/tidefs -a \
  -f /usr/share/bash-completion/completions/fat16
check "the shared library is known to the loader" -- bash -c "ldconfig -p | grep -q 'libtidefs.so.${version%%.*} '"
check "the Depends line names libc6" -- bash -c "dpkg-query -W -f='\${Depends}' tidefs | grep -q libc6"
check "pkg-config --modversion tidefs" -- test "$(pkg-config --modversion tidefs)" = "$version"
# shellcheck disable=SC2046  # the flags are words
check "a C program built with pkg-config" -- \
  cc -std=c11 -Wall -o consumer_pc "$root/tests/install/consumer.c" $(pkg-config --cflags --libs tidefs)
check "a CMake project with find_package(tidefs)" -- \
  bash -c "cmake -S '$root/tests/install' -B cmake_consumer && cmake --build cmake_consumer"
head -c 300000 /dev/urandom >consumer.in
check "the pkg-config program round-trips a file through a store disk" -- \
  bash -c "./consumer_pc DOVA_C1 DATA.BIN consumer.in c1.out && cmp consumer.in c1.out"
check "the CMake program round-trips a file through a plain disk" -- \
  bash -c "cmake_consumer/consumer plain.DFA DATA.BIN consumer.in c2.out && cmp consumer.in c2.out"

echo "== the first five minutes, with the installed programs =="
seq 1 100000 >numbers.txt
head -c 2000000 /dev/urandom >photo.raw
check "fat16 -creatdisk DOVA_MINE 16" -- fat16 -creatdisk DOVA_MINE 16
check "copy numbers.txt in" -- fat16 @DOVA_MINE -copyfilein numbers.txt NUMBERS.TXT
check "copy photo.raw in" -- fat16 @DOVA_MINE -copyfilein photo.raw PHOTO.RAW
check "fat16 -dir lists both" -- bash -c "fat16 @DOVA_MINE -dir | grep -q NUMBERS.TXT && fat16 @DOVA_MINE -dir | grep -q PHOTO.RAW"
status 0 "tidefs store check: sound" -- tidefs store check DOVA_MINE
rm DOVA_MINE/VAZOZURU.SV3
printf 'DAMAGED!' | dd of=DOVA_MINE/VAZOZURU.SV5 bs=1 seek=20520 conv=notrunc status=none
status 1 "tidefs store check after damage: repairable" -- tidefs store check DOVA_MINE
status 0 "tidefs store repair" -- tidefs store repair DOVA_MINE
status 0 "tidefs store check after repair: sound" -- tidefs store check DOVA_MINE
check "copy the files back out" -- bash -c \
  "fat16 @DOVA_MINE -copyfileout NUMBERS.TXT numbers.back && fat16 @DOVA_MINE -copyfileout PHOTO.RAW photo.back"
check "numbers.txt read back identical" -- cmp numbers.txt numbers.back
check "photo.raw read back identical" -- cmp photo.raw photo.back
# The file system that held the store is gone: its sectors lie on a raw
# drive between junk. Whole sectors, as on a drive.
{ head -c 1048576 /dev/urandom; cat DOVA_MINE/VAZOZURU.SV*; head -c 1048576 /dev/urandom; } >drive.img
last=$(($(stat -c %s drive.img) / 512 - 1))
status 0 "tidefs scan a raw image and rebuild the store" -- tidefs scan drive.img --first 0 --last "$last" \
  --choose 0 --vmap drive.vmap --out recovered --rebuild DOVA_RESCUED
check "photo.raw recovered identical" -- bash -c \
  "fat16 @DOVA_RESCUED -copyfileout PHOTO.RAW photo.rescued && cmp photo.raw photo.rescued"

if [ "$failed" -ne 0 ]; then
  echo "package test: $failed checks failed"
  exit 1
fi
echo "package test: $(basename "$deb") installs and works (remove it with: apt-get remove tidefs)"
