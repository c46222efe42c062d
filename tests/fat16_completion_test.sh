#!/usr/bin/env bash
# The bash completion of fat16 (tools/completion/fat16): options, command
# words, @DISK and host-file operands.
# Usage: fat16_completion_test.sh BUILD_DIR   (run from a scratch folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fat16="${1:?usage: fat16_completion_test.sh BUILD_DIR}/fat16"
work="$(pwd)/fat16_completion_$$"
rm -rf "$work"
mkdir -p "$work/DOVA1"
trap 'rm -rf "$work"' EXIT
cd "$work"
: >disk.img
: >notes.txt

# shellcheck source=../tools/completion/fat16
source "$root/tools/completion/fat16"

# What completing the last of WORDS offers, sorted, on one line.
offers() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _fat16
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

failed=0
while IFS='|' read -r words want; do
  read -r -a w <<<"$words"
  # A trailing "_" stands for the empty word being completed.
  [ "${w[-1]}" = _ ] && w[-1]=""
  got=$(offers "${w[@]}")
  if [ "$got" != "$want" ]; then
    echo "FAIL: completing [$words]: wanted [$want], got [$got]" >&2
    failed=1
  fi
done <<'CASES'
fat16 --vers|--version
fat16 -v -chk|-chkdsk
fat16 -copyfi|-copyfilein -copyfileout
fat16 @|@DOVA1 @disk.img @notes.txt
fat16 @di|@disk.img
fat16 @disk.img -rea|-read -readcluster -readsector
fat16 -v @disk.img -copyfilein no|notes.txt
fat16 @disk.img -copyfilein notes.txt _|
fat16 @disk.img -copyfileout NOTES.TXT no|notes.txt
fat16 @disk.img -dir _|
CASES

# Every command fat16 --help lists is offered, and no other.
if [ -x "$fat16" ] || [ -f "$fat16" ]; then
  listed=$("$fat16" --help | sed -n 's/^fat16 \(-[a-z0-9]*\) .*/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
  offered=$(offers fat16 @disk.img - | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$listed" = "$offered" ] || { echo "FAIL: --help lists [$listed], completion offers [$offered]" >&2; failed=1; }
fi
[ $failed = 0 ] && echo "fat16 completion passed"
exit $failed
