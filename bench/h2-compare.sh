#!/usr/bin/env bash
# h2-compare.sh [BUILD_DIR]: HTTP/2 file serving of kzt-http-server (a thread
# per connection, and the epoll engine with two threads) against nghttpd
# (Debian nghttp2-server) serving the same folder in cleartext, all in one run.
# The servers are pinned to CPUs 0-1, h2load to CPUs 2-5. Rows: a small file
# (requests per second, h2load -n 20000 -c 10 -m 50), then 1 MB and 5 MB
# files (MB/s, one request in flight on each of 4 connections); the last
# column is the ratio to nghttpd's figure of the same row.
set -euo pipefail
build=${1:-build/release}
command -v nghttpd > /dev/null || { echo "nghttpd is not installed"; exit 77; }
command -v h2load > /dev/null || { echo "h2load is not installed"; exit 77; }
root=$(mktemp -d)
trap 'kill $server 2> /dev/null || true; rm -rf "$root"' EXIT
head -c 1024 /dev/urandom > "$root/small.html"
head -c $((1024 * 1024)) /dev/urandom > "$root/one.bin"
head -c $((5 * 1024 * 1024)) /dev/urandom > "$root/five.bin"
port=$((20000 + RANDOM % 20000))
server=

start() {  # NAME COMMAND...
  shift
  taskset -c 0-1 "$@" > /dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --http2-prior-knowledge "http://127.0.0.1:$port/small.html" && return
    sleep 0.1
  done
  echo "the server did not start: $*" >&2
  exit 1
}

stop() {
  kill "$server"
  wait "$server" 2> /dev/null || true
  port=$((port + 1))
}

load() {  # PATH REQUESTS CONNECTIONS STREAMS -> "req/s MB/s"
  taskset -c 2-5 h2load -n "$2" -c "$3" -m "$4" "http://127.0.0.1:$port/$1" |
    awk '/^finished in/ { gsub(",", ""); r = $4; b = $6 + 0; u = $6; sub(/^[0-9.]+/, "", u) }
         /^requests:/ { failed = $10 }
         END { m = (u ~ /^G/ ? 1024 : u ~ /^K/ ? 1 / 1024 : u ~ /^B/ ? 1 / 1048576 : 1)
               if (failed != 0) r = b = 0  # a failed request voids the row
               printf "%.0f %.1f\n", r, b * m }'
}

declare -A base
row() {  # NAME COMMAND...
  local name=$1
  start "$@"
  local small one five
  small=$(load small.html 20000 10 50 | cut -d' ' -f1)
  one=$(load one.bin 400 4 1 | cut -d' ' -f2)
  five=$(load five.bin 100 4 1 | cut -d' ' -f2)
  stop
  if [ "$name" = nghttpd ]; then base=([small]=$small [one]=$one [five]=$five); fi
  awk -v n="$name" -v s="$small" -v o="$one" -v f="$five" \
      -v bs="${base[small]}" -v bo="${base[one]}" -v bf="${base[five]}" 'BEGIN {
        printf "%-22s %10s req/s (%.2fx) %8s MB/s (%.2fx) %8s MB/s (%.2fx)\n",
               n, s, s / bs, o, o / bo, f, f / bf }'
}

printf "%-22s %22s %22s %22s\n" server "small file" "1 MB" "5 MB"
row nghttpd nghttpd --no-tls -n 2 -d "$root" "$port"
row "kzt thread-per-conn" "$build/kzt-http-server" "$port" "$root"
row "kzt epoll (2 threads)" "$build/kzt-http-server" "$port" "$root" --engine epoll --threads 2
