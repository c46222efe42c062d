#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages.
# Only missing packages are installed; apt's lists are refreshed only then.
#   scripts/install-deps.sh            the Linux build, tests and demo
#   scripts/install-deps.sh PKG...     exactly these packages (":i386" ones
#                                      add the i386 architecture first)
set -euo pipefail

if [ $# -gt 0 ]; then
  packages=("$@")
else
  packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
            mtools dosfstools par2 hyperfine python3 scdoc pkg-config dpkg-dev man-db libcli11-dev
            libfuse3-dev fuse3 strace)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
