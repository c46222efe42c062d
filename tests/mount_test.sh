#!/usr/bin/env bash
# tidefs mount through FUSE, on a plain disk and on a store-resident disk:
# files copied in and out, renamed, deleted, truncated, overwritten in the
# middle and appended to, the disk filled to ENOSPC, refused directories,
# df's figures. Every change is also made to a host copy (the model), and
# the mount is compared with it byte for byte, before and after an unmount
# and remount. After the unmount the plain volume must pass fsck.fat and the
# store 'tidefs store check'; a store with one store file deleted must mount
# and read back everything, and 'tidefs store repair' restore the file.
#
#   tests/mount_test.sh BUILD_DIR
#
# Skips (exit 0, saying why) without /dev/fuse, fusermount3, a tidefs built
# with FUSE, or permission to mount.
set -u
build=${1:?usage: mount_test.sh BUILD_DIR}
tidefs="$build/tidefs"
work=$(mktemp -d "${TMPDIR:-/tmp}/tidefs_mount_test.XXXXXX")
mnt="$work/mnt"
mkdir -p "$mnt"
passed=0
failed=0

cleanup() {
  for m in "$mnt" "$work/mnt2"; do
    mountpoint -q "$m" 2>/dev/null && { "$tidefs" umount "$m" >/dev/null 2>&1 || fusermount3 -u -z "$m"; }
  done
  rm -rf "$work"
}
trap cleanup EXIT

skip() {
  echo "mount test: skipped ($1)"
  echo "0 passed, 0 failed"
  exit 0
}
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v fusermount3 >/dev/null || skip "no fusermount3"
[ -x "$tidefs" ] || skip "no $tidefs"
"$tidefs" disk create "$work/probe.dff" 1 >/dev/null 2>&1 || skip "cannot create a disk"
if ! "$tidefs" mount "$work/probe.dff" "$mnt" >"$work/probe.out" 2>&1; then
  grep -q "lacks FUSE" "$work/probe.out" && skip "tidefs was built without FUSE"
  skip "mounting is not permitted here: $(head -c 200 "$work/probe.out")"
fi
"$tidefs" umount "$mnt" >/dev/null 2>&1 || { fusermount3 -u -z "$mnt"; skip "cannot unmount"; }

check() {  # check WHAT COMMAND...: passes when the command succeeds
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
refuse() {  # refuse WHAT COMMAND...: passes when the command fails
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    failed=$((failed + 1))
    echo "FAIL: $what succeeded"
  else
    passed=$((passed + 1))
  fi
}

# The mount holds exactly the model's files, byte for byte (names as the
# disk stores them: upper case).
same_as_model() {
  local f listed expected
  listed=$(cd "$mnt" && ls | sort | tr '\n' ' ')
  expected=$(cd "$model" && ls | sort | tr '\n' ' ')
  [ "$listed" = "$expected" ] || { echo "mount lists: $listed; model: $expected"; return 1; }
  for f in "$model"/*; do
    [ -e "$f" ] || continue
    cmp "$f" "$mnt/$(basename "$f")" || return 1
    # Out through cp as well.
    cp "$mnt/$(basename "$f")" "$work/out.bin" && cmp "$f" "$work/out.bin" || return 1
  done
}

fsck_clean() {  # fsck_clean DISK: the plain volume passes fsck.fat -n
  tail -c +513 "$1" >"$work/volume.img"
  fsck.fat -n "$work/volume.img" >"$work/fsck.out" 2>&1
  if grep -v -e '^fsck.fat ' -e ' files, ' -e "^Label '.*stored in boot sector is not valid" \
    -e '^  Auto-removing label from boot sector.' -e '^Leaving filesystem unchanged.' -e '^$' "$work/fsck.out"; then
    return 1
  fi
  return 0
}

df_plausible() {  # df_plausible SIZE_MB: total within 90-100 % of the size
  local total
  total=$(df -B1 --output=size "$mnt" | tail -1 | tr -d ' ')
  [ "$total" -le $(($1 * 1048576)) ] && [ "$total" -ge $(($1 * 1048576 * 9 / 10)) ] ||
    { echo "df total $total bytes for a $1 MB disk"; return 1; }
}

for kind in plain store; do
  if [ $kind = plain ]; then disk="$work/plain.dff"; else disk="$work/DOVA_MOUNT"; fi
  size=16
  model="$work/model_$kind"
  mkdir -p "$model"
  check "$kind: create" "$tidefs" disk create "$disk" $size
  check "$kind: mount" "$tidefs" mount "$disk" "$mnt"
  # The keep file of a store-resident disk belongs to the model too.
  for f in "$mnt"/*; do [ -e "$f" ] && cp "$f" "$model/"; done

  # Copies in, of sizes around sectors and clusters.
  for entry in EMPTY.BIN:0 ONE.BIN:1 SECTOR.BIN:511 PAGE.BIN:4096 MID.BIN:100000 BIG.BIN:3000000; do
    name=${entry%%:*}
    head -c "${entry#*:}" /dev/urandom >"$model/$name"
    check "$kind: cp in $name" cp "$model/$name" "$mnt/$(echo "$name" | tr A-Z a-z)"
  done
  check "$kind: copies read back" same_as_model

  # Rename, over another file too; a name the disk cannot store is refused.
  check "$kind: rename" mv "$mnt/ONE.BIN" "$mnt/TWO.BIN"
  mv "$model/ONE.BIN" "$model/TWO.BIN"
  check "$kind: rename over a file" mv "$mnt/TWO.BIN" "$mnt/SECTOR.BIN"
  mv "$model/TWO.BIN" "$model/SECTOR.BIN"
  refuse "$kind: rename to a name with '*'" mv "$mnt/PAGE.BIN" "$mnt/A*B.BIN"
  refuse "$kind: create a name with '?'" touch "$mnt/A?B"
  # Two names with one 8.3 form are one file.
  check "$kind: 8.3 alias" cmp "$mnt/mid.binary" "$model/MID.BIN"

  # Times: touch -d sets the one time field (to the 2 s the format keeps);
  # a file written through the mount takes the time of its close.
  check "$kind: touch -d" touch -d "2001-02-03 04:05:06" "$mnt/MID.BIN"
  check "$kind: the time set" test "$(stat -c %Y "$mnt/MID.BIN")" = "$(date -d "2001-02-03 04:05:06" +%s)"
  check "$kind: cp -p keeps the time" cp -p "$mnt/MID.BIN" "$work/mid.copy"
  check "$kind: ... on the host too" test "$(stat -c %Y "$work/mid.copy")" = "$(date -d "2001-02-03 04:05:06" +%s)"
  check "$kind: a write" dd if="$model/MID.BIN" of="$mnt/MID.BIN" bs=100 count=1 conv=notrunc status=none
  check "$kind: stamps the close" test $(( $(date +%s) - $(stat -c %Y "$mnt/MID.BIN") )) -lt 120

  # Delete.
  check "$kind: rm" rm "$mnt/PAGE.BIN"
  rm "$model/PAGE.BIN"
  refuse "$kind: the deleted file is gone" test -e "$mnt/PAGE.BIN"

  # Truncate: shrink, then grow (zeros).
  for len in 70000 1000 250000; do
    check "$kind: truncate to $len" truncate -s $len "$mnt/MID.BIN"
    truncate -s $len "$model/MID.BIN"
  done
  # Overwrite in the middle, write past the end, append.
  head -c 5000 /dev/urandom >"$work/patch"
  check "$kind: overwrite in the middle" dd if="$work/patch" of="$mnt/BIG.BIN" bs=1000 seek=777 conv=notrunc status=none
  dd if="$work/patch" of="$model/BIG.BIN" bs=1000 seek=777 conv=notrunc status=none
  check "$kind: write past the end" dd if="$work/patch" of="$mnt/SECTOR.BIN" bs=1 seek=9000 conv=notrunc status=none
  dd if="$work/patch" of="$model/SECTOR.BIN" bs=1 seek=9000 conv=notrunc status=none
  check "$kind: append" sh -c "cat '$work/patch' >>'$mnt/BIG.BIN'"
  cat "$work/patch" >>"$model/BIG.BIN"
  check "$kind: append to an empty file" sh -c "cat '$work/patch' >>'$mnt/EMPTY.BIN'"
  cat "$work/patch" >>"$model/EMPTY.BIN"
  check "$kind: after the changes" same_as_model

  # No directories, no links.
  refuse "$kind: mkdir" mkdir "$mnt/SUB"
  refuse "$kind: symlink" ln -s BIG.BIN "$mnt/LINK"
  refuse "$kind: hard link" ln "$mnt/BIG.BIN" "$mnt/LINK"
  check "$kind: df plausible" df_plausible $size

  # Fill to ENOSPC; the full file is removed again.
  dd if=/dev/zero of="$mnt/FILL.BIN" bs=1M status=none 2>"$work/fill.err"
  check "$kind: filling ends in ENOSPC" grep -q "No space left on device" "$work/fill.err"
  avail=$(df -B1 --output=avail "$mnt" | tail -1 | tr -d ' ')
  check "$kind: df shows the disk full" test "$avail" -lt 200000
  check "$kind: rm the fill" rm "$mnt/FILL.BIN"
  check "$kind: full and emptied" same_as_model

  check "$kind: unmount" "$tidefs" umount "$mnt"
  refuse "$kind: unmounted" mountpoint -q "$mnt"
  if [ $kind = plain ]; then
    if command -v fsck.fat >/dev/null; then check "$kind: fsck.fat clean" fsck_clean "$disk"; fi
  else
    check "$kind: store check" "$tidefs" store check "$disk"
  fi
  check "$kind: remount" "$tidefs" mount "$disk" "$mnt"
  check "$kind: after a remount" same_as_model
  check "$kind: unmount again" "$tidefs" umount "$mnt"

  # Read only: two mounts share the disk, a writer is refused meanwhile.
  mkdir -p "$work/mnt2"
  check "$kind: first read-only mount" "$tidefs" mount "$disk" "$mnt" -o ro
  check "$kind: second read-only mount" "$tidefs" mount "$disk" "$work/mnt2" -o ro
  refuse "$kind: a writable mount beside readers" "$tidefs" mount "$disk" "$work/mnt2"
  refuse "$kind: read only refuses a write" sh -c "echo x >>'$mnt/BIG.BIN'"
  check "$kind: read-only mounts read back" sh -c "cmp '$model/BIG.BIN' '$mnt/BIG.BIN' && cmp '$model/BIG.BIN' '$work/mnt2/BIG.BIN'"
  check "$kind: unmount the second reader" "$tidefs" umount "$work/mnt2"
  check "$kind: unmount the first reader" "$tidefs" umount "$mnt"

  if [ $kind = store ]; then
    cp "$disk/VAZOZURU.SV3" "$work/sv3.orig"
    rm -f "$disk/VAZOZURU.SV3"
    check "store: mounts with a store file lost" "$tidefs" mount "$disk" "$mnt" -o ro
    check "store: reads back with a store file lost" same_as_model
    refuse "store: read only" touch "$mnt/NEW.TXT"
    check "store: unmount" "$tidefs" umount "$mnt"
    # Opening the store puts an empty file in the lost one's place; its
    # sectors are damage that parity repairs.
    refuse "store: check sees the lost file" "$tidefs" store check "$disk"
    check "store: repair" "$tidefs" store repair "$disk"
    check "store: repair restores the store file byte for byte" cmp "$work/sv3.orig" "$disk/VAZOZURU.SV3"
    check "store: check after the repair" "$tidefs" store check "$disk"
    check "store: mount after the repair" "$tidefs" mount "$disk" "$mnt"
    check "store: reads back after the repair" same_as_model
    check "store: unmount after the repair" "$tidefs" umount "$mnt"
  fi
done

# An exception in a request (an allocation that failed) ends that request
# with ENOMEM; the mount serves on and commits at the unmount. Test builds
# throw where TIDEFS_MOUNT_THROW says.
disk="$work/throw.dff"
check "throw: create" "$tidefs" disk create "$disk" 4
check "throw: mount" env TIDEFS_MOUNT_THROW=create "$tidefs" mount "$disk" "$mnt"
head -c 70000 /dev/urandom >"$work/throw.bin"
refuse "throw: the request that threw fails" cp "$work/throw.bin" "$mnt/A.BIN"
cp "$work/check.out" "$work/throw.out"
check "throw: ... with ENOMEM" grep -q "Cannot allocate memory" "$work/throw.out"
check "throw: the mount still serves" cp "$work/throw.bin" "$mnt/B.BIN"
check "throw: unmount commits" "$tidefs" umount "$mnt"
check "throw: the volume is sound" fsck_clean "$disk"
check "throw: mount again" "$tidefs" mount "$disk" "$mnt" -o ro
check "throw: the file is on the disk" cmp "$work/throw.bin" "$mnt/B.BIN"
refuse "throw: and the failed one is not" test -e "$mnt/A.BIN"
check "throw: unmount again" "$tidefs" umount "$mnt"

echo "mount test: $passed passed, $failed failed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
