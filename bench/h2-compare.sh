#!/usr/bin/env bash
# h2-compare.sh [BUILD_DIR] [ROUNDS]: HTTP/2 file serving of kzt-http-server (a
# thread per connection, and the epoll engine with two threads) against nghttpd
# (Debian nghttp2-server) serving the same folder in cleartext, all in one run.
# The servers are all started at once, pinned to CPUs 0-1 (an idle one costs
# nothing), h2load to CPUs 2-5; the rounds alternate between them (nghttpd,
# kzt, kzt epoll, nghttpd, ...), so that a change in the machine's load falls
# on all of them alike. Each round measures a small file (requests per second,
# h2load -n 20000 -c 10 -m 50), then 1 MB and 5 MB files (MB/s, one request in
# flight on each of 4 connections); the ratio is to nghttpd's figure of the
# same round. The machine's load (uptime) is printed beside every round, and
# the medians of the ratios at the end. KZT_SERVER_CPUS and KZT_LOAD_CPUS
# choose other CPUs.
set -euo pipefail
build=${1:-build/release}
rounds=${2:-3}
command -v nghttpd > /dev/null || { echo "nghttpd is not installed"; exit 77; }
command -v h2load > /dev/null || { echo "h2load is not installed"; exit 77; }
root=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2> /dev/null || true; rm -rf "$root"' EXIT
head -c 1024 /dev/urandom > "$root/small.html"
head -c $((1024 * 1024)) /dev/urandom > "$root/one.bin"
head -c $((5 * 1024 * 1024)) /dev/urandom > "$root/five.bin"
. "$(dirname "$0")/ports.sh"
base=$(first_port)
server_cpus=${KZT_SERVER_CPUS:-0-1}
load_cpus=${KZT_LOAD_CPUS:-2-5}

names=(nghttpd "kzt thread-per-conn" "kzt epoll (2 threads)")
ports=($base $((base + 1)) $((base + 2)))
taskset -c "$server_cpus" nghttpd --no-tls -n 2 -d "$root" "${ports[0]}" > /dev/null 2>&1 &
pids+=($!)
taskset -c "$server_cpus" "$build/kzt-http-server" "${ports[1]}" "$root" > /dev/null 2>&1 &
pids+=($!)
taskset -c "$server_cpus" "$build/kzt-http-server" "${ports[2]}" "$root" --engine epoll --threads 2 \
  > /dev/null 2>&1 &
pids+=($!)
for port in "${ports[@]}"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null --http2-prior-knowledge "http://127.0.0.1:$port/small.html" && continue 2
    sleep 0.1
  done
  echo "a server did not start on port $port" >&2
  exit 1
done

load() {  # PORT PATH REQUESTS CONNECTIONS STREAMS -> "req/s MB/s"
  taskset -c "$load_cpus" h2load -n "$3" -c "$4" -m "$5" "http://127.0.0.1:$1/$2" |
    awk '/^finished in/ { gsub(",", ""); r = $4; b = $6 + 0; u = $6; sub(/^[0-9.]+/, "", u) }
         /^requests:/ { failed = $10 }
         END { m = (u ~ /^G/ ? 1024 : u ~ /^K/ ? 1 / 1024 : u ~ /^B/ ? 1 / 1048576 : 1)
               if (failed != 0) r = b = 0  # a failed request voids the row
               printf "%.0f %.1f\n", r, b * m }'
}

results=$(mktemp)
printf "%-5s %-22s %22s %22s %22s  %s\n" round server "small file" "1 MB" "5 MB" "load (uptime)"
for round in $(seq "$rounds"); do
  for i in 0 1 2; do
    port=${ports[$i]}
    small=$(load "$port" small.html 20000 10 50 | cut -d' ' -f1)
    one=$(load "$port" one.bin 400 4 1 | cut -d' ' -f2)
    five=$(load "$port" five.bin 100 4 1 | cut -d' ' -f2)
    if [ "$i" = 0 ]; then bs=$small bo=$one bf=$five; fi
    loadavg=$(uptime | sed 's/.*load average: //')
    awk -v r="$round" -v n="${names[$i]}" -v s="$small" -v o="$one" -v f="$five" \
        -v bs="$bs" -v bo="$bo" -v bf="$bf" -v l="$loadavg" 'BEGIN {
          printf "%-5s %-22s %10s req/s (%.2fx) %8s MB/s (%.2fx) %8s MB/s (%.2fx)  %s\n",
                 r, n, s, s / bs, o, o / bo, f, f / bf, l }'
    echo "$i $small $one $five $bs $bo $bf" >> "$results"
  done
done
echo "medians of the ratios to nghttpd:"
for i in 1 2; do
  awk -v i="$i" 'BEGIN { n = 0 } $1 == i { s[n] = $2 / $5; o[n] = $3 / $6; f[n] = $4 / $7; n++ }
    function median(a, n,   j, k, t) {
      for (j = 0; j < n; j++) for (k = j + 1; k < n; k++) if (a[k] < a[j]) { t = a[j]; a[j] = a[k]; a[k] = t }
      return n % 2 ? a[int(n / 2)] : (a[n / 2 - 1] + a[n / 2]) / 2 }
    END { printf "  %-22s small %.2fx  1 MB %.2fx  5 MB %.2fx\n", name, median(s, n), median(o, n), median(f, n) }' \
    name="${names[$i]}" "$results"
done
rm -f "$results"
