#!/usr/bin/env bash
# Installs the release build into a scratch prefix and checks what an
# application gets there: the libraries in Corbel's own folder, headers that
# compile alone against the installed tree, and the out-of-tree examples
# built with find_package(Corbel) and run without LD_LIBRARY_PATH, from their
# build tree and installed, then built with pkg-config's corbel.pc and run.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d examples/installed ] || exit 0
unset LD_LIBRARY_PATH
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

cmake -S . -B build/install-check -DCMAKE_BUILD_TYPE=Release -DCORBEL_BUILD_TESTS=OFF \
  -DCORBEL_BUILD_EXAMPLES=OFF -DCORBEL_WERROR="${CORBEL_WERROR:-OFF}" \
  >/dev/null
cmake --build build/install-check -j 6 >/dev/null
# As the README installs: the prefix given here, not the one configured.
cmake --install build/install-check --prefix "$prefix" >/dev/null

# liborb and libpoa only in their own folder, never where other packages'
# libraries lie.
libdir=$(dirname "$(find "$prefix" -name liborb.so -print -quit)")
[ "$(basename "$libdir")" = corbel ] || fail "liborb.so installed in $libdir"
[ -e "$libdir/libpoa.so" ] || fail "libpoa.so is not beside liborb.so in $libdir"
if find "$prefix" -name 'lib*.so*' ! -path "$libdir/*" | grep .; then
  fail "libraries installed outside $libdir"
fi

# Every installed header compiles on its own with only the installed include
# root, so the installed set holds everything the public headers include.
# The parts of PortableServer.h refuse to be included alone; it covers them.
include_root="$prefix/include/corbel"
headers=$(cd "$include_root" && find . -name '*.h' | sed 's|^\./||' | sort)
[ -n "$headers" ] || fail "no headers installed"
alone=$(cd "$include_root" && grep -L 'include PortableServer/PortableServer.h instead' $headers)
echo "$alone" | xargs -P 6 -I{} sh -c \
  'echo "#include \"{}\"" | ${CXX:-c++} -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$1" -x c++ - ||
   { echo "check-install: {} does not compile alone against the installed headers" >&2; exit 255; }' \
  sh "$include_root"

cmake -S examples/installed -B "$prefix/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_INSTALL_PREFIX="$prefix/example" >/dev/null
cmake --build "$prefix/example-build" >/dev/null
cmake --install "$prefix/example-build" >/dev/null
for dir in "$prefix/example-build" "$prefix/example/bin"; do
  "$dir/installed_example"
  "$dir/poa_tour"
  # Linked with liborb alone: the ORB core must load libpoa from its folder.
  LD_DEBUG=files "$dir/orb_boot" 2>"$prefix/ld-debug.txt"
  grep -q "calling init: $libdir/libpoa.so" "$prefix/ld-debug.txt" ||
    fail "$dir/orb_boot did not load libpoa from $libdir"
done

# The same programs built with pkg-config and the compiler alone: corbel.pc,
# beside the CMake package, gives the include root, the libraries and their
# folder (also as run path, so they run without LD_LIBRARY_PATH).
command -v pkg-config >/dev/null || fail "pkg-config is missing (scripts/install-deps.sh installs it)"
pc=$(find "$prefix" -name corbel.pc -print -quit)
[ -n "$pc" ] || fail "no corbel.pc installed"
[ "$(dirname "$pc")" = "$(dirname "$libdir")/pkgconfig" ] ||
  fail "corbel.pc installed in $(dirname "$pc"), not beside the CMake package"
export PKG_CONFIG_PATH="$(dirname "$pc")"
[ "$(pkg-config --variable=prefix corbel)" = "$prefix" ] ||
  fail "corbel.pc names $(pkg-config --variable=prefix corbel) as prefix, not $prefix"
[ "$(pkg-config --variable=libdir corbel)" = "$libdir" ] ||
  fail "corbel.pc names $(pkg-config --variable=libdir corbel) as libdir, not $libdir"
for source in installed/main.cpp poa_tour.cpp orb_boot.cpp; do
  program="$prefix/pkg-config-$(basename "$source" .cpp)"
  # shellcheck disable=SC2046  # the flags are words by design
  ${CXX:-c++} -std=c++20 -Wall -Wextra -Werror "examples/$source" \
    $(pkg-config --cflags --libs corbel) -o "$program" ||
    fail "examples/$source does not build with pkg-config --cflags --libs corbel"
  "$program"
done
echo "installed package: $(echo "$headers" | wc -l) headers, none needing more; examples built" \
  "with find_package and with pkg-config, and ran"
