#!/usr/bin/env bash
# Side by side on the wire: Corbel's echo server and omniORB's, both on
# loopback, measured by omniORB's load client (the shared peers) in the same
# run, interleaved: in each round every (operation, client threads) is
# measured against one server and right after against the other, the order
# turning every round. Beside calls/s and latency it reads each server's
# CPU time from /proc around every load_client run. See README.md here.
# Exit: 0 measured (goals missed or not), 1 errors or bad replies or a
# server that failed, 2 usage, 77 omniORB or the peers missing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/scripts/lib/peers.sh"

usage() {
  cat <<'EOF'
usage: bench/wire/run-wire.sh [options]
  --corbel-server PATH   use this echo_server (default: build the release preset's)
  --peers DIR            use the omniORB peers already built in DIR
                         (default: build them into build/release/peers from
                         $CORBEL_PEERS_DIR, else ../shared/peers beside the checkout)
  --dispatch-threads N   Corbel's -ORBDispatchThreads (8)
  --corbel-args "..."    more echo_server options, split on blanks
  --ops LIST             load_client ops (ping,add,echoString,echoOctets64,
                         echoOctets4K,echoOctets64K,notify)
  --threads LIST         client threads (1,8)
  --duration S           measured seconds per load_client run (3)
  --warmup S             warm-up seconds per run (1)
  --rounds R             rounds (3)
  --idle N               also ping at 8 threads with N idle connections open
                         to the server, beside the same without them
  --no-raw               skip the raw TCP echo ceiling printed after the rounds
  --perf                 perf record -g of Corbel's server during ping at 8
                         threads, after the rounds; prints the top symbols
  --keep DIR             keep the outputs (results, logs, IORs) in DIR
EOF
}

corbel_server="" peers_out="" dispatch=8 corbel_args="" keep=""
ops="ping,add,echoString,echoOctets64,echoOctets4K,echoOctets64K,notify"
threads="1,8" duration=3 warmup=1 rounds=3 idle=0 perf=0 raw=1
while [ $# -gt 0 ]; do
  case $1 in
    --corbel-server) corbel_server=${2:?}; shift 2 ;;
    --peers) peers_out=${2:?}; shift 2 ;;
    --dispatch-threads) dispatch=${2:?}; shift 2 ;;
    --corbel-args) corbel_args=${2?}; shift 2 ;;
    --ops) ops=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --duration) duration=${2:?}; shift 2 ;;
    --warmup) warmup=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --idle) idle=${2:?}; shift 2 ;;
    --perf) perf=1; shift ;;
    --no-raw) raw=0; shift ;;
    --keep) keep=${2:?}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
for n in "$dispatch" "$rounds" "$idle"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "not a count: $n" >&2; exit 2; }
done
for s in "$duration" "$warmup"; do
  [[ $s =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "not a number of seconds: $s" >&2; exit 2; }
done
[[ $threads =~ ^[0-9]+(,[0-9]+)*$ ]] || { echo "not a list of thread counts: $threads" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed for the tables" >&2; exit 2; }

# --- outputs and cleanup ---------------------------------------------------
if [ -n "$keep" ]; then
  mkdir -p "$keep" && out=$(cd "$keep" && pwd) || exit 2
else
  out=$(mktemp -d /tmp/run-wire.XXXXXX)
fi
declare -A pid=()
holder="" perf_pid=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  local p
  {
    for p in "$perf_pid" "$holder" "${pid[@]}"; do
      [ -n "$p" ] && kill -TERM "$p"
    done
    # Both servers stop cleanly on SIGTERM; one that does not is killed.
    local waited=0 alive=1
    while [ "$alive" = 1 ] && [ "$waited" -lt 50 ]; do
      alive=0
      for p in "${pid[@]}"; do kill -0 "$p" && alive=1; done
      [ "$alive" = 1 ] && sleep 0.1
      waited=$((waited + 1))
    done
    for p in "${pid[@]}"; do kill -KILL "$p"; done
    wait
  } 2>/dev/null
  [ -n "$keep" ] || rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the omniORB peers -----------------------------------------------------
if [ -n "$peers_out" ]; then
  peers_out=$(cd "$peers_out" 2>/dev/null && pwd) || { echo "no folder $peers_out" >&2; exit 2; }
  if [ ! -x "$peers_out/load_client" ] || [ ! -x "$peers_out/omni_server" ]; then
    echo "SKIP: no load_client and omni_server in $peers_out"
    exit 77
  fi
else
  peers_src=${CORBEL_PEERS_DIR:-$repo/../shared/peers}
  peers_usable_or_skip "$peers_src" "set CORBEL_PEERS_DIR or pass --peers"
  peers_out=$repo/build/release/peers
  # Built once, again when the peers' sources change.
  if [ ! -x "$peers_out/load_client" ] || [ ! -x "$peers_out/omni_server" ] ||
     [ -n "$(find "$peers_src" -newer "$peers_out/load_client" -type f)" ]; then
    echo "building the omniORB peers into $peers_out ..."
    mkdir -p "$peers_out"
    sh "$peers_src/build.sh" "$peers_out" >"$out/peers-build.log" 2>&1 ||
      { cat "$out/peers-build.log" >&2; exit 1; }
  fi
fi
load_client=$peers_out/load_client
omni_server=$peers_out/omni_server

# --- Corbel's echo server --------------------------------------------------
if [ -z "$corbel_server" ]; then
  echo "building echo_server (release preset) ..."
  if ! (cd "$repo" && cmake --preset release && cmake --build --preset release -j6 --target echo_server) \
       >"$out/corbel-build.log" 2>&1; then
    cat "$out/corbel-build.log" >&2
    exit 1
  fi
  corbel_server=$repo/build/release/examples/echo/echo_server
fi
[ -x "$corbel_server" ] || { echo "no echo_server at $corbel_server" >&2; exit 2; }

# Both servers and the idle holder need a descriptor per connection.
want_fds=$((idle + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null
  [ "$(ulimit -n)" -ge "$want_fds" ] ||
    echo "note: ulimit -n is $(ulimit -n), fewer than the $want_fds descriptors --idle $idle wants" >&2
fi

# --- servers ---------------------------------------------------------------
# start_server NAME: on a random free port, retried when it cannot listen;
# waits (10 s at most) for the IOR file. Sets pid[NAME].
start_server() {
  local name=$1 port waited
  local ior=$out/$name.ior
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    # Someone listens there already: try another port.
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    rm -f "$ior"
    if [ "$name" = corbel ]; then
      # shellcheck disable=SC2086 # --corbel-args is split on purpose
      "$corbel_server" -ORBendPoint "giop:tcp:127.0.0.1:$port" -ORBDispatchThreads "$dispatch" \
        $corbel_args --ior "$ior" >"$out/$name.out" 2>"$out/$name.err" &
    else
      "$omni_server" -ORBendPoint "giop:tcp:127.0.0.1:$port" "$ior" >"$out/$name.out" 2>"$out/$name.err" &
    fi
    pid[$name]=$!
    waited=0
    while [ ! -s "$ior" ] && kill -0 "${pid[$name]}" 2>/dev/null && [ $waited -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if [ -s "$ior" ]; then
      echo "$name server: pid ${pid[$name]}, port $port"
      return 0
    fi
    if kill -0 "${pid[$name]}" 2>/dev/null; then
      echo "$name server wrote no IOR within 10 s" >&2
      return 1
    fi
    wait "${pid[$name]}" 2>/dev/null
    unset "pid[$name]"
  done
  echo "$name server did not start (8 ports tried); its last error output:" >&2
  cat "$out/$name.err" >&2
  return 1
}

clk_tck=$(getconf CLK_TCK)
# CPU time (user + system, all threads, clock ticks) of a process so far.
cpu_ticks() {
  local stat f
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo -1; return; }
  # The fields after the command name, which may hold blanks: utime and
  # stime are the 14th and 15th of the line, the 12th and 13th from here.
  read -r -a f <<<"${stat##*) }"
  echo $((f[11] + f[12]))
}

# A server that died ends the run: what follows would measure nothing.
server_alive() {
  kill -0 "${pid[$1]}" 2>/dev/null && return 0
  echo "ERROR: the $1 server is gone; its error output:" >&2
  cat "$out/$1.err" >&2
  exit 1
}

results=$out/results.tsv
: >"$results"
failures=0

# measure ROUND SET SERVER OP THREADS: one load_client run against SERVER,
# its RESULT line appended to the results with the server's CPU per call.
# The CPU window spans the warm-up too, so it is divided by the calls of
# warm-up and measurement together, estimated at the measured rate.
measure() {
  local rnd=$1 set=$2 name=$3 op=$4 nthreads=$5
  local log=$out/load.$rnd.$set.$name.$op.$nthreads
  local before after status line
  server_alive "$name"
  before=$(cpu_ticks "${pid[$name]}")
  # A server that stops answering must not hang the run.
  timeout -k 5 $((${duration%.*} + ${warmup%.*} + 120)) \
    "$load_client" "$out/$name.ior" -t "$nthreads" -d "$duration" -w "$warmup" -ops "$op" >"$log" 2>&1
  status=$?
  after=$(cpu_ticks "${pid[$name]}")
  server_alive "$name"
  line=$(grep -m1 '^RESULT ' "$log")
  if [ $status -ne 0 ] || [ -z "$line" ]; then
    echo "ERROR: load_client against $name ($op, $nthreads threads) exited $status:" >&2
    cat "$log" >&2
    failures=$((failures + 1))
    return 1
  fi
  if [[ $line == *errors=* || $line == *bad_replies=* ]]; then
    echo "ERROR ($name, round $rnd): $line" >&2
    failures=$((failures + 1))
  fi
  local -A v=()
  local kv
  for kv in ${line#RESULT }; do v[${kv%%=*}]=${kv#*=}; done
  local cpu
  cpu=$(awk -v b="$before" -v a="$after" -v hz="$clk_tck" -v cps="${v[cps]}" -v d="$duration" -v w="$warmup" \
        'BEGIN { n = cps * (d + w); if (b < 0 || a < 0 || n <= 0) print "-"; else printf "%.2f", (a - b) / hz * 1e6 / n }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rnd" "$set" "$name" "${v[op]}" "${v[threads]}" \
    "${v[calls]}" "${v[cps]}" "${v[p50_us]}" "${v[p99_us]}" "$cpu" >>"$results"
}

# with_idle ROUND SERVER: ping at 8 threads without, then with $idle idle
# connections held open to SERVER.
with_idle() {
  local rnd=$1 name=$2 line
  measure "$rnd" idle0 "$name" ping 8
  python3 "$here/idle_conns.py" "$out/$name.ior" "$idle" >"$out/idle.$name.out" 2>&1 &
  holder=$!
  for _ in $(seq 1 600); do
    line=$(head -n 1 "$out/idle.$name.out")
    [ -n "$line" ] && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  if [[ $line == READY* ]]; then
    measure "$rnd" idle "$name" ping 8
  else
    echo "ERROR: $idle idle connections to $name could not be opened: $(cat "$out/idle.$name.out")" >&2
    failures=$((failures + 1))
  fi
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  holder=""
}

start_server corbel || exit 1
start_server omni || exit 1
echo "outputs in $out; $rounds round(s) of $duration s (+$warmup s warm-up) per run;" \
     "ops $ops; client threads $threads; Corbel: $dispatch dispatch threads${corbel_args:+, $corbel_args}"
echo "columns: calls/s, ratio corbel/omni, p50/p99 latency in us, server CPU in us per call"

IFS=, read -r -a op_list <<<"$ops"
IFS=, read -r -a thread_list <<<"$threads"
for rnd in $(seq 1 "$rounds"); do
  if [ $((rnd % 2)) -eq 1 ]; then order=(corbel omni); else order=(omni corbel); fi
  echo
  echo "== round $rnd of $rounds (${order[0]} first)"
  for nthreads in "${thread_list[@]}"; do
    for op in "${op_list[@]}"; do
      for name in "${order[@]}"; do measure "$rnd" main "$name" "$op" "$nthreads"; done
    done
  done
  if [ "$idle" -gt 0 ]; then
    for name in "${order[@]}"; do with_idle "$rnd" "$name"; done
  fi
  python3 "$here/summarize.py" "$results" --round "$rnd"
done
echo
python3 "$here/summarize.py" "$results" --summary

# --- the ceiling without an ORB --------------------------------------------
# A blocking loopback echo (a thread per connection, both ends in recv)
# pays the two wake-ups of every call and nothing else: what no server can
# beat with a blocking client.
if [ "$raw" = 1 ]; then
  echo
  echo "== ceiling: raw loopback TCP echo, no ORB (raw_echo.c), calls/s"
  if ! command -v cc >/dev/null ||
     ! cc -O2 -pthread -o "$out/raw_echo" "$here/raw_echo.c" >"$out/raw_echo.log" 2>&1; then
    echo "cannot build raw_echo.c: no ceiling"
  else
    for nthreads in "${thread_list[@]}"; do
      for size in 64 65536; do
        "$out/raw_echo" "$size" "$nthreads" "$duration" | sed 's/^RAW /  /'
      done
    done
  fi
fi

# --- perf ------------------------------------------------------------------
if [ "$perf" = 1 ]; then
  echo
  echo "== perf: Corbel's server during ping at 8 threads"
  if ! command -v perf >/dev/null; then
    echo "perf is not installed: no profile"
  elif ! perf record -o "$out/perf-check.data" -- true >"$out/perf-check.log" 2>&1; then
    echo "perf cannot record here (kernel.perf_event_paranoid is" \
         "$(cat /proc/sys/kernel/perf_event_paranoid 2>/dev/null)): no profile"
    sed 's/^/  /' "$out/perf-check.log" | head -5
  else
    perf record -g -o "$out/perf.data" -p "${pid[corbel]}" >"$out/perf-record.log" 2>&1 &
    perf_pid=$!
    sleep 0.5
    results=$out/perf-results.tsv measure perf main corbel ping 8
    awk -F'\t' '{ printf "under perf: %s calls/s, p50 %s us, p99 %s us, %s us CPU per call\n", $7, $8, $9, $10 }' \
      "$out/perf-results.tsv"
    kill -INT "$perf_pid" 2>/dev/null
    wait "$perf_pid" 2>/dev/null
    perf_pid=""
    perf report -i "$out/perf.data" --no-children --sort symbol --stdio -g none --percent-limit 0.7 \
      2>/dev/null | grep -v -e '^#' -e '^$' | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' | head -40
    if [ -n "$keep" ]; then
      echo "(the whole profile: perf report -i $out/perf.data)"
    else
      echo "(--keep DIR keeps the whole profile, perf.data)"
    fi
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo
  echo "FAILED: $failures measurement(s) with errors, bad replies or no result (see above)"
  exit 1
fi
exit 0
