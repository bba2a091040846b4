#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
  libcli11-dev clang-format python3 g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386
  xvfb xauth fonts-liberation fonts-ipafont-gothic)
# The settings program's Wine check draws its dialogs on a virtual X display,
# in sans-serif faces with a Japanese font linked to them.
# The 32-bit Wine that runs the 32-bit ASIO build comes from the i386 architecture.
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi
