#!/usr/bin/env bash
# A server started without any endpoint option listens on a free port once
# it makes its first reference, and that reference, as omniORB's echo
# client reads it, reaches the server: every operation answered. Skips (77)
# without the omniORB echo_client.
#   default_endpoint.sh WIRE_ECHO_SERVER ECHO_CLIENT
set -uo pipefail
server=$1 client=$2
if [ ! -x "$client" ]; then
  echo "SKIP: echo_client was not built (omniORB is missing)"
  exit 77
fi

dir=$(mktemp -d)
trap 'kill -KILL "${pid:-}" 2>/dev/null; rm -rf "$dir"' EXIT
"$server" "$dir/echo.ior" >"$dir/server.out" 2>"$dir/server.err" &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$dir/echo.ior" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$dir/echo.ior" ]; then
  echo "FAIL: the server wrote no reference"
  cat "$dir/server.err"
  exit 1
fi
failed=0
if command -v catior >/dev/null; then
  # The profile names a port, never 0.
  catior "$(head -n 1 "$dir/echo.ior")" | grep -E "IIOP 1\.2 " | tee "$dir/profile"
  grep -qE "IIOP 1\.2 [^ ]+ 0 " "$dir/profile" && { echo "FAIL: port 0 published"; failed=1; }
fi
"$client" "$(head -n 1 "$dir/echo.ior")" || { echo "FAIL: the reference does not reach the server"; failed=1; }
kill -TERM "$pid"
wait "$pid" || { echo "FAIL: the server did not exit 0 on SIGTERM"; failed=1; }
exit $failed
