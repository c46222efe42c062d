#!/usr/bin/env bash
# The randomized model test of tidefs mount (tests/mount_model.py) with a
# few seeds. SEEDS="..." and OPS=n change them. Skips as tests/mount_test.sh
# does when FUSE cannot be used here.
set -u
build=${1:?usage: mount_model_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
tidefs="$build/tidefs"
work=$(mktemp -d "${TMPDIR:-/tmp}/tidefs_mount_model.XXXXXX")
trap 'mountpoint -q "$work/mnt" 2>/dev/null && fusermount3 -u -z "$work/mnt"; rm -rf "$work"' EXIT
skip() {
  echo "mount model test: skipped ($1)"
  exit 0
}
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v fusermount3 >/dev/null || skip "no fusermount3"
command -v python3 >/dev/null || skip "no python3"
mkdir -p "$work/mnt"
"$tidefs" disk create "$work/probe.dff" 1 >/dev/null 2>&1 || skip "cannot create a disk"
"$tidefs" mount "$work/probe.dff" "$work/mnt" >"$work/probe.out" 2>&1 || skip "cannot mount: $(head -c 200 "$work/probe.out")"
"$tidefs" umount "$work/mnt" >/dev/null 2>&1 || { fusermount3 -u -z "$work/mnt"; skip "cannot unmount"; }
rm -rf "$work/mnt"
failed=0
for seed in ${SEEDS:-1 2 3}; do
  mkdir -p "$work/$seed"
  python3 "$here/mount_model.py" "$tidefs" "$work/$seed" --seed "$seed" --ops "${OPS:-400}" || failed=$((failed + 1))
done
[ "$failed" -eq 0 ]
