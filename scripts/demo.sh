#!/usr/bin/env bash
# The main job: a protected disk, end to end.
#   1. create a disk inside a store;
#   2. copy a folder of files in, and list them;
#   3. delete one store file and corrupt scattered sectors of the others;
#   4. reopen and repair the store;
#   5. copy everything out and prove with checksums that nothing was lost;
#   6. mount the disk as a directory (tidefs mount, FUSE) and use it with
#      ls, df, sha256sum and cp, then unmount (skipped without /dev/fuse);
#   7. then lose the host file system too: scatter the store's sectors over a
#      raw "drive" image with junk and an older store, scan it, rebuild the
#      store from raw sectors and read every file back again.
# Ends with a summary. Exits non-zero if any file differs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
echo "== building =="
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFS_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
fat16="$root/build/demo/fat16"
tidefs="$root/build/demo/tidefs"

work="$root/build/demo-work"
rm -rf "$work"
mkdir -p "$work/files" "$work/out" "$work/out2"
cd "$work"
disk="$work/DOVA_DISK"

step() { printf '\n== %s ==\n' "$*"; }

step "a folder of files to protect"
head -c 1000000 /dev/urandom >files/PHOTO.RAW
head -c 250000 /dev/urandom >files/ARCHIVE.ZIP
seq 1 20000 >files/NUMBERS.TXT
printf 'TIDEFS keeps this line safe.\n' >files/README.TXT
: >files/EMPTY.DAT
head -c 4100000 /dev/urandom >files/VIDEO.BIN
(cd files && sha256sum -- * | sort -k2) >before.sha
ls -l files

step "1. create a 16 MB disk inside a store ($disk)"
"$fat16" -creatdisk "$disk" 16
ls "$disk"

step "2. copy the files in and list the disk"
for f in files/*; do
  "$fat16" "@$disk" -copyfilein "$f" "$(basename "$f")" >/dev/null
done
"$fat16" "@$disk" -dir

step "3. damage: delete one store file, corrupt scattered sectors of the others"
rm "$disk/VAZOZURU.SV7"
damaged=0
store_len=$(stat -c %s "$disk/VAZOZURU.SV0")
blocks=$((store_len / 5120))
# One bad sector in every 7th block, in a file and sector that move along.
for ((b = 3; b < blocks; b += 7)); do
  f=$(((b / 7) % 10)); [ "$f" -eq 7 ] && f=8
  s=$(((b * 3) % 10))
  printf 'DAMAGED!' | dd of="$disk/VAZOZURU.SV$f" bs=1 seek=$((b * 5120 + s * 512 + 40)) conv=notrunc status=none
  damaged=$((damaged + 1))
done
echo "deleted VAZOZURU.SV7 ($blocks blocks lost with it) and corrupted $damaged scattered sectors"
set +e
"$tidefs" store check "$disk"
check_status=$?
set -e
echo "(store check exit status: $check_status)"

step "4. reopen and repair the store"
"$tidefs" store repair "$disk" | tee repair.log
"$tidefs" store check "$disk"

step "5. copy everything out and compare checksums"
for f in files/*; do
  "$fat16" "@$disk" -copyfileout "$(basename "$f")" "out/$(basename "$f")" >/dev/null
done
(cd out && sha256sum -- * | sort -k2) >after.sha
diff before.sha after.sha
echo "all $(wc -l <before.sha) files identical after the repair"

step "6. mount the protected disk as a directory"
mounted="skipped (no /dev/fuse or fusermount3, or mounting is not permitted here)"
mkdir -p "$work/mnt"
if [ -c /dev/fuse ] && command -v fusermount3 >/dev/null && "$tidefs" mount "$disk" "$work/mnt"; then
  ls -l "$work/mnt"
  df -h "$work/mnt"
  (cd "$work/mnt" && sha256sum -- $(cd "$root/build/demo-work/files" && ls) | sort -k2) >mounted.sha
  diff before.sha mounted.sha
  cp "$root/README.md" "$work/mnt/README.MD"
  cmp "$root/README.md" "$work/mnt/README.MD"
  "$tidefs" umount "$work/mnt"
  "$fat16" "@$disk" -copyfileout README.MD readme.back >/dev/null
  cmp "$root/README.md" readme.back
  mounted="every file identical through the mount (sha256); README.MD copied in with cp, read back after unmount"
  echo "$mounted"
else
  echo "mount: $mounted"
fi

step "7. the host file system is gone: recover the store from raw sectors"
"$tidefs" store create "$work/OLDSTORE" --size 400000 --mark 2401010101 >/dev/null
last=$(python3 "$root/scripts/make_damaged_drive.py" "$disk" "$work/OLDSTORE" drive.img 11)
echo "raw drive image: drive.img, sectors 0 to $last"
"$tidefs" -v scan drive.img --first 0 --last "$last" --step 1 --choose 0 --vmap disk.vmap \
  --out "$work/recovered" --rebuild "$work/DOVA_REBUILT" | tr '\r' '\n' | grep -v '^\s*$' |
  sed 's/Working:.*100% OK\./Working: 100% OK./' | tail -n 12
for f in files/*; do
  "$fat16" "@$work/DOVA_REBUILT" -copyfileout "$(basename "$f")" "out2/$(basename "$f")" >/dev/null
done
(cd out2 && sha256sum -- * | sort -k2) >rebuilt.sha
diff before.sha rebuilt.sha
echo "all $(wc -l <before.sha) files identical after recovery from raw sectors"

repaired_line=$(grep -E "^tidefs: store .* repaired" repair.log | sed 's/^tidefs: //')
cat <<EOF

== summary ==
protected disk:   $disk (16 MB FAT16 volume in ten store files of $((store_len / 1024)) KiB)
files:            $(wc -l <before.sha), $(du -cb files/* | tail -1 | cut -f1) bytes
damage:           store file VAZOZURU.SV7 deleted, $damaged more sectors corrupted
repair:           $repaired_line
read back:        every file identical (sha256)
mount:            $mounted
raw recovery:     store sectors scattered over a $(( $(stat -c %s drive.img) / 1024 )) KiB image with junk and an older store;
                  scanned, mapped, rebuilt into $work/DOVA_REBUILT, every file identical (sha256)
EOF
