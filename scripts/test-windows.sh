#!/usr/bin/env bash
# Cross-builds TIDEFS.DLL and the programs for 32-bit Windows, checks the
# DLL's exports, and runs the tests under Wine, from folders under C:\ and
# with backslash paths:
#   - the unit and end-to-end suite (tidefs_tests.exe), in C:\tidefs-test\unit;
#   - the C ABI test, a C program linked to TIDEFS.DLL;
#   - the fuzz corpus replays;
#   - the fat16 and tidefs script tests, with fat16.exe and tidefs.exe;
#   - a fat16 session on a plain and a store disk, C:\tidefs-test\session;
#   - the protected-disk demo and the recovery proof, C:\tidefs-test\demo.
# Installs what is missing (mingw-w64, and wine32 with the i386 architecture)
# and needs no display and no standard input. Ends with "N passed, N failed";
# exits non-zero when anything failed.
# Usage: scripts/test-windows.sh [BUILD_DIR]   (default build/win32)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/win32}
case $build in /*) ;; *) build="$root/$build" ;; esac
started=$(date +%s)

# ---- What the Windows tests need ------------------------------------------------
packages=(cmake ninja-build python3 g++-mingw-w64-i686 mingw-w64-i686-dev libcli11-dev googletest wine wine32:i386)
scripts/install-deps.sh "${packages[@]}"

# ---- Build and export check --------------------------------------------------------
scripts/build-windows.sh "$build"
built=$(date +%s)

# ---- Wine ------------------------------------------------------------------------------
export WINEDEBUG=-all
export WINEPREFIX="$build/wineprefix"
# No Mono or Gecko: nothing here needs them, and asking would want a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineboot --init </dev/null >/dev/null 2>&1 || true
# One wineserver for the whole run: left to itself it exits a few seconds
# after each program, and a program started just then loses its connection
# ("wine client error: recvmsg: Connection reset by peer").
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cdir="$WINEPREFIX/drive_c/tidefs-test"  # C:\tidefs-test
rm -rf "$cdir"
mkdir -p "$cdir"

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
# zpath UNIX_PATH: the same path as Wine's Z: drive names it.
zpath() { printf 'Z:%s' "${1//\//\\}"; }
# win PROGRAM.EXE ARGS...: runs a program of the build; no standard input.
win() {
  local exe=$1
  shift
  wine "$build/$exe" "$@" </dev/null
}

# ---- The unit and end-to-end suite ----------------------------------------------------
echo "== tidefs_tests.exe in C:\\tidefs-test\\unit =="
mkdir -p "$cdir/unit"
log="$build/tidefs_tests.log"
set +e
(cd "$cdir/unit" && timeout 1800 wine "$build/tests/tidefs_tests.exe" --gtest_brief=1 </dev/null) >"$log" 2>&1
rc=$?
set -e
sed 's/\r$//' "$log" | grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\]|Failure|^[^[].*:[0-9]+: ' | head -60 || true
# The brief summary gives the tests run, passed and skipped; the rest failed.
gt_ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -1)
gt_passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
gt_skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?[.,].*/\1/p' "$log" | tail -1)
if [ -n "$gt_ran" ] && [ -n "$gt_passed" ]; then
  passed=$((passed + gt_passed))
  failed=$((failed + gt_ran - gt_passed - ${gt_skipped:-0}))
  [ "$rc" -eq 0 ] || [ "$gt_ran" -ne "$((gt_passed + ${gt_skipped:-0}))" ] || fail "tidefs_tests.exe exited $rc"
else
  fail "tidefs_tests.exe stopped early (exit $rc); see $log"
fi

# ---- The C ABI through TIDEFS.DLL ---------------------------------------------------------
echo "== abi_c_test.exe =="
mkdir -p "$cdir/abi"
cp "$build/TIDEFS.DLL" "$build/tests/"  # found beside the program, as on Windows
if (cd "$cdir" && wine "$build/tests/abi_c_test.exe" 'C:\tidefs-test\abi' </dev/null) >"$build/abi_c_test.log" 2>&1; then
  pass "C ABI test through TIDEFS.DLL"
else
  tail -20 "$build/abi_c_test.log"
  fail "C ABI test through TIDEFS.DLL (log: $build/abi_c_test.log)"
fi

# ---- Fuzz corpus replays --------------------------------------------------------------------
echo "== fuzz corpus replays =="
mkdir -p "$cdir/fuzz"
for exe in "$build"/tests/*_replay.exe; do
  name=$(basename "$exe" _replay.exe)
  if (cd "$cdir/fuzz" && wine "$exe" "$(zpath "$root/fuzz/corpus/$name")" </dev/null) >/dev/null 2>&1; then
    pass "replay of $name"
  else
    fail "replay of $name"
  fi
done

# ---- The script tests, with the Windows programs ---------------------------------------------
# They expect Unix programs: these wrappers run the .exe under Wine and turn
# its "\r\n" back into "\n".
wrappers="$build/wine-programs"
mkdir -p "$wrappers"
for program in fat16 tidefs; do
  cat >"$wrappers/$program" <<EOF
#!/usr/bin/env bash
err=\$(mktemp)
out=\$(mktemp)
for attempt in 1 2; do
  wine "$build/$program.exe" "\$@" 2>"\$err" >"\$out"
  rc=\$?
  # A lost connection to the wineserver is Wine's failure, not the program's.
  grep -q "wine client error" "\$err" || break
done
sed 's/\r\$//' "\$out"
sed 's/\r\$//' "\$err" >&2
rm -f "\$err" "\$out"
exit \$rc
EOF
  chmod +x "$wrappers/$program"
done
for script in tests/*_test.sh; do
  name=$(basename "$script" .sh)
  # The install test installs a native build tree; Linux runs it.
  [ "$name" = install_test ] && continue
  echo "== $name with the Windows programs =="
  mkdir -p "$build/script-tests/$name"
  if (cd "$build/script-tests/$name" && timeout 1800 bash "$root/$script" "$wrappers" </dev/null) \
      >"$build/$name.log" 2>&1; then
    pass "$name"
  else
    tail -20 "$build/$name.log"
    fail "$name (log: $build/$name.log)"
  fi
done

# ---- A fat16 session in C:\ with backslash paths ----------------------------------------------
echo "== fat16 session in C:\\tidefs-test\\session =="
s="$cdir/session"
S='C:\tidefs-test\session'
mkdir -p "$s/in" "$s/out"
head -c 300000 /dev/urandom >"$s/in/PHOTO.RAW"
seq 1 5000 >"$s/in/NUMBERS.TXT"
: >"$s/in/EMPTY.DAT"
# check WHAT COMMAND...: one pass or fail, by exit status.
check() {
  local what=$1
  shift
  if "$@" >"$build/check.out" 2>&1; then pass "$what"; else sed 's/^/  /' "$build/check.out" | tail -8; fail "$what"; fi
}
# has WHAT TEXT COMMAND...: the command succeeds and prints TEXT.
has() {
  local what=$1 text=$2
  shift 2
  if "$@" >"$build/check.out" 2>&1 && sed 's/\r$//' "$build/check.out" | grep -qF -- "$text"; then
    pass "$what"
  else
    sed 's/^/  /' "$build/check.out" | tail -8
    fail "$what (wanted \"$text\")"
  fi
}
for kind in plain store; do
  if [ $kind = plain ]; then disk="$S\\PLAIN.DFA"; else disk="$S\\store\\DOVA1"; fi
  check "$kind: -creatdisk $disk" win fat16.exe -creatdisk "$disk" 8
  for f in PHOTO.RAW NUMBERS.TXT EMPTY.DAT; do
    check "$kind: -copyfilein $S\\in\\$f" win fat16.exe "@$disk" -copyfilein "$S\\in\\$f" "$f"
  done
  has "$kind: -dir lists the files" "NUMBERS.TXT" win fat16.exe "@$disk" -dir
  for f in PHOTO.RAW NUMBERS.TXT EMPTY.DAT; do
    rm -f "$s/out/$f"
    check "$kind: -copyfileout $f to $S\\out\\$f" win fat16.exe "@$disk" -copyfileout "$f" "$S\\out\\$f"
    check "$kind: $f read back identical" cmp "$s/in/$f" "$s/out/$f"
  done
  has "$kind: -chkdsk" "Total Lost clusters is 0" win fat16.exe "@$disk" -chkdsk
done
check "store: ten store files in $S\\store\\DOVA1" test "$(ls "$s/store/DOVA1" | grep -c '^VAZOZURU\.SV[0-9]$')" -eq 10

# ---- The protected-disk demo and the recovery proof ---------------------------------------------
echo "== protected disk and recovery in C:\\tidefs-test\\demo =="
d="$cdir/demo"
D='C:\tidefs-test\demo'
mkdir -p "$d/files" "$d/out" "$d/out2"
head -c 1000000 /dev/urandom >"$d/files/PHOTO.RAW"
head -c 250000 /dev/urandom >"$d/files/ARCHIVE.ZIP"
seq 1 20000 >"$d/files/NUMBERS.TXT"
head -c 1500000 /dev/urandom >"$d/files/VIDEO.BIN"
names=(PHOTO.RAW ARCHIVE.ZIP NUMBERS.TXT VIDEO.BIN)
check "demo: -creatdisk $D\\DOVA_DISK" win fat16.exe -creatdisk "$D\\DOVA_DISK" 16
for f in "${names[@]}"; do
  check "demo: -copyfilein $f" win fat16.exe "@$D\\DOVA_DISK" -copyfilein "$D\\files\\$f" "$f"
done
# Damage: one store file gone, a sector corrupted in every 7th block of the others.
rm "$d/DOVA_DISK/VAZOZURU.SV7"
blocks=$(($(stat -c %s "$d/DOVA_DISK/VAZOZURU.SV0") / 5120))
for ((b = 3; b < blocks; b += 7)); do
  f=$(((b / 7) % 10)); [ "$f" -eq 7 ] && f=8
  printf 'DAMAGED!' | dd of="$d/DOVA_DISK/VAZOZURU.SV$f" bs=1 seek=$((b * 5120 + ((b * 3) % 10) * 512 + 40)) \
    conv=notrunc status=none
done
check "demo: store repair after losing VAZOZURU.SV7" win tidefs.exe store repair "$D\\DOVA_DISK"
check "demo: store check after the repair" win tidefs.exe store check "$D\\DOVA_DISK"
for f in "${names[@]}"; do
  check "demo: -copyfileout $f after the repair" win fat16.exe "@$D\\DOVA_DISK" -copyfileout "$f" "$D\\out\\$f"
  check "demo: $f identical after the repair" cmp "$d/files/$f" "$d/out/$f"
done
# Recovery: the store's sectors scattered over a raw image with junk and an
# older store, scanned through the raw sector reader and rebuilt.
check "recovery: an older store" win tidefs.exe store create "$D\\OLDSTORE" --size 400000 --mark 2401010101
if last=$(python3 scripts/make_damaged_drive.py "$d/DOVA_DISK" "$d/OLDSTORE" "$d/drive.img" 11); then
  check "recovery: scan $D\\drive.img and rebuild" win tidefs.exe scan "$D\\drive.img" --first 0 --last "$last" \
    --step 1 --choose 0 --vmap "$D\\disk.vmap" --out "$D\\recovered" --rebuild "$D\\DOVA_REBUILT"
  for f in "${names[@]}"; do
    check "recovery: -copyfileout $f from the rebuilt store" \
      win fat16.exe "@$D\\DOVA_REBUILT" -copyfileout "$f" "$D\\out2\\$f"
    check "recovery: $f identical after recovery from raw sectors" cmp "$d/files/$f" "$d/out2/$f"
  done
else
  fail "recovery: make_damaged_drive.py"
fi

finished=$(date +%s)
echo
echo "Windows build and export check: $((built - started)) s; Wine tests: $((finished - built)) s"
[ -n "${gt_skipped:-}" ] && echo "($gt_skipped unit tests skipped: they need symbolic links or /proc)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
