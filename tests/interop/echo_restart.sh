#!/usr/bin/env bash
# Persistent references across a restart: the echo server on a fixed port
# hands out its IOR and is killed (SIGKILL, no clean shutdown); a new server
# on the same port answers that old IOR string, every operation of it.
# Skips (77) without the omniORB echo_client.
#   echo_restart.sh ECHO_SERVER ECHO_CLIENT
set -uo pipefail
server=$1 client=$2
source "$(dirname "$0")/../../scripts/lib/echo-server.sh"
if [ ! -x "$client" ]; then
  echo "SKIP: echo_client was not built (omniORB is missing)"
  exit 77
fi

dir=$(mktemp -d)
trap 'kill -KILL "${ECHO_PID:-}" 2>/dev/null; rm -rf "$dir"' EXIT
echo_server_start "$server" "$dir" 0 || exit 1
old_ior=$ECHO_IOR
port=$ECHO_PORT
echo_server_stop KILL
echo "first server (port $port) killed"

echo_server_start "$server" "$dir" "$port" || exit 1
[ "$ECHO_IOR" = "$old_ior" ] && echo "the restarted server hands out the same IOR"
failed=0
"$client" "$old_ior" || { echo "FAIL: the old IOR does not reach the restarted servant"; failed=1; }
echo_server_stop TERM || { echo "FAIL: echo_server did not exit 0 on SIGTERM"; failed=1; }
exit $failed
