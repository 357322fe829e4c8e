#!/usr/bin/env bash
# omniORB's catior decodes the IOR of an echo server listening on two
# endpoints: the type id, the IIOP profile with the first endpoint and the
# second as an alternate address, and the code sets it serves. Skips (77)
# without catior.
#   echo_catior.sh ECHO_SERVER
set -uo pipefail
server=$1
source "$(dirname "$0")/../../scripts/lib/echo-server.sh"
if ! command -v catior >/dev/null; then
  echo "SKIP: catior is missing (Debian package omniorb)"
  exit 77
fi

dir=$(mktemp -d)
trap 'kill -KILL "${ECHO_PID:-}" 2>/dev/null; rm -rf "$dir"' EXIT
second=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
echo_server_start "$server" "$dir" 0 -ORBendPoint "giop:tcp:localhost:$second" || exit 1
catior "$ECHO_IOR" | tee "$dir/catior.out"
echo "corbaloc printed: $ECHO_CORBALOC"
failed=0
expect() {
  grep -q -E "$1" "$dir/catior.out" || { echo "FAIL: catior shows no $2"; failed=1; }
}
expect 'Type ID: "IDL:Bench/Echo:1.0"' "type id"
expect "IIOP 1\.2 127\.0\.0\.1 $ECHO_PORT " "first endpoint"
expect "TAG_ALTERNATE_IIOP_ADDRESS.* $second" "second endpoint"
expect "TAG_CODE_SETS char native code set: +ISO-8859-1" "native char code set"
expect "char conversion code sets: +UTF-8" "UTF-8 as a char conversion code set"
expect "wchar native code set: +UTF-16" "native wchar code set"
case "$ECHO_CORBALOC" in
  "corbaloc::127.0.0.1:$ECHO_PORT,:"*":$second/Echo") ;;
  *) echo "FAIL: the corbaloc URL does not name both endpoints"; failed=1 ;;
esac
echo_server_stop TERM || { echo "FAIL: echo_server did not exit 0 on SIGTERM"; failed=1; }
exit $failed
