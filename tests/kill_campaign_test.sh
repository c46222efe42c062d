#!/usr/bin/env bash
# Kill campaign: a client of the library (tests/crash/crash_client.cpp)
# creates, replaces and deletes files on a plain disk and on a
# store-resident disk, one committed operation at a time, and is killed with
# SIGKILL at seeded random moments; it also puts files into a store with the
# store copies and is killed there. After every kill the disk must open and
# every file must be as the client's journal allows: its committed version,
# or for the one operation in flight its complete old or complete new
# version, or be absent when a replace had to commit in the middle to reuse
# the old file's clusters (F12.BIN's replace always does). After every kill
# other FAT readers check the disk (plain or store-resident) too: fsck.fat
# -n may report only what a cut may leave (lost clusters, FAT copies that
# differ, a chain longer than its file, and the label remark of the
# format), and mtools must read every file TIDEFS lists, with no
# complaint, as TIDEFS reads it. Stores must pass a check after a repair,
# and read back again with one store file deleted. The kills take the block codec's paths
# in turn (TIDEFS_CODEC; a path the processor lacks falls back to the
# widest), so every path writes, checks and repairs.
#
#   tests/kill_campaign_test.sh BUILD_DIR
#   (KILLS=n kills per disk, SEED=n, DISKS="plain.dff DOVA_KILL" and
#   PUTS=1 or 0 to change)
#
# It prints its figures and a closing "N passed, N failed" line. The suite
# runs a short campaign; scripts/kill-campaign.sh runs a long one.
set -u
build=${1:?usage: kill_campaign_test.sh BUILD_DIR}
client="$build/tests/crash_client"
fat16="$build/fat16"
tidefs="$build/tidefs"
kills=${KILLS:-12}
seed=${SEED:-1}
if [ ! -x "$client" ] || [ "$(head -c 2 "$fat16" 2>/dev/null)" = '#!' ]; then
  echo "kill campaign: skipped (it needs the native crash_client in $build/tests)"
  echo "0 passed, 0 failed"
  exit 0
fi
work=$(pwd)/kill_campaign_scratch
rm -rf "$work" && mkdir -p "$work" && cd "$work"
RANDOM=$seed

passed=0
failed=0
killed=0
opened=0
fsck_errors=0
mtools_errors=0
fail() {
  failed=$((failed + 1))
  echo "FAIL: $1"
  [ -n "${2:-}" ] && sed 's/^/  /' "$2" | head -8
}

# fsck.fat's findings besides its banner, summary and the label remark, and
# besides what a cut may leave: lost clusters, FAT copies that differ, a
# chain longer than its file (the path, the length "is > ...", the cut).
fsck_findings() {
  grep -v -e '^fsck.fat ' -e ' files, ' -e "^Label '.*stored in boot sector is not valid" \
    -e '^  Auto-removing label from boot sector.' -e '^Leaving filesystem unchanged.' -e '^$' \
    -e '^Reclaimed [0-9]* unused clusters\? (' -e '^FATs differ but appear to be intact.$' -e '^  Using first FAT.$' "$1" |
    awk '/^\// { held = $0; next }
         held != "" && /cluster chain length is > / { held = ""; skip = 1; next }
         skip && /^  Truncating file to / { skip = 0; next }
         { if (held != "") print held; held = ""; skip = 0; print }
         END { if (held != "") print held }'
}

# The disk file of DISK (for a store, its stored VOL.VOL) into disk.img.
disk_image() {
  if [ -d "$1" ]; then "$tidefs" get "$1" VOL.VOL disk.img >get.out 2>&1; else cp "$1" disk.img; fi
}

# mtools reads every file of disk.img as TIDEFS reads DISK, with no
# complaint; the differences go to mtools.txt.
mtools_agrees() {
  rm -rf mt tf && mkdir mt tf
  : >mtools.txt
  MTOOLS_SKIP_CHECK=1 mcopy -n -i disk.img@@512 '::*' mt/ >mtools.err 2>&1
  "$client" dump "$1" tf 2>>mtools.txt || echo "the disk does not open read-only" >>mtools.txt
  # A disk killed before its first file has none: mtools finds none either.
  if [ -z "$(ls -A tf)" ] && [ -z "$(ls -A mt)" ] && grep -q 'File "::\*" not found' mtools.err; then
    : >mtools.err
  fi
  [ -s mtools.err ] && cat mtools.err >>mtools.txt
  for f in tf/*; do
    [ -e "$f" ] || continue
    cmp -s "$f" "mt/${f#tf/}" || echo "mtools reads ${f#tf/} otherwise" >>mtools.txt
  done
  [ ! -s mtools.txt ]
}

# Runs the client in MODE on TARGET with the seed of kill K and kills it at
# a random moment.
run_and_kill() {
  local mode=$1 target=$2 k=$3
  "$client" "$mode" "$target" "$target.journal" $((seed * 1000 + k)) 2>client.err &
  local pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 320 + 1)))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  killed=$((killed + 1))
}

codecs=(portable sse2 avx2 avx512)
codec_for() { export TIDEFS_CODEC=${codecs[$((($1 + seed) % ${#codecs[@]}))]}; }

for disk in ${DISKS-plain.dff DOVA_KILL}; do
  rm -rf "$disk" "$disk.journal"
  if ! "$fat16" -creatdisk "$disk" 8 >/dev/null; then
    fail "cannot create $disk"
    continue
  fi
  for ((k = 1; k <= kills; k++)); do
    codec_for "$k"
    run_and_kill run "$disk" "$k"
    if "$client" check "$disk" "$disk.journal" 2>check.err; then
      passed=$((passed + 1))
      opened=$((opened + 1))
    else
      grep -q "does not open" check.err || opened=$((opened + 1))
      fail "$disk after kill $k (seed $seed)" check.err
      break  # the journal no longer describes the disk
    fi
    disk_image "$disk"
    if command -v fsck.fat >/dev/null; then
      tail -c +513 disk.img >volume.img
      fsck.fat -n volume.img >fsck.out 2>&1
      if fsck_findings fsck.out | grep -q .; then
        fsck_findings fsck.out >findings.txt
        fsck_errors=$((fsck_errors + 1))
        fail "fsck.fat after kill $k of $disk (seed $seed)" findings.txt
      fi
    fi
    if command -v mcopy >/dev/null && ! mtools_agrees "$disk"; then
      mtools_errors=$((mtools_errors + 1))
      fail "mtools after kill $k of $disk (seed $seed)" mtools.txt
    fi
  done
  if [ "$disk" = DOVA_KILL ]; then
    "$tidefs" store repair "$disk" >repair.out 2>&1
    if "$tidefs" store check "$disk" >check.out 2>&1; then passed=$((passed + 1)); else fail "store check after repair" check.out; fi
    rm -f "$disk/VAZOZURU.SV3"
    if "$client" check "$disk" "$disk.journal" 2>check.err; then
      passed=$((passed + 1))
    else
      fail "$disk with a store file lost after the campaign" check.err
    fi
  fi
done

# Puts into a store by the store copies, killed at random: after a store
# repair every other stored file reads back exactly, and the one being put
# is its old or new content or reads as damaged, never wrong with success.
if [ "${PUTS-1}" = 1 ]; then
  store=PUTSTORE
  rm -rf "$store" "$store.journal"
  "$tidefs" store create "$store" >/dev/null 2>&1
  for ((k = 1; k <= kills; k++)); do
    codec_for "$k"
    run_and_kill put "$store" "$k"
    "$tidefs" store repair "$store" >repair.out 2>&1
    if "$client" putcheck "$store" "$store.journal" 2>check.err; then
      passed=$((passed + 1))
      opened=$((opened + 1))
    else
      fail "$store after kill $k (seed $seed)" check.err
      break
    fi
  done
  rm -f "$store/VAZOZURU.SV6"
  if "$client" putcheck "$store" "$store.journal" 2>check.err; then
    passed=$((passed + 1))
  else
    fail "$store with a store file lost after the campaign" check.err
  fi
fi

echo "kill campaign: $killed kills, $opened disks opened, $fsck_errors fsck findings, $mtools_errors mtools failures, $failed failures (seed $seed)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
