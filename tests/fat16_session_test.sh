#!/usr/bin/env bash
# End to end: the fat16 program through whole sessions (creatdisk, write,
# dir, read, chkdsk, del, format) on a plain disk and on a store disk.
# The plain disk is checked against mtools (mdir, mcopy) and dosfstools
# (fsck.fat) where they have a peer; the store disk against the plain one.
# Usage: fat16_session_test.sh BUILD_DIR   (run from a scratch folder)
set -euo pipefail

build=${1:?usage: fat16_session_test.sh BUILD_DIR}
root="$(cd "$(dirname "$0")/.." && pwd)"
fat16="$build/fat16"
[ -x "$fat16" ] || { echo "no fat16 program at $fat16" >&2; exit 1; }
# The folder name must not contain DOVA: the plain disk would count as a store.
work="$(pwd)/fat16_session_$$"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

have_mtools=0
command -v mdir >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1 && have_mtools=1
have_fsck=0
command -v fsck.fat >/dev/null 2>&1 && have_fsck=1
[ $have_mtools = 1 ] || echo "mtools not found: mtools comparisons skipped"
[ $have_fsck = 1 ] || echo "fsck.fat not found: dosfstools comparisons skipped"

# run STATUS WORDS...: runs fat16, wants exit status STATUS; stdout in $out,
# stderr in $err.
run() {
  local want=$1
  shift
  local rc=0
  out=$("$fat16" "$@" 2>stderr.txt) || rc=$?
  err=$(cat stderr.txt)
  [ "$rc" -eq "$want" ] || fail "fat16 $* exited $rc, wanted $want; output: $out; stderr: $err"
}

# fails STATUS LINE WORDS...: fat16 exits STATUS with LINE, alone, on stderr.
fails() {
  local status=$1 line=$2
  shift 2
  run "$status" "$@"
  expect "stderr of fat16 $*" "$line" "$err"
}

# expect WHAT WANT GOT
expect() {
  [ "$2" = "$3" ] || fail "$1: wanted [$2], got [$3]"
}

# The disk's files as sorted "NAME SIZE" lines.
files_of() {
  run 0 "@$1" -enumfile
  printf '%s\n' "$out" | sed '/^$/d' | sort
}

# fsck.fat on the volume of a plain disk (the disk file less its header
# sector). Only the label is allowed to draw a remark: it carries a zero
# byte by design. Prints "files used-clusters".
fsck_volume() {
  dd if="$1" of=volume.img bs=512 skip=1 status=none
  local report
  report=$(fsck.fat -n volume.img 2>&1 || true)
  local odd
  odd=$(printf '%s\n' "$report" | grep -v -e '^fsck.fat ' -e "^Label '.*' stored in boot sector is not valid" \
    -e 'Auto-removing label' -e '^Leaving filesystem unchanged' -e '^volume.img: ' -e '^$' || true)
  [ -z "$odd" ] || fail "fsck.fat found problems: $odd"
  printf '%s\n' "$report" | sed -n 's/^volume.img: \([0-9]*\) files\?, \([0-9]*\)\/[0-9]* clusters$/\1 \2/p'
}

# ---- Inputs ------------------------------------------------------------------
run 0 -gen a.bin 100 1000
run 0 -gen big.bin 40 65536
expect "size of a.bin" 100000 "$(wc -c < a.bin)"
printf 'A short text file.\r\nSecond line.\r\n' > b.txt
: > empty.bin

# ---- Exit statuses, the usage, --help and --version ------------------------------
run 2
expect "usage lines" 26 "$(printf '%s\n' "$out" | grep -c '^fat16 -')"
grep -q '^usage: fat16 \[-v\] @DISK COMMAND \[ARGS\.\.\.\]$' <<<"$out" || fail "usage without @DISK: $out"
run 0 --help
expect "--help lists every command" 27 "$(printf '%s\n' "$out" | grep -c '^fat16 -')"
grep -q '^usage: fat16 \[-v\] @DISK COMMAND' <<<"$out" || fail "--help without @DISK: $out"
grep -q '^fat16 -chkdsk diskname               | Check Lost/Crosslinked$' <<<"$out" || fail "--help: $out"
grep -q '^Exit status: ' <<<"$out" || fail "--help without the exit status: $out"
expect "--help on stderr" "" "$err"
run 0 -h
# The version is the project's own.
version=$(sed -n 's/^project(tidefs VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
run 0 --version
expect "--version" "fat16 (tidefs) $version" "$out"
run 2 -dir

# ---- A failure is one line on stderr, with its cause ---------------------------------
no_such="No such file or directory"
fails 1 "fat16: cannot open disk nosuch.dff: $no_such" @nosuch.dff -dir
expect "stdout of a missing disk" "" "$out"
fails 1 "fat16: cannot open disk nosuch.dff: $no_such" @nosuch.dff -chkdsk
fails 3 "fat16: unknown command -nosuch (fat16 --help lists the commands)" @nosuch.dff -nosuch
fails 1 "fat16: no disk given: write @DISK before the command" -dir nodisk
fails 1 "fat16: cannot open list nosuch.lst: $no_such" -wlistfat16 nosuch.lst
# -v shows the console's own texts as well.
fails 1 "fat16: cannot open disk nosuch.dff: $no_such" -v @nosuch.dff -dir
expect "-v stdout of a missing disk" "File nosuch.dff Can not open" "$(printf '%s\n' "$out" | sed '/^$/d')"
[ ! -e nosuch.dff ] || fail "a missing disk was created"
run 0 -n83 readme.txt
expect "-n83" "FileName : [readme.txt]  8.3Name : [readme  txt]  11 oFileName [readme.txt]" "$out"

# ---- One session -------------------------------------------------------------------
# session DISK KEEP: KEEP is the keep file's line ("" on a plain disk).
session() {
  local disk=$1 keep=$2
  local base=0
  [ -n "$keep" ] && base=1

  run 0 "@$disk" -dir
  grep -q "^  Total $base Files$" <<<"$out" || fail "new disk: $out"

  run 0 "@$disk" -write a.bin a.bin 65536
  expect "-write" "New*:>>" "$out"
  run 0 "@$disk" -copyfilein b.txt b.txt
  run 0 "@$disk" -copyfilein empty.bin EMPTY.BIN
  run 0 "@$disk" -copyfilein big.bin big.bin
  run 1 "@$disk" -write a.bin a.bin 65537
  expect "chunk too large" "Chunk size 65537 is out of range: 1 to 65536" "$out"
  expect "chunk too large, stderr" "fat16: Chunk size 65537 is out of range: 1 to 65536" "$err"
  fails 3 "fat16: unknown command -nosuch (fat16 --help lists the commands)" "@$disk" -nosuch
  # A missing host file leaves nothing on the disk.
  fails 1 "fat16: cannot read nosuch.bin: No such file or directory" "@$disk" -copyfilein nosuch.bin NOSUCH.BIN
  fails 1 "fat16: cannot open nosuch.bin: No such file or directory" "@$disk" -write nosuch.bin NOSUCH.BIN 100

  run 0 "@$disk" -dir
  grep -q "^  Total $((base + 4)) Files$" <<<"$out" || fail "-dir: $out"
  grep -q "^  A       BIN       100000 .* A.BIN$" <<<"$out" || fail "-dir line of A.BIN: $out"

  local want
  want=$(printf '%s\n' "A.BIN 100000" "B.TXT $(wc -c < b.txt)" "BIG.BIN 2621440" "EMPTY.BIN 0" "$keep" | sed '/^$/d' | sort)
  expect "-enumfile" "$want" "$(files_of "$disk")"

  run 0 "@$disk" -read A.BIN a.out 64000
  expect "-read" ">>" "$out"
  cmp a.bin a.out || fail "-read A.BIN"
  run 0 "@$disk" -copyfileout BIG.BIN big.out
  cmp big.bin big.out || fail "-copyfileout BIG.BIN"
  run 0 "@$disk" -copypartfileout big.bin part.out 70000 100000
  head -c 170000 big.bin | tail -c 100000 > part.want
  cmp part.want part.out || fail "-copypartfileout"
  run 0 "@$disk" -copyfileout empty.bin empty.out
  cmp empty.bin empty.out || fail "-copyfileout EMPTY.BIN"

  run 0 "@$disk" -chkdsk
  expect "-chkdsk" "Total Lost clusters is 0 " "$out"

  # -rpt and -file report on the trace: silent unless -v shows it.
  run 0 "@$disk" -rpt
  expect "-rpt" "" "$out"
  run 0 -v "@$disk" -rpt
  grep -q "^Oem  :KELP" <<<"$out" || fail "-v -rpt: $out"
  grep -q "^CheckSign : AA55 $" <<<"$out" || fail "-v -rpt: $out"
  run 0 "@$disk" -file A.BIN
  expect "-file" "" "$out"
  run 0 --verbose "@$disk" -file A.BIN
  grep -q "^FileName A       BIN $" <<<"$out" || fail "--verbose -file: $out"
  grep -q "^FileSize 100000 $" <<<"$out" || fail "--verbose -file: $out"

  run 0 "@$disk" -del A.BIN
  grep -q "A.BIN" <<<"$out" && fail "-del left A.BIN: $out"
  fails 1 "fat16: cannot open A.BIN on disk $disk: no such file" "@$disk" -read A.BIN a.out 64000
  expect "-read of a deleted file" "" "$out"
  run 1 -v "@$disk" -read A.BIN a.out 64000
  expect "-v -read of a deleted file" "File Open Error" "$out"
  fails 1 "fat16: cannot open A.BIN on disk $disk: no such file" "@$disk" -del A.BIN
  run 0 "@$disk" -chkdsk
  expect "-chkdsk after -del" "Total Lost clusters is 0 " "$out"
}

# ---- Plain disk ------------------------------------------------------------------------
run 0 -creatdisk plain.img 4
expect "-creatdisk" "$(printf 'plain.img plain.img \nTotalFat16 8093 \n>>>')" "$out"
expect "plain disk length" 4193792 "$(wc -c < plain.img)"
session plain.img ""

if [ $have_mtools = 1 ]; then
  # The same files as mtools sees them, byte for byte.
  mdir -i plain.img@@512 -b :: | sed 's|^::/||' | sort > names.mtools
  files_of plain.img | cut -d' ' -f1 > names.fat16
  cmp names.mtools names.fat16 || fail "mdir lists $(cat names.mtools), fat16 $(cat names.fat16)"
  for f in B.TXT BIG.BIN EMPTY.BIN; do
    rm -f m.out
    mcopy -n -i plain.img@@512 "::$f" m.out
    run 0 @plain.img -copyfileout "$f" f.out
    cmp m.out f.out || fail "mcopy and fat16 disagree on $f"
  done
  # A file that mtools writes reads back through fat16.
  mcopy -i plain.img@@512 b.txt ::FROMMT.TXT
  run 0 @plain.img -read FROMMT.TXT frommt.out 100
  cmp b.txt frommt.out || fail "a file written by mcopy"
  run 0 @plain.img -chkdsk
  expect "-chkdsk after mcopy" "Total Lost clusters is 0 " "$out"
fi
if [ $have_fsck = 1 ]; then
  # B.TXT, BIG.BIN, EMPTY.BIN (and FROMMT.TXT): 1 + 5120 + 0 (+ 1) clusters of 512 bytes.
  want="3 5121"
  [ $have_mtools = 1 ] && want="4 5122"
  expect "fsck.fat files and clusters" "$want" "$(fsck_volume plain.img)"
fi

# ---- -chkdsk exits 1 on damage, as fsck does -------------------------------------------
# Damage is made in the bytes of a disk file, as another tool would leave it.
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u8() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
# poke FILE OFFSET VALUE BYTES: a little-endian value of 2 or 4 bytes.
poke() {
  local v=$3 hex=""
  for ((i = 0; i < $4; i++)); do
    hex+=$(printf '\\x%02x' $(((v >> (8 * i)) & 255)))
  done
  printf "$hex" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# The volume starts at byte 512, after the header sector.
fat_at() { # FILE COPY
  echo $((512 + ($(u16 "$1" 526) + $2 * $(u16 "$1" 534)) * $(u16 "$1" 523)))
}
root_at() { fat_at "$1" "$(u8 "$1" 528)"; }
set_fat() { # FILE CLUSTER VALUE, in every FAT copy
  for ((copy = 0; copy < $(u8 "$1" 528); copy++)); do poke "$1" $(($(fat_at "$1" $copy) + 2 * $2)) "$3" 2; done
}
run 0 -creatdisk sound.img 4
run 0 @sound.img -copyfilein a.bin A.BIN  # clusters 2 to 197
run 0 @sound.img -copyfilein b.txt B.TXT  # cluster 198
run 0 @sound.img -chkdsk
expect "-chkdsk of a sound disk, stderr" "" "$err"
# WHAT, the damage, and the counts -chkdsk names.
while IFS='|' read -r what damage counts; do
  cp sound.img damaged.img
  eval "$damage"
  fails 1 "fat16: disk damaged.img has damage: $counts" @damaged.img -chkdsk
  if [ $have_fsck = 1 ]; then
    dd if=damaged.img of=volume.img bs=512 skip=1 status=none
    report=$(fsck.fat -n volume.img 2>&1 || true)
    odd=$(printf '%s\n' "$report" | grep -v -e '^fsck.fat ' -e "^Label '.*' stored in boot sector is not valid" \
      -e 'Auto-removing label' -e '^Leaving filesystem unchanged' -e '^volume.img: ' -e '^$' || true)
    [ -n "$odd" ] || fail "$what: fsck.fat finds nothing wrong"
  fi
done <<'CASES'
lost cluster|set_fat damaged.img 1000 65535|1 lost cluster, 0 cross-links, 0 broken chains, 0 size mismatches, 0 bad starts
cross-link|poke damaged.img $(($(root_at damaged.img) + 32 + 26)) 2 2|1 lost cluster, 1 cross-link, 1 broken chain, 0 size mismatches, 0 bad starts
size mismatch|poke damaged.img $(($(root_at damaged.img) + 32 + 28)) 5000 4|0 lost clusters, 0 cross-links, 0 broken chains, 1 size mismatch, 0 bad starts
chain cut short|set_fat damaged.img 100 65535|97 lost clusters, 0 cross-links, 0 broken chains, 1 size mismatch, 0 bad starts
CASES

run 0 -format plain.img
expect "-format" "$(printf 'plain.img open ok\n  Total 0 Files')" "$out"
expect "-enumfile after -format" "" "$(files_of plain.img)"
if [ $have_mtools = 1 ]; then
  listing=$(mdir -i plain.img@@512 :: 2>&1 || true)
  grep -q "^No files$" <<<"$listing" || fail "mdir after -format: $listing"
fi
[ $have_fsck = 1 ] && expect "fsck.fat after -format" "0 0" "$(fsck_volume plain.img)"

# ---- Store disk ------------------------------------------------------------------------
store="$work/DOVA"
run 0 -creatdisk "$store" 4
for n in 0 1 2 3 4 5 6 7 8 9; do
  [ -f "$store/VAZOZURU.SV$n" ] || fail "store file $n missing"
done
session "$store" "KELPKEEP.KEP 51200"
run 0 "@$store" -copyfileout KELPKEEP.KEP keep.out
head -c 51200 /dev/zero | tr '\0' 'D' > keep.want
cmp keep.want keep.out || fail "keep file"
run 0 -format "$store"
expect "-format of the store disk" "$(printf '%s open ok\n' "$store")" "$(printf '%s\n' "$out" | head -1)"
expect "-enumfile after -format" "KELPKEEP.KEP 51200" "$(files_of "$store")"
run 0 "@$store" -chkdsk
expect "-chkdsk after -format" "Total Lost clusters is 0 " "$out"

# Commands that only read write nothing: md5 of the disk file (and of every
# store file) before and after each, on a plain disk whose FAT copies differ
# and on a store disk; -chkdsk reports the copies as a finding.
sums() { md5sum "$@" | cut -d' ' -f1 | tr '\n' ' '; }
run 0 -creatdisk ro.dff 2
run 0 @ro.dff -copyfilein "$root/README.md" R.TXT
# Cluster 60 marked in use in the first FAT copy only (the FAT starts at
# byte 1024, after the header and boot sectors).
printf '\377\377' | dd of=ro.dff bs=1 seek=$((1024 + 2 * 60)) conv=notrunc status=none
ro_store="$work/ro_DOVA"
run 0 -creatdisk "$ro_store" 2
run 0 "@$ro_store" -copyfilein "$root/README.md" R.TXT
echo R.TXT >ro.lst
for disk in ro.dff "$ro_store"; do
  if [ "$disk" = ro.dff ]; then files=(ro.dff); else files=("$ro_store"/VAZOZURU.SV*); fi
  for words in "-dir" "-bdir" "-enumfile" "-rpt" "-fat 0 10" "-file R.TXT" "-readcluster 2" "-readsector 1" \
    "-read R.TXT ro.out 100" "-bread ro.lst" "-copyfileout R.TXT ro.out" "-copypartfileout R.TXT ro.out 0 10" \
    "-chkdsk"; do
    before=$(sums "${files[@]}")
    want=0
    [ "$disk" = ro.dff ] && [ "$words" = -chkdsk ] && want=1
    # shellcheck disable=SC2086
    run $want "@$disk" $words
    expect "md5 after fat16 @$disk $words" "$before" "$(sums "${files[@]}")"
    if [ $want = 1 ]; then
      expect "-chkdsk names the copies" "yes" "$(grep -q 'FAT copies that differ' stderr.txt && echo yes)"
    fi
  done
done
# A store missing one store file is completed by a listing; the other nine
# files keep their bytes.
rm "$ro_store/VAZOZURU.SV5"
before=$(sums "$ro_store"/VAZOZURU.SV[012346789])
run 0 "@$ro_store" -dir
[ -f "$ro_store/VAZOZURU.SV5" ] || fail "the missing store file was not completed"
expect "md5 of the other store files after -dir" "$before" "$(sums "$ro_store"/VAZOZURU.SV[012346789])"

echo "fat16 sessions passed"
