#!/usr/bin/env bash
# echo-compare.sh [BUILD_DIR] [DURATION]: echo throughput and latency of
# kzt-echo-server on its default road (a thread per connection) beside
# beast-echo-server (Boost.Beast, a thread per connection), in one run under
# the same load: kzt-wsload, 1 KiB text, one message in flight per connection,
# 64 and 256 connections. Both servers are pinned to CPUs 0-1, the load
# generator to CPUs 2-5. Each row: messages per second, p99 latency, the
# server's CPU seconds, messages per server CPU-second (steadier than the
# rate on a busy machine), and our rate as a ratio to the reference's.
set -euo pipefail
build=${1:-build/release}
duration=${2:-10}
tick=$(getconf CLK_TCK)
port=$((20000 + RANDOM % 20000))
kzt=${KZT_ECHO_SERVER:-$build/kzt-echo-server}  # another build of ours, for a before/after
if [ ! -x "$build/beast-echo-server" ]; then
  echo "beast-echo-server is not built (Debian libboost-dev)" >&2
  exit 77
fi

. "$(dirname "$0")/echo-run.sh"

declare -A rates
run() {  # NAME CONNECTIONS COMMAND...
  local name=$1 connections=$2
  shift 2
  echo_load "$connections" "$duration" "$@"
  local rate p99 ratio
  rate=$(echo "$LOAD_OUT" | awk '/^messages\/s/ {print $2}')
  p99=$(echo "$LOAD_OUT" | awk '/^latency/ {print $8}')
  rates["$name/$connections"]=$rate
  ratio=""
  if [ -n "${rates["beast/$connections"]:-}" ] && [ "$name" != beast ]; then
    ratio=$(awk -v a="$rate" -v b="${rates["beast/$connections"]}" 'BEGIN {printf "%.2fx", a / b}')
  fi
  awk -v n="$name" -v c="$connections" -v r="$rate" -v p="$p99" -v t="$LOAD_TICKS" \
      -v hz="$tick" -v d="$duration" -v x="$ratio" 'BEGIN {
        cpu = t / hz; per = 0; if (cpu > 0) per = r * d / cpu
        printf "%-16s %6d %12.0f %10s %8.2f %12.0f %8s\n", n, c, r, p, cpu, per, x }'
  port=$((port + 1))
}

printf "%-16s %6s %12s %10s %8s %12s %8s\n" server conns msg/s p99-ms cpu-s msg/cpu-s ratio
for connections in 64 256; do
  run beast "$connections" "$build/beast-echo-server" "$port"
  run kzt "$connections" "$kzt" "$port"
done
