#!/usr/bin/env bash
# h2-request-cost.sh [BUILD_DIR] [REQUESTS] [-- SERVER OPTIONS...]: the cost of
# one small-file HTTP/2 request to kzt-http-server, in figures that do not
# depend on the machine's load: instructions (callgrind), heap allocations and
# bytes copied by memcpy/memmove (a counting preload, alloc-count.c) and
# context switches (perf stat, the server pinned to CPUs $KZT_H2_CPUS, 0-1 by
# default as in h2-compare.sh). Each figure is taken over REQUESTS requests of
# a 1 KB file (h2load -c 10 -m 50) after a warm-up of 2000, and divided by
# REQUESTS. SERVER OPTIONS go to kzt-http-server (e.g. -- --engine epoll
# --threads 2).
# KZT_H2_FILE_SIZE=BYTES serves a file of that size instead; above 64 KiB
# it is fetched by 4 connections with one request in flight each (as in
# h2-compare.sh), and the figures are also given per MB (MiB) of body.
# Valgrind 3.19 has no openat2 (ENOSYS), which would send every request of
# the callgrind run down the server's other road for opening a file
# (realpath, open, no kept descriptor); openat2-shim.c answers it with openat
# so that the count is of the road a real run takes. KZT_H2_NO_SHIM=1 counts
# the other road instead. KZT_H2_KEEP=DIR keeps the callgrind profile.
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
size=${KZT_H2_FILE_SIZE:-1024}
cpus=${KZT_H2_CPUS:-0-1}
mkdir "$work/root"
head -c "$size" /dev/urandom > "$work/root/small.html"
cc -O2 -shared -fPIC -o "$work/alloc-count.so" "$here/alloc-count.c" -ldl
cc -O2 -shared -fPIC -o "$work/openat2-shim.so" "$here/openat2-shim.c" -ldl
shim="$work/openat2-shim.so"
[ "${KZT_H2_NO_SHIM:-0}" = 1 ] && shim=
if [ "$size" -gt 65536 ]; then
  connections=4 streams=1 warmup=40
else
  connections=10 streams=50 warmup=2000
fi

start() {  # COMMAND... -> pid, port (waits for "listening on PORT")
  "$@" 0 "$work/root" "${server_args[@]}" > "$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    port=$(tr -d '\0' < "$work/out" | sed -n 's/^listening on \([0-9]*\).*/\1/p')
    [ -n "$port" ] && return
    sleep 0.1
  done
  echo "the server did not start: $(cat "$work/out")" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" 2> /dev/null || true; pid=; }
load() {  # REQUESTS
  h2load -n "$1" -c "$connections" -m "$streams" "http://127.0.0.1:$port/small.html" |
    awk '/^requests:/ { if ($10 != 0) { print "failed requests: " $0 > "/dev/stderr"; exit 1 } }'
}

# Instructions: callgrind counts from a zeroed start to a dump after the run.
LD_PRELOAD="$shim" start valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" \
  "$build/kzt-http-server"
load "$warmup"
callgrind_control -z "$pid" > /dev/null
load "$requests"
callgrind_control -d "$pid" > /dev/null
stop
# The explicit dump (cg.PID.1) holds the measured run alone; the one at exit
# (cg.PID) what came after it.
instructions=$(for f in "$work"/cg.*.[0-9]*; do awk '/^summary:/ { print $2 }' "$f"; done |
  awk '{ s += $1 } END { print s }')
# KZT_H2_KEEP=DIR keeps the profile (callgrind_annotate DIR/cg.*).
[ -n "${KZT_H2_KEEP:-}" ] && cp "$work"/cg.*.[0-9]* "$KZT_H2_KEEP"/

# Allocations: the preload's count before and after the run.
KZT_ALLOC_COUNT_FILE="$work/count" LD_PRELOAD="$work/alloc-count.so" start "$build/kzt-http-server"
load "$warmup"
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
start taskset -c "$cpus" "$build/kzt-http-server"
load "$warmup"
perf stat -x, -e context-switches -p "$pid" -o "$work/perf" -- \
  bash -c "$(declare -f load); port=$port connections=$connections streams=$streams; load $requests"
switches=$(awk -F, '/context-switches/ { print $1 }' "$work/perf")
stop

read -r allocs_before copied_before <<< "$before"
read -r allocs_after copied_after <<< "$after"
awk -v i="$instructions" -v a="$((allocs_after - allocs_before))" \
  -v b="$((copied_after - copied_before))" -v c="$switches" -v n="$requests" -v s="$size" 'BEGIN {
  printf "per request (%d requests of %d bytes): %.1fk instructions, %.1f allocations, " \
         "%.0f bytes copied, %.2f context switches\n", n, s, i / n / 1000, a / n, b / n, c / n
  if (s > 65536) {
    mb = n * s / 1048576
    printf "per MB of body: %.1fk instructions, %.1f allocations, %.0f bytes copied\n",
           i / mb / 1000, a / mb, b / mb
  } }'
echo "load (uptime): $(uptime | sed 's/.*load average: //')"
