# Starting and stopping examples/echo's echo_server from a shell script
# (sourced by scripts/run-echo.sh and the echo tests). Bash only.
#
#   echo_server_start SERVER DIR [PORT] [extra echo_server arguments...]
#     starts SERVER with --ior DIR/echo.ior and waits (10 s at most) until
#     the IOR file is there. PORT 0 or absent: a random free-looking port,
#     with another tried when that one is taken. Sets ECHO_PID, ECHO_PORT,
#     ECHO_IOR (the IOR), ECHO_CORBALOC (the URL it printed); output goes to
#     DIR/server.out and DIR/server.err. Returns 1 when it does not serve.
#   echo_server_stop [SIGNAL]
#     sends SIGNAL (TERM) and waits; returns the server's exit status.

echo_server_start() {
  local server=$1 dir=$2 port=${3:-0}
  shift 3 2>/dev/null || shift $#
  local attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    ECHO_PORT=$port
    [ "$port" != 0 ] || ECHO_PORT=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    rm -f "$dir/echo.ior"
    "$server" -ORBendPoint "giop:tcp:127.0.0.1:$ECHO_PORT" "$@" --ior "$dir/echo.ior" \
      >"$dir/server.out" 2>"$dir/server.err" &
    ECHO_PID=$!
    local waited=0
    while [ ! -s "$dir/echo.ior" ] && kill -0 "$ECHO_PID" 2>/dev/null && [ $waited -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if [ -s "$dir/echo.ior" ]; then
      # The URL is printed after the file is written: wait for that line too.
      while [ "$(wc -l <"$dir/server.out")" -lt 2 ] && [ $waited -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
      done
      ECHO_IOR=$(head -n 1 "$dir/echo.ior")
      ECHO_CORBALOC=$(sed -n 2p "$dir/server.out")
      return 0
    fi
    if kill -0 "$ECHO_PID" 2>/dev/null; then
      kill -KILL "$ECHO_PID" 2>/dev/null
      wait "$ECHO_PID" 2>/dev/null
      echo "echo_server did not write its IOR within 10 s" >&2
      return 1
    fi
    wait "$ECHO_PID" 2>/dev/null
    # A fixed port that is taken is the caller's problem; a random one is
    # tried again.
    if [ "$port" != 0 ] || ! grep -q INITIALIZE "$dir/server.err"; then
      echo "echo_server did not start:" >&2
      cat "$dir/server.err" >&2
      return 1
    fi
  done
  echo "echo_server found no free port" >&2
  return 1
}

echo_server_stop() {
  kill -"${1:-TERM}" "$ECHO_PID" 2>/dev/null
  local status=0
  { wait "$ECHO_PID"; } 2>/dev/null || status=$?
  return $status
}
