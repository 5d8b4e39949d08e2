#!/usr/bin/env bash
# echo-side-by-side.sh [BUILD_DIR] [CONNECTIONS] [DURATION] [ROUNDS]: our
# echo server and a reference at the same time, each with its own load, so
# that whatever the host does to the machine during a round it does to both.
# One side's server runs on CPUs 0-1 with its load on 2-3, the other's on
# 4-5 with its load on 6-7; they swap sides every round, which cancels what
# the two CPU pairs differ by (on a virtual machine, often 10-30%). Each round
# prints both rates and the ratio of messages per server CPU-second; the end
# gives the geometric mean of those ratios, over an even number of rounds.
# KZT_ECHO_SERVER and KZT_ECHO_ARGS choose our side (another build, the
# engine: "--engine epoll --threads 1"), KZT_ECHO_REFERENCE the reference
# (beast-echo-server by default, or build/release/lws-echo-server). Needs 8
# CPUs; a load on 2 CPUs must keep 2 server CPUs busy (it does at 1 KiB).
set -euo pipefail
build=${1:-build/release}
connections=${2:-256}
duration=${3:-5}
rounds=${4:-10}
[ $((rounds % 2)) -eq 0 ] || rounds=$((rounds + 1))
. "$(dirname "$0")/ports.sh"
port=$(first_port)
kzt=${KZT_ECHO_SERVER:-$build/kzt-echo-server}
read -r -a kzt_args <<<"${KZT_ECHO_ARGS:-}"
reference=${KZT_ECHO_REFERENCE:-$build/beast-echo-server}
if [ ! -x "$reference" ]; then
  echo "$reference is not built (Debian libboost-dev, libwebsockets-dev)" >&2
  exit 77
fi
if [ "$(nproc)" -lt 8 ]; then
  echo "side by side needs 8 CPUs, this machine has $(nproc)" >&2
  exit 77
fi
tick=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/echo-run.sh"
load_threads=2

# side OUT SERVER_CPUS LOAD_CPUS PORT COMMAND...: one server under its load
# (in a subshell of its own); writes "rate ticks" to OUT.
side() (
  out=$1 server_cpus=$2 load_cpus=$3 port=$4
  shift 4
  echo_load "$connections" "$duration" "$@"
  echo "$(echo "$LOAD_OUT" | awk '/^messages\/s/ {print $2}') $LOAD_TICKS" > "$out"
)

printf "%5s %12s %12s %12s %12s %8s\n" round ours ours/cpu-s reference ref/cpu-s ratio
logs=0
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then ours=("0,1" "2,3") theirs=("4,5" "6,7"); else ours=("4,5" "6,7") theirs=("0,1" "2,3"); fi
  side "$work/ours" "${ours[@]}" "$port" "$kzt" "$port" ${kzt_args[@]+"${kzt_args[@]}"} &
  side "$work/theirs" "${theirs[@]}" $((port + 1)) "$reference" $((port + 1)) &
  wait
  port=$((port + 2))
  read -r rate ticks < "$work/ours"
  read -r refRate refTicks < "$work/theirs"
  line=$(awk -v a="$rate" -v t="$ticks" -v b="$refRate" -v u="$refTicks" -v hz="$tick" \
    -v d="$duration" 'BEGIN {
      pa = t > 0 ? a * d * hz / t : 0; pb = u > 0 ? b * d * hz / u : 0
      r = pb > 0 ? pa / pb : 0
      printf "%12.0f %12.0f %12.0f %12.0f %8.3f", a, pa, b, pb, r }')
  printf "%5d %s\n" "$round" "$line"
  logs=$(awk -v s="$logs" -v r="${line##* }" 'BEGIN { printf "%.6f", s + (r > 0 ? log(r) : 0) }')
done
awk -v s="$logs" -v n="$rounds" -v c="$connections" \
  'BEGIN { printf "%d connections: geometric mean of %d ratios (messages per server CPU-second): %.3fx\n", c, n, exp(s / n) }'
