#!/usr/bin/env bash
# echo-compare.sh [BUILD_DIR] [DURATION]: echo throughput and latency of
# kzt-echo-server on its default road (a thread per connection) beside
# beast-echo-server (Boost.Beast, a thread per connection), in one run under
# the same load: kzt-wsload, 1 KiB text, one message in flight per connection,
# 64 and 256 connections. Both servers are pinned to CPUs 0-1, the load
# generator to CPUs 2-5. Each row: messages per second, p99 latency, the
# server's CPU seconds, and our rate as a ratio to the reference's.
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

cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

declare -A rates
run() {  # NAME CONNECTIONS COMMAND...
  local name=$1 connections=$2
  shift 2
  taskset -c 0,1 "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  local before after out rate p99 ratio
  before=$(cpu_ticks "$pid")
  out=$(taskset -c 2-5 "$build/kzt-wsload" --port "$port" --connections "$connections" \
        --duration "$duration" --threads 4 --text --size 1024)
  after=$(cpu_ticks "$pid")
  kill -INT "$pid"
  wait "$pid" || true
  rate=$(echo "$out" | awk '/^messages\/s/ {print $2}')
  p99=$(echo "$out" | awk '/^latency/ {print $9}')
  rates["$name/$connections"]=$rate
  ratio=""
  if [ -n "${rates["beast/$connections"]:-}" ] && [ "$name" != beast ]; then
    ratio=$(awk -v a="$rate" -v b="${rates["beast/$connections"]}" 'BEGIN {printf "%.2fx", a / b}')
  fi
  awk -v n="$name" -v c="$connections" -v r="$rate" -v p="$p99" -v t=$((after - before)) \
      -v hz="$tick" -v x="$ratio" 'BEGIN {
        printf "%-16s %6d %12.0f %10s %8.2f %8s\n", n, c, r, p, t / hz, x }'
  port=$((port + 1))
}

printf "%-16s %6s %12s %10s %8s %8s\n" server conns msg/s p99-ms cpu-s ratio
for connections in 64 256; do
  run beast "$connections" "$build/beast-echo-server" "$port"
  run kzt "$connections" "$kzt" "$port"
done
