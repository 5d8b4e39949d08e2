#!/usr/bin/env bash
# engine-compare.sh [BUILD_DIR] [DURATION]: echo throughput of kzt-echo-server
# with a thread per connection, on the epoll engine, and of lws-echo-server,
# all under the same load (kzt-wsload, 1 KiB text, one message in flight per
# connection) at 64, 256 and 1,024 connections. Servers are pinned to CPUs 0-1,
# the load generator to CPUs 2-5; each row gives messages per second, the p99
# latency and messages per server CPU-second (user + system time the server
# used during the run). The engine runs on 1, 2 and its default number of IO
# threads (twice the CPUs it may run on); beast-echo-server (a thread per
# connection, where Boost is installed) and lws-echo-server are the references.
set -euo pipefail
build=${1:-build/release}
duration=${2:-10}
tick=$(getconf CLK_TCK)
. "$(dirname "$0")/ports.sh"
port=$(first_port)

. "$(dirname "$0")/echo-run.sh"

run() {  # NAME CONNECTIONS COMMAND...
  local name=$1 connections=$2
  shift 2
  echo_load "$connections" "$duration" "$@"
  local rate p99
  rate=$(echo "$LOAD_OUT" | awk '/^messages\/s/ {print $2}')
  p99=$(echo "$LOAD_OUT" | awk '/^latency/ {print $8}')
  awk -v n="$name" -v c="$connections" -v r="$rate" -v p="$p99" -v t="$LOAD_TICKS" -v hz="$tick" \
      -v d="$duration" 'BEGIN {
        cpu = t / hz; per = 0; if (cpu > 0) per = r * d / cpu
        printf "%-20s %6d %12.0f %8s %10.2f %16.0f\n", n, c, r, p, cpu, per }'
  port=$((port + 1))
}

printf "%-20s %6s %12s %8s %10s %16s\n" server conns msg/s p99-ms cpu-s msg/cpu-s
for connections in 64 256 1024; do
  run "thread-per-conn" "$connections" "$build/kzt-echo-server" "$port"
  run "epoll (1 thread)" "$connections" "$build/kzt-echo-server" "$port" --engine epoll --threads 1
  run "epoll (2 threads)" "$connections" "$build/kzt-echo-server" "$port" --engine epoll --threads 2
  run "epoll (default)" "$connections" "$build/kzt-echo-server" "$port" --engine epoll
  if [ -x "$build/beast-echo-server" ]; then
    run "beast" "$connections" "$build/beast-echo-server" "$port"
  fi
  if [ -x "$build/lws-echo-server" ]; then
    run "libwebsockets" "$connections" "$build/lws-echo-server" "$port"
  fi
done
