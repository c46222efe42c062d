#!/usr/bin/env bash
# Installs the build into a temporary prefix, as a user would, and uses it
# from outside the tree: a C program built once through find_package(tidefs)
# and once through pkg-config copies a file onto a new store disk and back,
# and the installed fat16 reads the same file. Checks the layout too: the
# shared library's SONAME, headers, programs, man pages, bash completions,
# and one version everywhere.
# Skips (exit 0) only when pkg-config or a C compiler is missing.
set -u
build=$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cc=${CC:-cc}
for tool in pkg-config "$cc"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found; the install test needs pkg-config and a C compiler"
    exit 0
  fi
done
work=$(pwd)/install_scratch
rm -rf "$work" && mkdir -p "$work" && cd "$work"

passed=0
failed=0
# check DESCRIPTION -- COMMAND...
check() {
  local what=$1
  shift 2
  if "$@" >check.out 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    sed 's/^/  /' check.out | tail -15
  fi
}
# The one place the version is written down.
version=$(sed -n 's/^project(tidefs VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
check "the project's version is read" -- test -n "$version"

prefix="$work/prefix"
check "cmake --install" -- cmake --install "$build" --prefix "$prefix"
pc=$(find "$prefix" -name tidefs.pc | head -1)
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export LD_LIBRARY_PATH="$libdir"

# ---- The layout -------------------------------------------------------------
for h in "$root"/include/tidefs/*.h; do
  check "header $(basename "$h") installed unchanged" -- cmp "$h" "$prefix/include/tidefs/$(basename "$h")"
done
check "the library is libtidefs.so.$version" -- test -f "$libdir/libtidefs.so.$version"
check "libtidefs.so links to it" -- test "$(readlink -f "$libdir/libtidefs.so")" = "$(readlink -f "$libdir/libtidefs.so.$version")"
if command -v readelf >/dev/null; then
  check "its SONAME is libtidefs.so.${version%%.*}" -- \
    bash -c "readelf -d '$libdir/libtidefs.so.$version' | grep -q 'Library soname: \[libtidefs.so.${version%%.*}\]'"
fi
check "tidefsConfig.cmake and its version file" -- \
  test -f "$libdir/cmake/tidefs/tidefsConfig.cmake" -a -f "$libdir/cmake/tidefs/tidefsConfigVersion.cmake"
check "tidefs.pc names the prefix it was installed under" -- grep -qx "prefix=$prefix" "$pc"
for program in tidefs fat16; do
  banner="$program $version"
  [ "$program" = fat16 ] && banner="fat16 (tidefs) $version"
  check "bin/$program --version prints $version" -- \
    bash -c "test \"\$('$prefix/bin/$program' --version)\" = '$banner'"
  check "bash completion for $program" -- \
    bash -c "source '$prefix/share/bash-completion/completions/$program' && complete -p $program"
done
# The completions offer what the programs themselves list.
completions="$prefix/share/bash-completion/completions"
# complete PROGRAM WORDS...: what the completion offers for the last word, sorted.
complete_words() {
  bash -c 'source "$1/$2"; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _${COMP_WORDS[0]}
           printf "%s\n" "${COMPREPLY[@]}" | sort' complete "$completions" "$@"
}
for group in store disk; do
  listed=$("$prefix/bin/tidefs" $group --help | sed -n 's/^subcommands: //p' | tr ' ' '\n' | sort)
  check "tidefs $group completes to the subcommands tidefs lists" -- \
    test "$(complete_words tidefs tidefs $group '')" = "$listed"
done
listed=$("$prefix/bin/fat16" --help | grep '^fat16 -' | awk '{print $2}' | sort)
check "fat16 completes to the commands fat16 --help lists" -- \
  test "$(complete_words fat16 fat16 @DISK -)" = "$listed"

if grep -q '^TIDEFS_SCDOC:FILEPATH=/' "$build/CMakeCache.txt"; then
  for page in "$root"/docs/man/*.scd; do
    name=$(basename "$page" .scd)
    check "man page $name" -- test -s "$prefix/share/man/man${name##*.}/$name"
  done
  check "man finds tidefs(1) in the prefix" -- bash -c "command -v man >/dev/null || exit 0; man -M '$prefix/share/man' -w tidefs"
else
  echo "note: scdoc was not found at configure time, so no man pages to check"
fi

# ---- Two programs built against the prefix ----------------------------------
head -c 150000 /dev/urandom >in.bin
check "pkg-config --modversion tidefs is $version" -- test "$(pkg-config --modversion tidefs)" = "$version"
# shellcheck disable=SC2046  # the flags are words
check "a C program built with pkg-config" -- \
  "$cc" -std=c11 -Wall -Werror -o consumer_pc "$here/install/consumer.c" $(pkg-config --cflags --libs tidefs)
check "it copies a file onto a new store disk and back" -- ./consumer_pc "$work/DOVA_PC" DATA.BIN in.bin out_pc.bin
check "the bytes come back unchanged" -- cmp in.bin out_pc.bin
check "the installed fat16 reads the same bytes from that disk" -- \
  "$prefix/bin/fat16" "@$work/DOVA_PC" -copyfileout DATA.BIN fat16_out.bin
check "  and they are unchanged" -- cmp in.bin fat16_out.bin

check "a CMake project configured with find_package(tidefs)" -- \
  cmake -S "$here/install" -B cmake_consumer -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc"
check "  builds" -- cmake --build cmake_consumer
check "find_package reports version $version" -- test "$(cat cmake_consumer/tidefs_version.txt)" = "$version"
check "it copies a file onto a new plain disk and back" -- \
  cmake_consumer/consumer "$work/plain.DFA" DATA.BIN in.bin out_cmake.bin
check "the bytes come back unchanged" -- cmp in.bin out_cmake.bin
check "the installed fat16 lists the file" -- bash -c "'$prefix/bin/fat16' '@$work/plain.DFA' -dir | grep -q DATA"

echo "install test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
