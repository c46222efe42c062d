#!/usr/bin/env bash
# End-to-end test of the tidefs program over real store folders and images:
# every command, its bad usage (exit 2) and its failure exits (exit 1).
set -u
build=${1:?usage: tidefs_cli_test.sh BUILD_DIR}
tidefs="$build/tidefs"
fat16="$build/fat16"
here=$(cd "$(dirname "$0")" && pwd)
work=$(pwd)/tidefs_cli_scratch
rm -rf "$work" && mkdir -p "$work" && cd "$work"

passed=0
failed=0
# expect STATUS DESCRIPTION -- COMMAND...
expect() {
  local want=$1 what=$2
  shift 3
  "$@" >out.txt 2>err.txt </dev/null
  local got=$?
  if [ "$got" -eq "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what: exit $got, expected $want"
    sed 's/^/  out: /' out.txt | tail -5
    sed 's/^/  err: /' err.txt | tail -5
  fi
}
# check DESCRIPTION -- COMMAND... (a plain shell condition)
check() {
  local what=$1
  shift 2
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
# json DESCRIPTION PYTHON_CONDITION: out.txt is one JSON document (as d)
# for which the condition holds.
json() {
  check "$1" -- python3 -c 'import json, sys
d = json.load(open("out.txt"))
sys.exit(0 if eval(sys.argv[1]) else 1)' "$2"
}

head -c 300000 /dev/urandom >a.bin
head -c 70000 /dev/urandom >b.bin
: >empty.bin

# Usage and help.
expect 0 "version" -- "$tidefs" --version
check "version text" -- grep -q '^tidefs [0-9]' out.txt
expect 2 "no words" -- "$tidefs"
expect 0 "help" -- "$tidefs" --help
expect 0 "store help" -- "$tidefs" store --help
expect 0 "subcommand help" -- "$tidefs" store create --help
expect 0 "scan help" -- "$tidefs" scan --help
expect 2 "unknown command" -- "$tidefs" frobnicate
check "errors go to stderr" -- grep -q "unknown command" err.txt
expect 2 "unknown subcommand" -- "$tidefs" store frobnicate
expect 2 "missing operands" -- "$tidefs" put st
expect 2 "unknown option" -- "$tidefs" store create st --colour
expect 2 "bad number" -- "$tidefs" store create st --size lots
expect 2 "option without value" -- "$tidefs" store create st --mark
expect 2 "name too long" -- "$tidefs" put st a.bin ABCDEFGHIJKLMNOP
expect 2 "disk size out of range" -- "$tidefs" disk create x.dfa 4096
expect 1 "scan a file without a store" -- "$tidefs" scan a.bin
check "the whole file was scanned" -- grep -q "^tidefs: no store found in sectors 0-$(($(stat -c %s a.bin) / 512 - 1)) of a.bin$" err.txt

# Stores and stored files.
expect 0 "store create" -- "$tidefs" store create st --size 100000 --mark 111021411
check "only the final line by default" -- [ "$(cat out.txt)" = "tidefs: created store st" ]
check "nothing on stderr" -- [ ! -s err.txt ]
expect 0 "store create, verbose" -- "$tidefs" -v store create st_v --size 100000 --mark 111021411
check "verbose: mark printed" -- grep -q "2001-11-02 14:11" out.txt
check "verbose: final line" -- grep -q "^tidefs: created store st_v$" out.txt
expect 0 "store create, quiet (flag after the command)" -- "$tidefs" store create st_q --size 100000 --quiet
check "quiet: nothing said" -- [ ! -s out.txt ] && [ ! -s err.txt ]
check "quiet: still created" -- [ -s st_q/VAZOZURU.SV9 ]
rm -rf st_v st_q
check "store file length" -- [ "$(stat -c %s st/VAZOZURU.SV9)" -eq 15360 ]
expect 0 "put plain" -- "$tidefs" put st a.bin A.BIN
expect 0 "put framed" -- "$tidefs" put st b.bin B.BIN --framed
expect 0 "put empty" -- "$tidefs" put st empty.bin E.BIN
expect 1 "put missing host file" -- "$tidefs" put st nothing.bin N.BIN
expect 1 "put into missing store" -- "$tidefs" put nostore a.bin A.BIN
expect 0 "get plain" -- "$tidefs" get st A.BIN a.out
check "plain round trip" -- cmp -s a.bin a.out
expect 0 "get framed" -- "$tidefs" get st B.BIN b.out
check "framed round trip" -- cmp -s b.bin b.out
expect 0 "get raw frames" -- "$tidefs" get st B.BIN b.frames --raw-frames
check "raw frames carry headers" -- [ "$(stat -c %s b.frames)" -eq $((70000 + 3 * 3)) ]
# Commands that only read open no store file for writing.
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
  for cmd in "store list st" "store list st --all" "get st B.BIN b.frames2 --raw-frames"; do
    # shellcheck disable=SC2086
    # A sanitizer's leak check does not run under ptrace.
    expect 0 "$cmd under strace" -- env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      strace -f -e trace=open,openat -o trace.txt "$tidefs" $cmd
    check "$cmd: no store file opened for writing" -- bash -c '! grep "VAZOZURU" trace.txt | grep -Eq "O_(WRONLY|RDWR)"'
  done
  check "the raw frames read" -- cmp -s b.frames b.frames2
fi
# A get over a host file keeps its mode, and its owner where the caller
# may give it.
chmod 0640 a.out
if [ "$(id -u)" -eq 0 ]; then chown 65534:65534 a.out; fi
owner_before=$(stat -c %u:%g a.out)
expect 0 "get over a file" -- "$tidefs" get st A.BIN a.out
check "get over a file: its bytes" -- cmp -s a.bin a.out
# (Native programs only: Windows has no POSIX mode or owner to keep.)
if [ "$(head -c 2 "$tidefs")" != '#!' ]; then
  check "get over a file: its mode" -- [ "$(stat -c %a a.out)" = 640 ]
  check "get over a file: its owner" -- [ "$(stat -c %u:%g a.out)" = "$owner_before" ]
fi
expect 0 "get empty" -- "$tidefs" get st E.BIN e.out
check "empty round trip" -- [ -f e.out ] && [ ! -s e.out ]
expect 1 "get missing name" -- "$tidefs" get st NOPE.BIN x.out
expect 0 "append at end" -- "$tidefs" put st b.bin E.BIN --append
expect 0 "get appended" -- "$tidefs" get st E.BIN e2.out
check "append round trip" -- cmp -s b.bin e2.out
expect 1 "append beyond the end" -- "$tidefs" put st b.bin E.BIN --append 999999
expect 0 "list" -- "$tidefs" store list st
check "list shows files" -- grep -q "A.BIN" out.txt
check "list hides free entries" -- bash -c '! grep -q "Kelp499" out.txt'
expect 0 "list all" -- "$tidefs" store list st --all
check "list all shows free entries" -- grep -q "Kelp499" out.txt
expect 0 "check sound store" -- "$tidefs" store check st
expect 0 "ids" -- "$tidefs" store ids st
check "ids clean" -- bash -c '! grep -q "!!!!" out.txt err.txt'
check "ids final line" -- grep -q "^tidefs: checked the sector IDs of st: every sector is in its place" out.txt
expect 0 "ids --json" -- "$tidefs" store ids st --json
json "ids --json: counts" 'd == {"command": "store ids", "store": "st", "misplaced_sectors": 0, "unreadable_store_files": 0, "message": "checked the sector IDs of st: every sector is in its place", "exit_status": 0}'

# Sector IDs out of place: exit 1, with the count.
"$tidefs" store create ids --size 100000 --mark 111021411 >/dev/null
"$tidefs" store create ids_other --size 100000 --mark 2401010101 >/dev/null
cp -r ids ids_swapped
mv ids_swapped/VAZOZURU.SV3 ids_swapped/swap && mv ids_swapped/VAZOZURU.SV5 ids_swapped/VAZOZURU.SV3 &&
  mv ids_swapped/swap ids_swapped/VAZOZURU.SV5
expect 1 "ids of two swapped store files" -- "$tidefs" store ids ids_swapped
check "swapped: mismatches listed on stderr" -- [ "$(grep -c '^!!!!' err.txt)" -eq 58 ]
check "swapped: every sector counted" -- grep -q "^tidefs: ids_swapped: 60 sectors do not carry the ID and VolumeMark of their place$" err.txt
expect 1 "ids --json of two swapped store files" -- "$tidefs" store ids ids_swapped --json
json "ids --json: the count and the error" 'd["misplaced_sectors"] == 60 and d["exit_status"] == 1 and "60 sectors" in d["error"]'
expect 1 "check --json of two swapped store files" -- "$tidefs" store check ids_swapped --json
json "check --json: the misplaced files" 'd["store_files"]["misplaced"] == ["VAZOZURU.SV3", "VAZOZURU.SV5"]'
cp -r ids ids_foreign
cp ids_other/VAZOZURU.SV4 ids_foreign/VAZOZURU.SV4
expect 1 "ids of a store file from another store" -- "$tidefs" store ids ids_foreign
check "foreign: IDs fit, so nothing listed" -- bash -c '! grep -q "!!!!" out.txt err.txt'
check "foreign: its sectors counted" -- grep -q "^tidefs: ids_foreign: 30 sectors do not carry the ID and VolumeMark of their place$" err.txt
rm ids_foreign/VAZOZURU.SV7
expect 1 "ids with a store file missing" -- "$tidefs" store ids ids_foreign
check "missing: counted too" -- grep -q "30 sectors do not .*; 1 store file could not be read$" err.txt
expect 0 "ids of the sound store" -- "$tidefs" store ids ids

# Damage, check and repair.
printf 'XXXXXXXX' | dd of=st/VAZOZURU.SV2 bs=1 seek=$((3 * 5120 + 700)) conv=notrunc status=none
expect 1 "check finds damage" -- "$tidefs" store check st
expect 1 "check --json finds damage" -- "$tidefs" store check st --json
check "check --json: valid JSON" -- python3 -m json.tool out.txt /dev/null
json "check --json: the repairable block and the file bytes in it" \
  'd["exit_status"] == 1 and d["result"] == "repairable" and d["bad_sectors"] == 1 and d["damage"] == [{"first_block": 3, "last_block": 3, "kind": "repairable", "finding": "bad sectors that parity can repair", "stored_files": [{"name": "A.BIN", "bytes": [[80352, 120527]]}]}]'
check "check --json: the error still on stderr" -- grep -q "^tidefs: store st is damaged" err.txt
expect 0 "repair one sector" -- "$tidefs" store repair st
check "repair summary" -- grep -q "^block 3: bad sectors repaired from parity" out.txt
check "repair counts" -- grep -q "1 bad sector, 1 repaired$" out.txt
rm st/VAZOZURU.SV6
expect 1 "check --json of a missing store file" -- "$tidefs" store check st --json
json "check --json names the missing file" 'd["store_files"]["missing"] == ["VAZOZURU.SV6"] and d["exit_status"] == 1'
expect 0 "repair --json re-creates it" -- cp -r st st_json
expect 0 "repair --json" -- "$tidefs" store repair st_json --json
json "repair --json: missing file re-created, result" 'd["store_files"]["missing"] == ["VAZOZURU.SV6"] and d["result"] == "repaired" and d["exit_status"] == 0'
rm -rf st_json
expect 1 "check refuses a missing file without writing" -- "$tidefs" store check st
check "check wrote nothing" -- [ ! -e st/VAZOZURU.SV6 ]
expect 0 "repair a missing file" -- "$tidefs" store repair st
expect 0 "check after repair" -- "$tidefs" store check st
expect 0 "get after repair" -- "$tidefs" get st A.BIN a2.out
check "data survives the repair" -- cmp -s a.bin a2.out
# Four corners of a rectangle in block 2: beyond parity.
for f in 0 1; do for s in 0 1; do
  printf 'YYYY' | dd of=st/VAZOZURU.SV$f bs=1 seek=$((2 * 5120 + s * 512 + 9)) conv=notrunc status=none
done; done
expect 4 "check finds damage beyond repair" -- "$tidefs" store check st
check "check names the lost bytes" -- grep -q "stored file A.BIN: bytes 40176-41167, 44640-45631 cannot be read" out.txt
expect 4 "check --json of damage beyond repair" -- "$tidefs" store check st --json
json "check --json: the unreadable bytes" \
  'd["exit_status"] == 4 and d["result"] == "unrepairable" and [(r["first_block"], r["kind"], r["stored_files"]) for r in d["damage"]] == [(2, "unrepairable", [{"name": "A.BIN", "bytes": [[40176, 80351]], "unreadable": [[40176, 41167], [44640, 45631]]}])]'
expect 0 "list --json" -- "$tidefs" store list st --json
json "list --json: the stored files" \
  '[(f["name"], f["length"], f["framed"]) for f in d["stored_files"]] == [("A.BIN", 300000, False), ("B.BIN", 70009, True), ("E.BIN", 70000, False)]'
expect 4 "repair reports unrepairable damage" -- "$tidefs" store repair st
check "unrepairable named" -- grep -q "cannot repair" err.txt
expect 4 "get of a damaged file" -- "$tidefs" get st A.BIN a3.out
check "get names the lost bytes" -- grep -q "bytes 40176-41167, 44640-45631 cannot be read" err.txt
expect 4 "get --salvage" -- "$tidefs" get st A.BIN salvaged.out --salvage
check "salvage lists the ranges" -- grep -q "unreadable: bytes 40176-41167, 44640-45631" out.txt
check "salvage keeps the length" -- [ "$(stat -c %s salvaged.out)" -eq 300000 ]
check "salvage keeps every readable byte" -- cmp -s <(head -c 40176 a.bin) <(head -c 40176 salvaged.out)
check "salvage keeps the bytes between" -- cmp -s <(tail -c +41169 a.bin | head -c 3472) <(tail -c +41169 salvaged.out | head -c 3472)
check "salvage keeps the rest" -- cmp -s <(tail -c +45633 a.bin) <(tail -c +45633 salvaged.out)
check "salvage zero-fills the lost bytes" -- [ "$(tail -c +40177 salvaged.out | head -c 992 | tr -d '\0' | wc -c)" -eq 0 ]
expect 4 "rebuild of a damaged store" -- "$tidefs" rebuild st st_copy
check "rebuild names the stored file" -- grep -q "Stored file A.BIN: bytes 40176-41167" err.txt
check "rebuild never claims a clean copy" -- bash -c '! grep -q "every sector passes" out.txt'
expect 4 "the copy keeps the damage visible" -- "$tidefs" store check st_copy
check "the copy loses the same bytes" -- grep -q "stored file A.BIN: bytes 40176-41167, 44640-45631 cannot be read" out.txt
rm st/VAZOZURU.SV1 st/VAZOZURU.SV2
expect 4 "two files missing" -- "$tidefs" store check st
expect 1 "open fails with two missing" -- "$tidefs" store repair st
check "the library's error on stderr" -- grep -q "^Volume Found Fatule Error , Correct It ? $" err.txt
expect 1 "open fails with two missing, quiet" -- "$tidefs" -q store repair st
check "quiet: the library's error still shown" -- grep -q "^Volume Found Fatule Error , Correct It ? $" err.txt
check "quiet: nothing on stdout" -- [ ! -s out.txt ]
expect 1 "ids of a missing folder" -- "$tidefs" store ids nostore
expect 1 "store delete without --force" -- "$tidefs" store delete st
check "the refusal says how" -- grep -q "^tidefs: deleting st wipes .*'tidefs store delete --force st'" err.txt
check "nothing deleted" -- [ -e st/VAZOZURU.SV0 ]
expect 0 "store delete" -- "$tidefs" store delete --force st
check "store gone" -- [ ! -e st ]
expect 1 "delete a missing store" -- "$tidefs" store delete -f st

# Disks.
expect 0 "disk create" -- "$tidefs" disk create DOVA_D 4
check "disk final line" -- grep -q "created a 4 MB disk" out.txt
expect 0 "fat16 writes into it" -- "$fat16" @DOVA_D -copyfilein a.bin A.BIN
expect 0 "disk create plain" -- "$tidefs" disk create plain.dff 3
check "plain disk length" -- [ "$(stat -c %s plain.dff)" -gt 3000000 ]

# Recovery: scatter the store over a raw image, scan it, rebuild it.
"$tidefs" store create old --size 200000 --mark 2401010101 >/dev/null
last=$(python3 "$here/../scripts/make_damaged_drive.py" DOVA_D old drive.img 5 2>/dev/null)
expect 0 "scan and rebuild" -- "$tidefs" scan drive.img --first 0 --last "$last" --choose 0 --vmap drive.vmap --out rec --rebuild DOVA_R
check "vmap saved" -- [ -s drive.vmap ]
check "raw store files written" -- [ -s rec/VAZOZURU.SV0 ]
expect 0 "disk readable after recovery" -- "$fat16" @DOVA_R -copyfileout A.BIN a3.out
check "recovered file identical" -- cmp -s a.bin a3.out
expect 0 "rebuild from the saved map" -- "$tidefs" rebuild --hardread DOVA_R2 --image drive.img --vmap drive.vmap --first 0 --last "$last" --out rec2
check "saved map gives the same store" -- cmp -s DOVA_R/VAZOZURU.SV3 DOVA_R2/VAZOZURU.SV3
expect 0 "rebuild a folder store" -- "$tidefs" rebuild DOVA_R DOVA_R3
check "folder rebuild identical" -- cmp -s DOVA_R/VAZOZURU.SV0 DOVA_R3/VAZOZURU.SV0
expect 1 "rebuild onto itself" -- "$tidefs" rebuild DOVA_R DOVA_R
# --last past the image's end is cut to its last sector; nothing beyond it is read.
expect 0 "scan with --last past the end" -- "$tidefs" scan drive.img --first 0 --last $((last + 500)) --choose 0 --out rec_cut
check "the cut is told" -- grep -q "^tidefs: --last $((last + 500)) lies past the end of drive.img ($((last + 1)) sectors): cut to its last sector, $last$" err.txt
check "nothing past the end read" -- bash -c '! grep -q "Sectors read error" out.txt err.txt'
check "the cut scan recovers the same" -- cmp -s rec/VAZOZURU.SV4 rec_cut/VAZOZURU.SV4
expect 1 "scan starting past the end" -- "$tidefs" scan drive.img --first $((last + 1)) --last $((last + 9)) --choose 0 --out rec_cut
check "start past the end told" -- grep -q "^tidefs: --first $((last + 1)) lies past the end of drive.img" err.txt
# A recovered store file that is a link fails the scan, named, and nothing
# is written: not its target, not the other files. (Native programs only:
# Wine shows a host link as the file it points to. The Windows programs run
# behind a wrapper script.)
if [ "$(head -c 2 "$tidefs")" != '#!' ]; then
  mkdir -p rec_link && printf 'outside bytes' >outside.bin && ln -sf "$(pwd)/outside.bin" rec_link/VAZOZURU.SV6
  expect 1 "scan --out onto a link" -- "$tidefs" scan drive.img --first 0 --last "$last" --choose 0 --out rec_link
  check "the refused file named" -- grep -q "^tidefs: cannot write rec_link/VAZOZURU.SV6: the recovered store is incomplete$" err.txt
  check "the link's target untouched" -- [ "$(cat outside.bin)" = "outside bytes" ]
  check "no other file written" -- [ ! -e rec_link/VAZOZURU.SV5 ]
fi
expect 1 "scan an empty image" -- "$tidefs" scan empty.bin --first 0 --last 10 --choose 0
# Without --first/--last the whole image; one store is taken without asking,
# of several the choices are named and nothing is written.
expect 1 "scan of two stores without --choose or a terminal" -- "$tidefs" scan drive.img --out rec_none
check "the choices named" -- bash -c 'grep -q "^tidefs: 2 stores found in drive.img; choose one with --choose N:$" err.txt && grep -q "^  --choose 0: VolumeMark " err.txt && grep -q "^  --choose 1: VolumeMark 2024-01-01 01:01" err.txt'
check "nothing written" -- [ ! -e rec_none ]
expect 1 "scan --json of two stores" -- "$tidefs" scan drive.img --json --out rec_none
json "scan --json lists the stores" 'len(d["stores"]) == 2 and d["stores"][1]["volume_mark"] == "2024-01-01 01:01" and d["exit_status"] == 1 and d["last"] == '"$last"
# An image past what a volume map can number: the scan says where it stops.
if [ "$(head -c 2 "$tidefs")" != '#!' ] && truncate -s $((2147483648 * 512 + 4096)) huge.img 2>/dev/null; then
  expect 1 "scan of an image past 1 TiB" -- "$tidefs" scan huge.img --first 2147483600
  check "the limit told" -- grep -q "^tidefs: huge.img holds 2147483656 sectors; a volume map numbers raw sectors up to 2147483647 (1 TiB): scanning sectors 2147483600-2147483647 only$" err.txt
  check "scanned up to the limit" -- grep -q "^tidefs: no store found in sectors 2147483600-2147483647 of huge.img$" err.txt
  rm -f huge.img
fi
"$tidefs" store create one --size 100000 >/dev/null && "$tidefs" put one b.bin B.BIN >/dev/null
cat one/VAZOZURU.SV* >one.img
expect 0 "scan of one store takes it" -- "$tidefs" scan one.img --out rec_one --rebuild one_back --json
json "scan --json: found and rebuilt" 'd["found_at"] == 0 and len(d["stores"]) == 1 and d["rebuilt_damaged_blocks"] == 0 and d["exit_status"] == 0'
expect 0 "the rebuilt store gives the file back" -- "$tidefs" get one_back B.BIN b_back.out
check "rebuilt bytes identical" -- cmp -s b.bin b_back.out
# A volume map is checked against the image before it is used: one made
# for another image is refused and nothing written, or scanned afresh.
cp drive.vmap other.vmap
one_last=$(($(stat -c %s one.img) / 512 - 1))
expect 1 "scan with another image's map" -- "$tidefs" scan one.img --vmap other.vmap --out rec_other
check "the library says why" -- grep -q "VMAP file other.vmap does not fit this drive: [0-9]* of [0-9]* sampled entries lead to no sector in 0-$one_last that carries their sector's ID" err.txt
check "the program says to scan again" -- grep -q "^tidefs: the volume map other.vmap does not fit one.img; scan again: add --rescan, or remove other.vmap$" err.txt
check "nothing written" -- [ ! -e rec_other ]
check "the map left as it was" -- cmp -s drive.vmap other.vmap
expect 1 "scan --json with another image's map" -- "$tidefs" scan one.img --vmap other.vmap --out rec_other --json
json "scan --json: refused" '"found_at" not in d and "scan again" in d["error"] and d["exit_status"] == 1'
expect 1 "rebuild --hardread with another image's map" -- "$tidefs" rebuild --hardread one_other --image one.img --vmap other.vmap --first 0 --last "$one_last" --out rec_other
check "rebuild says to scan again" -- grep -q "^tidefs: the volume map other.vmap does not fit one.img; scan again: 'tidefs scan one.img --vmap other.vmap --rescan'$" err.txt
check "no copy made" -- [ ! -e one_other ]
expect 0 "--rescan scans afresh" -- "$tidefs" scan one.img --vmap other.vmap --rescan --out rec_other --rebuild one_other
check "the rescan is told" -- grep -q "^tidefs: the volume map other.vmap did not fit one.img: scanning afresh$" err.txt
check "a new map saved" -- bash -c '[ -s other.vmap ] && ! cmp -s drive.vmap other.vmap'
expect 0 "the store comes back" -- "$tidefs" get one_other B.BIN b_other.out
check "its bytes" -- cmp -s b.bin b_other.out
expect 0 "the fitting map is used" -- "$tidefs" scan one.img --vmap other.vmap --out rec_other2
check "the same raw store files" -- cmp -s rec_other/VAZOZURU.SV7 rec_other2/VAZOZURU.SV7
expect 1 "a map that fits, but not the mark asked for" -- "$tidefs" scan one.img --vmap other.vmap --mark 2401010101 --out rec_other3
check "refused for the mark" -- grep -q "that carries their sector's ID and VolumeMark 2024-01-01 01:01" err.txt
expect 2 "--rescan without --vmap" -- "$tidefs" scan one.img --rescan
rm -rf rec_other rec_other2 rec_other3 one_other other.vmap b_other.out
expect 1 "scan a missing image" -- "$tidefs" scan nothing.img --first 0 --last 10 --choose 0
expect 1 "rebuild without a map file" -- "$tidefs" rebuild --hardread X --image drive.img --vmap none.vmap --first 0 --last 9
expect 2 "rebuild --hardread without its options" -- "$tidefs" rebuild --hardread X
expect 0 "speed" -- "$tidefs" speed drive.img --step 256
# The summary of a count and step near INT32_MAX does not overflow.
expect 0 "speed at the largest count" -- "$tidefs" speed drive.img --count 2147483647 --step 2147483647
check "speed summary" -- grep -Eq "^tidefs: read 1 sector from drive.img in [0-9.]+ s, [0-9.]+ MB/s$" out.txt
expect 1 "speed on a missing image" -- "$tidefs" speed nothing.img --count 10
# A count past the image: the reading stops at its end, and the summary
# counts the sectors read, not the ones asked for.
speed_read=$((($(stat -c %s drive.img) / 512 + 6) / 7))
expect 0 "speed past the image's end" -- "$tidefs" speed drive.img --count $((speed_read * 7 + 7000)) --step 7
check "speed counts the sectors read" -- grep -Eq "^tidefs: read $speed_read sectors from drive.img in " out.txt
expect 0 "disk delete" -- "$tidefs" disk delete DOVA_D
check "disk folder gone" -- [ ! -e DOVA_D ]

# A stale store file: one store file holds the old state of a rewritten
# block. Every trailer passes; parity cannot tell which file is stale, so
# nothing serves or launders the block until the user names the file.
expect 0 "a store for a stale file" -- "$tidefs" store create torn
expect 0 "put before the rewrite" -- "$tidefs" put torn a.bin A.BIN
cp torn/VAZOZURU.SV0 sv0.old
head -c 1000 b.bin >patch.bin
expect 0 "rewrite the start" -- "$tidefs" put torn patch.bin A.BIN --append 0
{ cat patch.bin; tail -c +1001 a.bin; } >patched.bin
cp sv0.old torn/VAZOZURU.SV0
expect 4 "check finds store files that disagree" -- "$tidefs" store check torn
check "the block is named" -- grep -q "^block 1: store files disagree; one may be stale or torn" out.txt
check "its stored file is named" -- grep -q "stored file A.BIN: bytes 0-40175 lie in blocks whose store files disagree" out.txt
check "the check names --drop" -- grep -q "tidefs store repair --drop N" out.txt
expect 4 "get serves none of it" -- "$tidefs" get torn A.BIN stale.out
check "no output file" -- [ ! -e stale.out ]
expect 4 "salvage lists the ranges" -- "$tidefs" get torn A.BIN stale.out --salvage
cat torn/VAZOZURU.SV* | md5sum >before.md5
expect 4 "repair leaves it as it is" -- "$tidefs" store repair torn
check "no store file changed" -- sh -c 'cat torn/VAZOZURU.SV* | md5sum | cmp -s - before.md5'
expect 4 "still disagrees" -- "$tidefs" store check torn
expect 2 "--drop takes 0 to 9" -- "$tidefs" store repair torn --drop 10
expect 0 "repair --drop 0 rebuilds the stale file" -- "$tidefs" store repair torn --drop 0
check "says parity cannot tell" -- grep -q "Parity cannot tell which store file is stale" out.txt
check "the dropped file is kept" -- cmp -s torn/VAZOZURU.SV0.dropped sv0.old
expect 0 "sound after the drop" -- "$tidefs" store check torn
expect 0 "get after the drop" -- "$tidefs" get torn A.BIN fixed.out
check "the rewritten bytes come back" -- cmp -s fixed.out patched.bin

# One writer: a store that another program holds is refused, not shared.
# (util-linux flock holds the lock; Wine's programs lock the Windows way.)
if command -v flock >/dev/null && [ "$(head -c 2 "$tidefs")" != '#!' ]; then
  expect 0 "a store to hold" -- "$tidefs" store create held
  expect 1 "a store another program holds" -- flock -x held/VAZOZURU.SV0 "$tidefs" store check held
  check "said it is in use" -- grep -q "in use by another program" out.txt err.txt
  expect 1 "no repair under another program" -- flock -x held/VAZOZURU.SV0 "$tidefs" store repair held
  expect 0 "free again once released" -- "$tidefs" store check held
fi

# A copy killed while it rewrote a stored file in place leaves the REWRITE
# mark (entry byte 3) with the file part new, part old. Made here by a
# finished rewrite of the start, then the mark set in block 0 as a killed
# copy leaves it (the data sector, its row and column parity and the corner
# change by the same bits, each with a fresh checksum).
set_rewrite_mark() {  # STORE ENTRY
  python3 - "$1" "$2" <<'PY'
import struct, sys
folder, entry = sys.argv[1], int(sys.argv[2])
def checksum(sector):
    s = 0
    for (w,) in struct.iter_unpack("<I", sector[:508]):
        s = ((0x80000000 if s & 1 else 0) + ((s >> 1) | (s & 0x80000000)) + w) & 0xFFFFFFFF
    return s
at = 1024 + 32 * entry + 3
k, byte = divmod(at, 496)
f, s = divmod(k, 9)
files = {n: bytearray(open(f"{folder}/VAZOZURU.SV{n}", "rb").read()) for n in (f, 9)}
delta = files[f][s * 512 + byte] ^ 1
for n, sec in ((f, s), (f, 9), (9, s), (9, 9)):
    files[n][sec * 512 + byte] ^= delta
    files[n][sec * 512 + 508:sec * 512 + 512] = struct.pack("<I", checksum(files[n][sec * 512:sec * 512 + 512]))
for n, data in files.items():
    open(f"{folder}/VAZOZURU.SV{n}", "wb").write(data)
PY
}
expect 0 "a store for a killed rewrite" -- "$tidefs" store create killed
expect 0 "put before the rewrite" -- "$tidefs" put killed a.bin A.BIN
expect 0 "put a second file" -- "$tidefs" put killed b.bin B.BIN
head -c 50000 b.bin >patch2.bin
expect 0 "rewrite the start" -- "$tidefs" put killed patch2.bin A.BIN --append 0
{ cat patch2.bin; tail -c +50001 a.bin; } >killed.want
expect 0 "the store is sound before the mark" -- "$tidefs" store check killed
check "mark set" -- set_rewrite_mark killed 0
expect 4 "check reports a killed rewrite" -- "$tidefs" store check killed
check "check names the file" -- grep -q "^  stored file A.BIN: bytes 0-299999 unverified: a copy into it stopped" out.txt
check "check says what to do" -- grep -q "1 stored file that a copy left half rewritten (unverified)" err.txt
expect 4 "check --json of a killed rewrite" -- "$tidefs" store check killed --json
json "check --json lists it" 'd["result"] == "unrepairable" and d["unverified_files"] == [{"name": "A.BIN", "unverified": [[0, 299999]], "unreadable": []}]'
expect 0 "list shows a killed rewrite" -- "$tidefs" store list killed
check "list names the file" -- grep -q "^stored file A.BIN: unverified: a copy into it stopped" out.txt
check "list names no other" -- [ "$(grep -c unverified out.txt)" -eq 1 ]
expect 0 "list --json shows it" -- "$tidefs" store list killed --json
json "list --json marks it" '[(e["name"], e["unverified"]) for e in d["stored_files"]] == [("A.BIN", True), ("B.BIN", False)]'
expect 4 "get refuses an unverified file" -- "$tidefs" get killed A.BIN killed.out
check "get says why" -- grep -q "A.BIN is unverified: a copy into it stopped" err.txt
check "get writes nothing" -- [ ! -e killed.out ]
expect 4 "salvage of a killed rewrite" -- "$tidefs" get killed A.BIN killed.out --salvage
check "salvage returns every byte the store holds" -- cmp -s killed.out killed.want
check "salvage lists it unverified" -- grep -q "^bytes 0-299999: unverified" out.txt
check "salvage says it is unverified" -- grep -q "wrote A.BIN to killed.out, unverified: a copy into it stopped" err.txt
expect 0 "the other file reads" -- "$tidefs" get killed B.BIN b.out
check "its bytes" -- cmp -s b.out b.bin
expect 4 "repair keeps the mark" -- "$tidefs" store repair killed
expect 4 "still unverified after the repair" -- "$tidefs" store check killed
expect 0 "a finished put clears it" -- "$tidefs" put killed a.bin A.BIN
expect 0 "sound again" -- "$tidefs" store check killed
expect 0 "and it reads" -- "$tidefs" get killed A.BIN killed.out
check "the new bytes" -- cmp -s killed.out a.bin
rm -rf killed killed.out killed.want patch2.bin b.out


# ---- The command line ------------------------------------------------------------
# Each row: exit status, what, then the words (run in cli/).
mkdir -p cli && cd cli
cp ../a.bin ../b.bin . && head -c 5000 /dev/urandom >-dash.bin
"$tidefs" store create cs --mark 111021411 >/dev/null
while IFS='|' read -r want what words; do
  eval "set -- $words"
  expect "$want" "$what" -- "$tidefs" "$@"
done <<'ROWS'
0|short option with its value|store create -s 50000 -m 0x10 sh
0|long option with =|store create --size=50000 --mark=16 eq
0|-- ends options: a host file named -dash.bin|put cs -- -dash.bin DASH.BIN
0|global flag after the operands|store check cs -q
0|global flags before the command|-v -q store check cs
2|no command for a group|disk
2|unknown option of a command|get cs A.BIN x --colour
2|extra operand|store check cs cs2
2|option value missing|scan a.bin --first
2|unknown command word|stor check cs
2|--store with a plain path|disk create --store plain.dfa 2
2|--plain with a store path|disk create --plain DOVA_P 2
2|--store and --plain together|disk create --store --plain DOVA_P 2
2|--framed and --append together|put cs a.bin X --framed --append
ROWS
check "the --  operand stored" -- bash -c "'$tidefs' get cs DASH.BIN dash.out >/dev/null && cmp -s -- -dash.bin dash.out"
"$tidefs" frobnicate >out.txt 2>err.txt
check "usage error: one line and a hint" -- [ "$(cat err.txt)" = "tidefs: unknown command: frobnicate
Run 'tidefs --help' for usage." ]
"$tidefs" store check cs --colour >out.txt 2>err.txt
check "usage error names the command" -- [ "$(cat err.txt)" = "tidefs: store check: unknown option --colour
Run 'tidefs store check --help' for usage." ]
expect 0 "help of a command names its options" -- "$tidefs" get --help
check "get help lists --salvage and -" -- bash -c 'grep -q -- "--salvage" out.txt && grep -q "standard output" out.txt'
check "help on stdout only" -- [ ! -s err.txt ]

# Standard input and output: - for HOSTFILE. Under Wine the wrapper turns
# "\r\n" into "\n" on the way out, so the bytes are compared as it passes them.
stdout_is() {
  if [ "$(head -c 2 "$tidefs")" = '#!' ]; then cmp -s <(sed 's/\r$//' "$1") out.txt; else cmp -s "$1" out.txt; fi
}
expect 0 "put from standard input" -- bash -c "'$tidefs' put cs - IN.BIN <a.bin"
expect 0 "get to standard output" -- "$tidefs" get cs IN.BIN -
check "stdout holds exactly the bytes" -- stdout_is a.bin
check "nothing else said" -- [ ! -s err.txt ]
expect 0 "framed put from standard input" -- bash -c "'$tidefs' put cs - FR.BIN --framed <b.bin"
expect 0 "framed get to standard output" -- "$tidefs" get cs FR.BIN -
check "framed bytes through the pipes" -- stdout_is b.bin
expect 0 "append from standard input" -- bash -c "head -c 1000 b.bin | '$tidefs' put cs - IN.BIN --append"
expect 0 "get the appended file" -- "$tidefs" get cs IN.BIN -
cat a.bin >ab.bin && head -c 1000 b.bin >>ab.bin
check "appended bytes follow" -- stdout_is ab.bin
expect 0 "empty standard input" -- bash -c "'$tidefs' put cs - NIL.BIN </dev/null"
expect 0 "get the empty file" -- "$tidefs" get cs NIL.BIN -
check "empty on stdout" -- [ ! -s out.txt ]
expect 1 "get a missing name to stdout" -- "$tidefs" get cs NOPE.BIN -
check "nothing on stdout for a failure" -- [ ! -s out.txt ]
check "no temporary file left" -- bash -c '! ls "${TMPDIR:-/tmp}"/tidefs-*.tmp 2>/dev/null | grep -q .'

# Errors carry their cause, on stderr; counts have their grammar.
while IFS='|' read -r want line words; do
  eval "set -- $words"
  expect "$want" "error: $line" -- "$tidefs" "$@"
  check "said: $line" -- grep -qxF "tidefs: $line" err.txt
  check "nothing on stdout: $line" -- [ ! -s out.txt ]
done <<'ROWS'
1|cannot read nothing.bin: No such file or directory|put cs nothing.bin N.BIN
1|cannot read cs: Is a directory|put cs cs N.BIN
1|cannot open store nostore: No such file or directory|store check nostore
1|cannot open store a.bin: Not a directory|store list a.bin
1|cannot open store nostore: No such file or directory|get nostore A.BIN x.out
1|no stored file NOPE in cs|get cs NOPE x.out
1|cannot read nothing.img: No such file or directory|speed nothing.img --count 10
1|cannot read nothing.img: No such file or directory|scan nothing.img
ROWS

# Commands that destroy data need --force; without it nothing changes.
"$tidefs" disk create DOVA_F 2 >/dev/null
"$tidefs" disk create plainf.dfa 2 >/dev/null
snapshot() { cat cs/VAZOZURU.SV* DOVA_F/VAZOZURU.SV* plainf.dfa | md5sum; }
before=$(snapshot)
while IFS='|' read -r said words; do
  eval "set -- $words"
  expect 1 "refused without --force: $*" -- "$tidefs" "$@"
  check "says what would be lost: $*" -- grep -q "$said" err.txt
  check "says how to go on: $*" -- grep -q -- "--force" err.txt
  check "nothing touched: $*" -- [ "$(snapshot)" = "$before" ]
done <<'ROWS'
cs holds a store with 4 stored files (DASH.BIN, IN.BIN, FR.BIN, ...) that a new store would destroy|store create cs
DOVA_F holds a store with 1 stored file (VOL.VOL; VOL.VOL is a disk)|store create DOVA_F
DOVA_F holds a disk that a new disk would destroy|disk create DOVA_F 3
plainf.dfa exists and a new disk would replace it|disk create plainf.dfa 3
DOVA_F holds a disk in VOL.VOL that storing a.bin there would destroy|put DOVA_F a.bin VOL.VOL
DOVA_F holds a disk in VOL.VOL that storing a.bin there would destroy|put DOVA_F a.bin vol.vol --append
deleting cs wipes its store files|store delete cs
ROWS
expect 0 "a store without stored files is re-created freely" -- "$tidefs" store create sh
expect 0 "store create --force" -- "$tidefs" store create --force cs
expect 0 "the new store is empty" -- "$tidefs" store list cs --json
check "no stored files left" -- python3 -c 'import json,sys; assert json.load(open("out.txt"))["stored_files"] == []'
expect 0 "disk create --force over a plain disk" -- "$tidefs" disk create -f plainf.dfa 3
check "the new plain disk" -- grep -q "^tidefs: created a 3 MB disk in plain file plainf.dfa (grows as files are written)$" out.txt
expect 0 "disk create --force over a store disk" -- "$tidefs" disk create --force DOVA_F 3
check "the new store disk" -- grep -q "^tidefs: created a 3 MB disk in store DOVA_F (stored file VOL.VOL)$" out.txt
expect 0 "put VOL.VOL --force" -- "$tidefs" put --force DOVA_F b.bin VOL.VOL
expect 0 "store VOL.VOL into a store without a disk" -- "$tidefs" put sh b.bin VOL.VOL

# Disk sizes: a plain number is MB; units K, M, G (powers of 1024).
while IFS='|' read -r want size mb; do
  rm -f size.dfa
  expect "$want" "disk size $size" -- "$tidefs" disk create size.dfa "$size"
  if [ "$want" -eq 0 ]; then
    check "disk size $size is $mb MB" -- grep -q "^tidefs: created a $mb MB disk in plain file size.dfa" out.txt
  else
    check "disk size $size refused, nothing made" -- [ ! -e size.dfa ]
  fi
done <<'ROWS'
0|10|10
0|10M|10
0|3mb|3
0|1G|1024
0|2048K|2
0|2047MiB|2047
2|0|
2|2048|
2|2G|
2|1.5M|
2|1000K|
2|10X|
2|M|
ROWS
expect 0 "disk create --plain" -- "$tidefs" disk create --plain pl.dff 2
check "a preallocated plain disk" -- grep -q "^tidefs: created a 2 MB disk in plain file pl.dff (data area written)$" out.txt
check "its length" -- [ "$(stat -c %s pl.dff)" -eq $((2 * 1048576 - 512)) ]
expect 0 "disk create --store" -- "$tidefs" disk create --store DOVA_S 2
check "a store disk" -- [ -s DOVA_S/VAZOZURU.SV0 ]

# JSON strings: quotes, control characters and high bytes stay valid JSON.
# (Native only: Wine turns a host name's bytes into its own code page.)
if [ "$(head -c 2 "$tidefs")" != '#!' ]; then
  odd=$'we"ird\tst\xc3\xa9'
  "$tidefs" store create "$odd" >/dev/null
  expect 0 "list --json of an odd folder name" -- "$tidefs" store list "$odd" --json
  json "the name escaped byte by byte" 'd["store"] == "we\"ird\tst\u00c3\u00a9"'
  check "one line" -- [ "$(wc -l <out.txt)" -eq 1 ]
  expect 1 "check --json of a missing folder with a backslash" -- "$tidefs" store check 'no\pe' --json
  json "the error document" 'd["error"] == "cannot open store no\\pe: No such file or directory" and d["exit_status"] == 1'
fi

# The bash completion completes commands, options and stored file names.
completion=/usr/share/bash-completion/bash_completion
if [ "$(head -c 2 "$tidefs")" != '#!' ] && [ -f "$completion" ]; then
  "$tidefs" store create comp >/dev/null && "$tidefs" put comp a.bin ALPHA.BIN >/dev/null
  while IFS='|' read -r line want; do
    got=$(PATH="$(cd "$(dirname "$tidefs")" && pwd):$PATH" bash -c '
      source "$1"; source "$2"; shift 2
      COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _tidefs; echo "${COMPREPLY[*]}"' _ "$completion" "$here/../tools/completion/tidefs" $line "")
    check "completion of '$line': $want" -- [ "$got" = "$want" ]
  done <<'ROWS'
tidefs|store put get disk scan rebuild speed mount umount
tidefs store|create list check repair ids delete
tidefs -q disk|create delete
tidefs get comp|ALPHA.BIN
ROWS
fi

# A framed stored file with damage beyond parity: named, nothing written.
"$tidefs" store create frdmg >/dev/null && "$tidefs" put frdmg b.bin FR.BIN --framed >/dev/null
for f in 0 1; do for sct in 0 1; do
  printf 'YYYY' | dd of=frdmg/VAZOZURU.SV$f bs=1 seek=$((1 * 5120 + sct * 512 + 9)) conv=notrunc status=none
done; done
expect 4 "framed get of damage beyond repair" -- "$tidefs" get frdmg FR.BIN frdmg.out
check "the lost bytes named" -- grep -q "^tidefs: FR.BIN holds damage that parity cannot repair: bytes [0-9, -]* cannot be read" err.txt
check "no host file written" -- [ ! -e frdmg.out ]
check "no temporary file left beside it" -- bash -c '! ls -a | grep -q "tidefs-.*tmp"'

# Reading commands never write: a missing store file stays missing, and a
# store on read-only media can be listed, checked and read. (Read-only
# media: a read-only bind mount for root, else a store without write
# permission.)
"$tidefs" store create rostore >/dev/null && "$tidefs" put rostore a.bin A.BIN >/dev/null
"$tidefs" put rostore b.bin FR.BIN --framed >/dev/null
rm rostore/VAZOZURU.SV4
expect 0 "framed get with a store file missing" -- "$tidefs" get rostore FR.BIN fr0.out
check "frames unpacked through parity" -- cmp -s b.bin fr0.out
expect 0 "get with a store file missing" -- "$tidefs" get rostore A.BIN ro0.out
check "read through parity" -- cmp -s a.bin ro0.out
expect 0 "list with a store file missing" -- "$tidefs" store list rostore
check "the library's listing" -- grep -Eq "^ +A.BIN +1 +0 " out.txt
check "the missing file is not re-created" -- [ ! -e rostore/VAZOZURU.SV4 ]
expect 0 "raw frames with a store file missing" -- "$tidefs" get rostore FR.BIN fr_raw.out --raw-frames
check "raw frames through parity" -- [ "$(stat -c %s fr_raw.out)" -eq $((70000 + 3 * 3)) ]
check "still not re-created" -- [ ! -e rostore/VAZOZURU.SV4 ]
ro=""
if [ "$(head -c 2 "$tidefs")" != '#!' ]; then
  if [ "$(id -u)" -ne 0 ]; then
    chmod -R a-w rostore && ro=rostore
    ro_run() { "$@"; }
  elif mkdir -p romnt && unshare -m sh -c 'mount --bind rostore romnt && mount -o remount,ro,bind romnt' 2>/dev/null; then
    ro=romnt
    ro_run() { unshare -m bash -c 'mount --bind rostore romnt && mount -o remount,ro,bind romnt && exec "$@"' _ "$@"; }
  fi
fi
if [ -n "$ro" ]; then
  expect 0 "list on read-only media" -- ro_run "$tidefs" store list "$ro"
  check "listed" -- grep -Eq "^ +A.BIN +1 " out.txt
  expect 0 "raw frames on read-only media" -- ro_run "$tidefs" get "$ro" FR.BIN - --raw-frames
  check "the frames as stored" -- cmp -s fr_raw.out out.txt
  expect 1 "check on read-only media" -- ro_run "$tidefs" store check "$ro" --json
  json "check names the missing file" 'd["store_files"]["missing"] == ["VAZOZURU.SV4"] and d["unreadable_files"] == [] and d["result"] == "repairable"'
  expect 1 "ids on read-only media" -- ro_run "$tidefs" store ids "$ro"
  check "ids names the missing file" -- grep -q "1 store file could not be read" err.txt
  expect 0 "get on read-only media" -- ro_run "$tidefs" get "$ro" A.BIN "$(pwd)/ro1.out"
  check "the bytes read" -- cmp -s a.bin ro1.out
  expect 0 "get to stdout on read-only media" -- ro_run "$tidefs" get "$ro" A.BIN -
  check "the bytes on stdout" -- cmp -s a.bin out.txt
  expect 0 "framed get on read-only media" -- ro_run "$tidefs" get "$ro" FR.BIN -
  check "the frames unpacked" -- cmp -s b.bin out.txt
  expect 1 "repair on read-only media fails" -- ro_run "$tidefs" store repair "$ro"
  check "still nothing written" -- [ ! -e rostore/VAZOZURU.SV4 ]
  chmod -R u+w rostore
fi

# No write through a link: with one store file (or the disk file) a link
# to a file outside, every command that opens it to write fails, names the
# path, and leaves the other end byte for byte as it was.
# (Native programs only: Wine shows a host link as the file it points to.)
if [ "$(head -c 2 "$tidefs")" != '#!' ]; then
"$tidefs" store create lk --size 100000 >/dev/null 2>&1
"$tidefs" put lk b.bin B.BIN >/dev/null 2>&1
"$fat16" -creatdisk lkdisk.dff 1 >/dev/null 2>&1
"$fat16" -creatdisk lk_DOVA 1 >/dev/null 2>&1
for kind in symlink hardlink; do
  # op|source (copied to lkw/DISK)|DISK|the file that becomes the link
  for case in "put|lk|t|VAZOZURU.SV3" "repair|lk|t|VAZOZURU.SV3" "fat16|lkdisk.dff|t.dff|" \
    "fat16|lk_DOVA|t_DOVA|VAZOZURU.SV3"; do
    IFS='|' read -r op source disk file <<<"$case"
    rm -rf lkw && mkdir lkw && cp -r "$source" "lkw/$disk"
    linked="lkw/$disk${file:+/$file}"
    mv "$linked" lkw/outside
    if [ "$kind" = symlink ]; then ln -s "$(pwd)/lkw/outside" "$linked"; else ln lkw/outside "$linked"; fi
    before=$(md5sum <lkw/outside)
    case $op in
      put) expect 1 "put through a $kind" -- "$tidefs" put "lkw/$disk" a.bin A.BIN ;;
      repair) expect 1 "store repair through a $kind" -- "$tidefs" store repair "lkw/$disk" ;;
      fat16) expect 1 "fat16 @$disk through a $kind" -- "$fat16" "@lkw/$disk" -copyfilein a.bin A.BIN ;;
    esac
    check "$op $disk, $kind: the other end kept" -- [ "$(md5sum <lkw/outside)" = "$before" ]
    check "$op $disk, $kind: the refusal names the path" -- grep -q "$linked" out.txt err.txt
  done
done
rm -rf lkw
fi

# A put killed before its first write leaves an empty entry owning one
# block; once another stored file follows it, the same put must still work.
# killed_put STORE NAME: the put reads a FIFO that this shell also holds
# open, so it waits for bytes once its entry is in the header (its store
# files and the FIFO both open), and is killed there.
killed_put() {
  rm -f kp.fifo && mkfifo kp.fifo
  exec 3<>kp.fifo
  "$tidefs" put "$1" kp.fifo "$2" >/dev/null 2>&1 </dev/null 3>&- &
  local pid=$! tries=0
  until ls -l "/proc/$pid/fd" 2>/dev/null | grep -q kp.fifo &&
      ls -l "/proc/$pid/fd" 2>/dev/null | grep -q VAZOZURU; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exec 3>&-
  rm -f kp.fifo
}
rm -rf kp
expect 0 "store for killed puts" -- "$tidefs" store create kp
killed_put kp KILLED
expect 0 "list after a killed put" -- "$tidefs" store list kp --json
json "the killed put left an empty entry" 'any(f["name"] == "KILLED" and f["length"] == 0 for f in d["stored_files"])'
expect 0 "a put after the killed one" -- "$tidefs" put kp b.bin NEXT
expect 0 "check names the empty leftover" -- "$tidefs" store check kp
check "the leftover is named" -- grep -q "empty leftover: stored file KILLED" out.txt
expect 0 "check --json names the empty leftover" -- "$tidefs" store check kp --json
json "the leftover in JSON" '[f["name"] for f in d["empty_leftovers"]] == ["KILLED"]'
expect 0 "the killed put again, larger" -- "$tidefs" put kp a.bin KILLED
expect 0 "get the put that was killed once" -- "$tidefs" get kp KILLED kp_a.out
check "its bytes, byte for byte" -- cmp -s a.bin kp_a.out
expect 0 "get the stored file after it" -- "$tidefs" get kp NEXT kp_b.out
check "the stored file after it is unchanged" -- cmp -s b.bin kp_b.out
expect 0 "check after the second try" -- "$tidefs" store check kp
check "no leftover after the second try" -- bash -c '! grep -q "empty leftover" out.txt'
killed_put kp GONE
expect 0 "a put after another killed one" -- "$tidefs" put kp b.bin LAST
expect 0 "check names the second leftover" -- "$tidefs" store check kp
check "the second leftover is named" -- grep -q "empty leftover: stored file GONE" out.txt
expect 0 "repair without --drop-empty keeps it" -- "$tidefs" store repair kp
check "kept and named" -- grep -q "empty leftover: stored file GONE" out.txt
expect 0 "repair --drop-empty" -- "$tidefs" store repair kp --drop-empty
check "the removal is said" -- grep -q "removed the empty leftover stored file GONE" out.txt
expect 0 "check after the removal" -- "$tidefs" store check kp
check "sound, no leftover" -- bash -c 'grep -q "is sound" out.txt && ! grep -q "empty leftover" out.txt'
expect 1 "the removed name is gone" -- "$tidefs" get kp GONE kp_gone.out
for f in KILLED:a.bin NEXT:b.bin LAST:b.bin; do
  expect 0 "get $f after the removal" -- "$tidefs" get kp "${f%%:*}" kp.out
  check "$f unchanged by the removal" -- cmp -s "${f#*:}" kp.out
done
expect 0 "the removed name can be put again" -- "$tidefs" put kp a.bin GONE
expect 0 "get it" -- "$tidefs" get kp GONE kp.out
check "its bytes" -- cmp -s a.bin kp.out
rm -rf kp kp.out kp_a.out kp_b.out kp_gone.out

# Progress bars only on a terminal: nothing of them when piped.
expect 0 "a preallocated disk, piped" -- "$tidefs" disk create --force pl.dff 4
check "no progress bar in a pipe" -- bash -c '! grep -q "writing \[" out.txt err.txt && ! grep -q $'"'"'\r'"'"' out.txt err.txt'
cd ..

echo "tidefs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
