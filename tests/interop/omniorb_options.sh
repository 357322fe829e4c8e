#!/usr/bin/env bash
# A launch line written for an omniORB server starts the echo server
# unchanged: omniORB's spellings of the options (trace level and file,
# message size, a configuration file), and the echo client of omniORB is
# served; the trace file holds a line for each request. Skips (77) without
# the omniORB echo_client.
#   omniorb_options.sh ECHO_SERVER ECHO_CLIENT
set -uo pipefail
server=$1 client=$2
source "$(dirname "$0")/../../scripts/lib/echo-server.sh"
if [ ! -x "$client" ]; then
  echo "SKIP: echo_client was not built (omniORB is missing)"
  exit 77
fi

dir=$(mktemp -d)
trap 'kill -KILL "${ECHO_PID:-}" 2>/dev/null; rm -rf "$dir"' EXIT
printf '# as an omniORB configuration file would say it\ngiopMaxMsgSize = 4194304\n' >"$dir/orb.cfg"
echo_server_start "$server" "$dir" 0 -ORBconfigFile "$dir/orb.cfg" -ORBtraceLevel 10 \
  -ORBtraceFile "$dir/trace" -ORBgiopMaxMsgSize 8388608 || exit 1
failed=0
"$client" "$ECHO_IOR" || { echo "FAIL: the echo client was not served"; failed=1; }
echo_server_stop TERM || { echo "FAIL: echo_server did not exit 0 on SIGTERM"; failed=1; }
grep -q '"echoString"' "$dir/trace" || { echo "FAIL: no request line in the trace file"; failed=1; }
grep -q 'connection opened' "$dir/trace" || { echo "FAIL: no connection line in the trace file"; failed=1; }
exit $failed
