#!/usr/bin/env bash
# h2-request-cost.sh [BUILD_DIR] [REQUESTS] [-- SERVER OPTIONS...]: the cost of
# one small-file HTTP/2 request to kzt-http-server, in figures that do not
# depend on the machine's load: instructions (callgrind), heap allocations (a
# counting preload, alloc-count.c) and context switches (perf stat, the
# server pinned to CPUs 0-1 as in h2-compare.sh). Each figure is taken over
# REQUESTS requests of a 1 KB file (h2load -c 10 -m 50) after a warm-up of
# 2000, and divided by REQUESTS. SERVER OPTIONS go to kzt-http-server
# (e.g. -- --engine epoll --threads 2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
requests=${2:-20000}
shift $(($# >= 2 ? 2 : $#))
[ "${1:-}" = "--" ] && shift
server_args=("$@")
command -v h2load > /dev/null || { echo "h2load is not installed"; exit 77; }
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2> /dev/null; wait 2> /dev/null; rm -rf "$work"' EXIT
mkdir "$work/root"
head -c 1024 /dev/urandom > "$work/root/small.html"
cc -O2 -shared -fPIC -o "$work/alloc-count.so" "$here/alloc-count.c" -ldl

start() {  # COMMAND... -> pid, port (waits for "listening on PORT")
  "$@" 0 "$work/root" "${server_args[@]}" > "$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$work/out")
    [ -n "$port" ] && return
    sleep 0.1
  done
  echo "the server did not start: $(cat "$work/out")" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" 2> /dev/null || true; pid=; }
load() {  # REQUESTS
  h2load -n "$1" -c 10 -m 50 "http://127.0.0.1:$port/small.html" |
    awk '/^requests:/ { if ($10 != 0) { print "failed requests: " $0 > "/dev/stderr"; exit 1 } }'
}

# Instructions: callgrind counts from a zeroed start to a dump after the run.
start valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$build/kzt-http-server"
load 2000
callgrind_control -z "$pid" > /dev/null
load "$requests"
callgrind_control -d "$pid" > /dev/null
stop
# The explicit dump (cg.PID.1) holds the measured run alone; the one at exit
# (cg.PID) what came after it.
instructions=$(for f in "$work"/cg.*.[0-9]*; do awk '/^summary:/ { print $2 }' "$f"; done |
  awk '{ s += $1 } END { print s }')

# Allocations: the preload's count before and after the run.
KZT_ALLOC_COUNT_FILE="$work/count" LD_PRELOAD="$work/alloc-count.so" start "$build/kzt-http-server"
load 2000
kill -USR2 "$pid"
for _ in $(seq 100); do [ -s "$work/count" ] && break; sleep 0.05; done
before=$(cat "$work/count")
load "$requests"
rm -f "$work/count"
kill -USR2 "$pid"
for _ in $(seq 100); do [ -s "$work/count" ] && break; sleep 0.05; done
after=$(cat "$work/count")
stop

# Context switches of the server's threads, pinned to two CPUs.
start taskset -c 0-1 "$build/kzt-http-server"
load 2000
perf stat -x, -e context-switches -p "$pid" -o "$work/perf" -- \
  bash -c "$(declare -f load); port=$port; load $requests"
switches=$(awk -F, '/context-switches/ { print $1 }' "$work/perf")
stop

awk -v i="$instructions" -v a="$((after - before))" -v c="$switches" -v n="$requests" 'BEGIN {
  printf "per request (%d requests): %.1fk instructions, %.1f allocations, %.2f context switches\n",
         n, i / n / 1000, a / n, c / n }'
echo "load (uptime): $(uptime | sed 's/.*load average: //')"
