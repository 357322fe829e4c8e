#!/usr/bin/env bash
# Interoperability with a real peer: omniORB's load client (the shared
# peers' load_client) calls every operation of the Corbel echo server, with
# 1 and 8 threads, through the IOR and through the corbaloc URL; every call
# must succeed with the right reply. Skips (77) where the peers folder or
# omniORB is missing, saying which.
#   echo_load_client.sh ECHO_SERVER PEERS_DIR OUT_DIR
# $CORBEL_PEERS_DIR, when set, names the peers folder instead of PEERS_DIR.
set -uo pipefail
server=$1 peers=${CORBEL_PEERS_DIR:-$2} out=$3
source "$(dirname "$0")/../../scripts/lib/echo-server.sh"

source "$(dirname "$0")/../../scripts/lib/peers.sh"
peers_usable_or_skip "$peers" "it comes with the test machines, not with the project; set CORBEL_PEERS_DIR"
# Built once per build tree, again when the peers' sources change.
mkdir -p "$out"
if [ ! -x "$out/load_client" ] || [ -n "$(find "$peers" -newer "$out/load_client" -type f)" ]; then
  sh "$peers/build.sh" "$out" >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
fi

dir=$(mktemp -d)
trap 'kill -KILL "${ECHO_PID:-}" 2>/dev/null; rm -rf "$dir"' EXIT
echo_server_start "$server" "$dir" 0 -ORBDispatchThreads 8 || exit 1

failed=0
# One run of `ops` (a comma list): a RESULT line for each operation at 1
# and at 8 threads, none with errors or bad replies, every two-way one with
# calls made. A oneway client can outrun the server and sit in flow control
# for a whole short run, so a notify line may count no calls; the server's
# count of notifications shows that they arrived.
run() {
  local target=$1 ops=$2 duration=$3
  echo "-- load_client $target ($ops, $duration s)"
  "$out/load_client" "$target" -t 1,8 -d "$duration" -w 0.05 -ops "$ops" >"$dir/load.out" 2>&1
  local status=$?
  cat "$dir/load.out"
  local expected results bad
  expected=$(( $(echo "$ops" | tr ',' '\n' | wc -l) * 2 ))
  results=$(grep -c '^RESULT ' "$dir/load.out")
  bad=$(grep '^RESULT ' "$dir/load.out" | grep -c -E 'errors=|bad_replies=|op=[^n].* calls=0 ')
  if [ $status -ne 0 ] || [ "$results" -ne "$expected" ] || [ "$bad" -ne 0 ]; then
    echo "FAIL: load_client exit $status, $results RESULT lines ($expected expected), $bad failed"
    failed=1
  fi
}
# Oneways are sent faster than a server runs them, and the client waits at
# exit until the server has read them all: notify gets a short run.
twoway=ping,add,echoString,echoOctets64,echoOctets4K,echoOctets64K
run "$dir/echo.ior" "$twoway" 0.3
run "$dir/echo.ior" notify 0.05
run "$ECHO_CORBALOC" "$twoway" 0.2
run "$ECHO_CORBALOC" notify 0.05

if ! echo_server_stop TERM; then
  echo "FAIL: echo_server did not exit 0 on SIGTERM"
  failed=1
fi
cat "$dir/server.err"
notified=$(sed -n 's/.*stopped after \([0-9]*\) notifications.*/\1/p' "$dir/server.err")
if [ "${notified:-0}" -eq 0 ]; then
  echo "FAIL: the server ran no notify"
  failed=1
fi
exit $failed
