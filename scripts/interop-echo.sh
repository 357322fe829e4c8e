#!/usr/bin/env bash
# Runs another ORB's load client against Corbel's echo server over loopback:
# once through the server's IOR and once through corbaloc::HOST:PORT/Echo.
# Usage: scripts/interop-echo.sh BUILD_DIR [load_client options, e.g. -t 1,8 -d 2]
# BUILD_DIR is a configured build tree (tests on); the peers are built into
# BUILD_DIR/peers when missing, from $CORBEL_PEERS_DIR, else from
# ../shared/peers beside the checkout (needs libomniorb4-dev, omniidl and
# omniorb: scripts/install-deps.sh).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [load_client options]}" && pwd)
shift
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/lib/peers.sh"
peers_src=${CORBEL_PEERS_DIR:-$repo/../shared/peers}
if [ ! -x "$build/peers/load_client" ]; then
  peers_usable_or_skip "$peers_src" "set CORBEL_PEERS_DIR"
  "$peers_src/build.sh" "$build/peers" >/dev/null
fi
cmake --build "$build" --target wire_echo_server >/dev/null
ior=$(mktemp)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$ior"' EXIT
"$build/tests/wire_echo_server" "$ior" -ORBendPoint giop:tcp:127.0.0.1:0 -ORBDispatchThreads 4 &
server=$!
for _ in $(seq 1 100); do [ -s "$ior" ] && break; sleep 0.05; done
port=$(catior "$(cat "$ior")" | awk '/IIOP/ {print $5; exit}')
"$build/peers/load_client" "$ior" "$@"
"$build/peers/load_client" "corbaloc::127.0.0.1:$port/Echo" "$@"
