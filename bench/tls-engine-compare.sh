#!/usr/bin/env bash
# tls-engine-compare.sh [BUILD_DIR] [DURATION]: echo throughput of kzt-echo-server
# over wss on the epoll engine, beside its baseline, plain ws on the epoll
# engine, and beside wss with a thread per connection, all under the same load
# (kzt-wsload, 1 KiB text, one message in flight per connection) at 64 and 256
# connections. Servers are pinned to CPUs 0-1, the load generator to CPUs 2-5;
# each row gives messages per second, server CPU-seconds, messages per server
# CPU-second, server CPU microseconds per message, and the throughput as a
# ratio to the baseline row of the same connection count.
set -euo pipefail
build=${1:-build/release}
duration=${2:-10}
tick=$(getconf CLK_TCK)
. "$(dirname "$0")/ports.sh"
port=$(first_port)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=localhost >/dev/null 2>&1

cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

baseline=0
run() {  # NAME CONNECTIONS LOAD_ARGS SERVER_COMMAND...
  local name=$1 connections=$2 load=$3
  shift 3
  taskset -c 0,1 "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  local before after out rate
  before=$(cpu_ticks "$pid")
  # shellcheck disable=SC2086
  out=$(taskset -c 2-5 "$build/kzt-wsload" --port "$port" --connections "$connections" \
        --duration "$duration" --threads 4 $load)
  after=$(cpu_ticks "$pid")
  kill -INT "$pid"
  wait "$pid" || true
  rate=$(echo "$out" | awk '/^messages\/s/ {print $2}')
  [ "$baseline" = 0 ] && baseline=$rate
  awk -v n="$name" -v c="$connections" -v r="$rate" -v t=$((after - before)) -v hz="$tick" \
      -v d="$duration" -v b="$baseline" 'BEGIN {
        cpu = t / hz; per = 0; us = 0
        if (cpu > 0) per = r * d / cpu
        if (r > 0) us = cpu * 1e6 / (r * d)
        printf "%-26s %6d %10.0f %8.2f %12.0f %10.1f %8.2f\n", n, c, r, cpu, per, us, r / b }'
  port=$((port + 1))
}

printf "%-26s %6s %10s %8s %12s %10s %8s\n" server conns msg/s cpu-s msg/cpu-s us/msg ratio
tls=(--tls "$work/cert.pem" "$work/key.pem")
for connections in 64 256; do
  baseline=0
  run "ws epoll (baseline)" "$connections" "" \
      "$build/kzt-echo-server" "$port" --engine epoll --threads 2
  run "wss epoll" "$connections" "--tls" \
      "$build/kzt-echo-server" "$port" --engine epoll --threads 2 "${tls[@]}"
  run "wss thread-per-conn" "$connections" "--tls" \
      "$build/kzt-echo-server" "$port" "${tls[@]}"
done
