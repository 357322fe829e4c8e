#!/usr/bin/env bash
# The main job, end to end: builds the debug tree's echo_server and
# echo_client, starts the server on a free port, calls every operation of
# Bench::Echo through its IOR and through its corbaloc URL, prints each
# result, stops the server with SIGTERM and checks that it exited 0.
# Needs what scripts/install-deps.sh installs (omniORB for the client).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/echo-server.sh

echo "building echo_server and echo_client in build/debug ..."
log=$(mktemp)
if ! { cmake --preset debug && cmake --build --preset debug -j6 --target echo_server echo_client; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
server=build/debug/examples/echo/echo_server
client=build/debug/examples/echo_client/echo_client
if [ ! -x "$client" ]; then
  echo "echo_client was not built: omniORB is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo_server_start "$server" "$dir" 0 -ORBDispatchThreads 4
trap 'kill -KILL "$ECHO_PID" 2>/dev/null || true; rm -rf "$dir"' EXIT
echo "echo_server serves on port $ECHO_PORT"
echo "  $ECHO_IOR"
echo "  $ECHO_CORBALOC"

status=0
echo "-- through the IOR"
"$client" "$ECHO_IOR" || status=1
echo "-- through $ECHO_CORBALOC"
"$client" "$ECHO_CORBALOC" || status=1

if echo_server_stop TERM; then
  echo "echo_server stopped on SIGTERM, exit 0"
else
  echo "echo_server exited $? on SIGTERM" >&2
  cat "$dir/server.err" >&2
  status=1
fi
trap 'rm -rf "$dir"' EXIT
exit $status
