#!/usr/bin/env bash
# Installs the release build into a scratch prefix and builds the out-of-tree
# example against it with find_package(Corbel).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d examples/installed ] || exit 0
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake -S . -B build/install-check -DCMAKE_BUILD_TYPE=Release -DCORBEL_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build/install-check -j 8 >/dev/null
cmake --install build/install-check >/dev/null
cmake -S examples/installed -B "$prefix/example-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/example-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}" "$prefix/example-build/installed_example"
echo "installed package: example built and ran"
