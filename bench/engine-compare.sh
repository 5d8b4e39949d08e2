#!/usr/bin/env bash
# engine-compare.sh [BUILD_DIR] [DURATION]: echo throughput of kzt-echo-server
# with a thread per connection, on the epoll engine, and of lws-echo-server,
# all under the same load (kzt-wsload, 1 KiB text, one message in flight per
# connection) at 64, 256 and 1,024 connections. Servers are pinned to CPUs 0-1,
# the load generator to CPUs 2-5; each row gives messages per second and per
# server CPU-second (user + system time the server used during the run).
set -euo pipefail
build=${1:-build/release}
duration=${2:-10}
tick=$(getconf CLK_TCK)
port=$((20000 + RANDOM % 20000))

cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

run() {  # NAME CONNECTIONS COMMAND...
  local name=$1 connections=$2
  shift 2
  taskset -c 0,1 "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  local before after out rate
  before=$(cpu_ticks "$pid")
  out=$(taskset -c 2-5 "$build/kzt-wsload" --port "$port" --connections "$connections" \
        --duration "$duration" --threads 4)
  after=$(cpu_ticks "$pid")
  kill -INT "$pid"
  wait "$pid" || true
  rate=$(echo "$out" | awk '/^messages\/s/ {print $2}')
  awk -v n="$name" -v c="$connections" -v r="$rate" -v t=$((after - before)) -v hz="$tick" \
      -v d="$duration" 'BEGIN {
        cpu = t / hz; per = 0; if (cpu > 0) per = r * d / cpu
        printf "%-20s %6d %12.0f %10.2f %16.0f\n", n, c, r, cpu, per }'
  port=$((port + 1))
}

printf "%-20s %6s %12s %10s %16s\n" server conns msg/s cpu-s msg/cpu-s
for connections in 64 256 1024; do
  run "thread-per-conn" "$connections" "$build/kzt-echo-server" "$port"
  run "epoll (1 thread)" "$connections" "$build/kzt-echo-server" "$port" --engine epoll --threads 1
  run "epoll (2 threads)" "$connections" "$build/kzt-echo-server" "$port" --engine epoll --threads 2
  if [ -x "$build/lws-echo-server" ]; then
    run "libwebsockets" "$connections" "$build/lws-echo-server" "$port"
  fi
done
