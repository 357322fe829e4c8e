#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# libclang-rt: the fuzz preset's libFuzzer runtime. omniORB (omniorb,
# omniidl, libomniorb4-dev) is a peer for the interoperability tests and the
# echo example's client, never a dependency of the library.
packages=(cmake g++ clang libclang-rt-14-dev make pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev omniorb omniidl libomniorb4-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
