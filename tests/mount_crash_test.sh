#!/usr/bin/env bash
# A mount killed with SIGKILL: files written and fsync'ed before the kill
# read back whole after `fusermount3 -u -z` and a remount, on a plain and a
# store-resident disk; files still being written when it died may be lost,
# but the plain volume passes fsck.fat -n and the store its check after a
# repair. Skips as tests/mount_test.sh does when FUSE cannot be used here.
set -u
build=${1:?usage: mount_crash_test.sh BUILD_DIR}
tidefs="$build/tidefs"
work=$(mktemp -d "${TMPDIR:-/tmp}/tidefs_mount_crash.XXXXXX")
mnt="$work/mnt"
mkdir -p "$mnt"
trap 'mountpoint -q "$mnt" 2>/dev/null && fusermount3 -u -z "$mnt"; rm -rf "$work"' EXIT
passed=0
failed=0
skip() {
  echo "mount crash test: skipped ($1)"
  exit 0
}
check() {
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    sed 's/^/  /' "$work/check.out" | head -8
  fi
}
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v fusermount3 >/dev/null || skip "no fusermount3"
"$tidefs" disk create "$work/probe.dff" 1 >/dev/null 2>&1 || skip "cannot create a disk"
"$tidefs" mount "$work/probe.dff" "$mnt" >"$work/probe.out" 2>&1 || skip "cannot mount: $(head -c 200 "$work/probe.out")"
"$tidefs" umount "$mnt" >/dev/null 2>&1 || { fusermount3 -u -z "$mnt"; skip "cannot unmount"; }

wait_mounted() {
  for _ in $(seq 100); do
    mountpoint -q "$mnt" && return 0
    sleep 0.05
  done
  return 1
}

for disk in "$work/crash.dff" "$work/DOVA_CRASH"; do
  kind=$(basename "$disk")
  "$tidefs" disk create "$disk" 32 >/dev/null 2>&1
  head -c 3000000 /dev/urandom >"$work/s1"
  head -c 1000 /dev/urandom >"$work/s2"
  head -c 2000000 /dev/urandom >"$work/u"
  for round in 1 2; do
    "$tidefs" mount "$disk" "$mnt" -f 2>"$work/mount.err" &
    pid=$!
    check "$kind round $round: mounted" wait_mounted
    # Synced: a whole-cluster file, a part-cluster one, and a rename.
    check "$kind round $round: write and fsync S1" dd if="$work/s1" of="$mnt/S1.BIN" bs=64k conv=fsync status=none
    check "$kind round $round: write and fsync S2" dd if="$work/s2" of="$mnt/S2.BIN" bs=64k conv=fsync status=none
    if [ $round = 2 ]; then
      check "$kind: rename then fsync" sh -c "mv '$mnt/S1.BIN' '$mnt/R1.BIN' && dd if=/dev/null of='$mnt/R1.BIN' conv=notrunc,fsync status=none"
    fi
    # Not synced, and still open when the process dies.
    (exec 3>"$mnt/U.BIN"; cat "$work/u" >&3; sleep 5) &
    writer=$!
    sleep 0.3
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
    kill "$writer" 2>/dev/null
    wait "$writer" 2>/dev/null
    fusermount3 -u -z "$mnt"
    if [ "$(basename "$disk")" = crash.dff ] && command -v fsck.fat >/dev/null; then
      tail -c +513 "$disk" >"$work/volume.img"
      fsck.fat -n "$work/volume.img" >"$work/fsck.out" 2>&1
      check "$kind round $round: fsck.fat clean after the kill" sh -c "! grep -v -e '^fsck.fat ' -e ' files, ' \
        -e \"^Label '.*stored in boot sector is not valid\" -e '^  Auto-removing label' -e '^Leaving filesystem unchanged.' \
        -e '^\$' '$work/fsck.out'"
    elif [ "$(basename "$disk")" = DOVA_CRASH ]; then
      "$tidefs" store repair "$disk" >"$work/repair.out" 2>&1
      check "$kind round $round: store check after the kill" "$tidefs" store check "$disk"
    fi
    check "$kind round $round: remount" "$tidefs" mount "$disk" "$mnt"
    s1="$mnt/S1.BIN"
    [ $round = 2 ] && s1="$mnt/R1.BIN"
    check "$kind round $round: S1 intact" cmp "$work/s1" "$s1"
    check "$kind round $round: S2 intact" cmp "$work/s2" "$mnt/S2.BIN"
    check "$kind round $round: unmount" "$tidefs" umount "$mnt"
  done
done
# SIGTERM is a clean stop: the mount unmounts, commits and exits 0, and a
# file that was never fsync'ed is there whole.
disk="$work/term.dff"
"$tidefs" disk create "$disk" 16 >/dev/null 2>&1
"$tidefs" mount "$disk" "$mnt" -f 2>"$work/mount.err" &
pid=$!
check "term: mounted" wait_mounted
check "term: write" cp "$work/s1" "$mnt/T.BIN"
kill -TERM "$pid"
wait "$pid"
status=$?
check "term: exit status 0" test $status -eq 0
[ $status -eq 0 ] || sed 's/^/  mount: /' "$work/mount.err" | tail -40
check "term: unmounted" sh -c "! mountpoint -q '$mnt'"
check "term: remount" "$tidefs" mount "$disk" "$mnt"
check "term: the file is whole" cmp "$work/s1" "$mnt/T.BIN"
check "term: unmount" "$tidefs" umount "$mnt"

echo "mount crash test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
