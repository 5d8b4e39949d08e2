#!/usr/bin/env bash
# echo-compare.sh [BUILD_DIR] [DURATION]: echo throughput and latency of
# kzt-echo-server on its default road (a thread per connection) beside
# beast-echo-server (Boost.Beast, a thread per connection), in one run under
# the same load: kzt-wsload, 1 KiB text, one message in flight per connection,
# 64 and 256 connections. Both servers are pinned to CPUs 0-1, the load
# generator to CPUs 2-5. Each row: messages per second, p99 latency, the
# server's CPU seconds, messages per server CPU-second (steadier than the
# rate on a busy machine), and our rate as a ratio to the reference's.
# KZT_ECHO_ARGS gives our server options (the engine on one IO thread:
# "--engine epoll --threads 1") and KZT_ECHO_REFERENCE another reference
# (build/release/lws-echo-server beside the engine).
# KZT_ECHO_ROUNDS (1 by default) repeats each pair, the two servers taking
# turns to run first, and ends with the median ratios of the rounds and each
# server's median p99: on a shared machine one pair alone says little.
set -euo pipefail
build=${1:-build/release}
duration=${2:-10}
tick=$(getconf CLK_TCK)
. "$(dirname "$0")/ports.sh"
port=$(first_port)
kzt=${KZT_ECHO_SERVER:-$build/kzt-echo-server}  # another build of ours, for a before/after
read -r -a kzt_args <<<"${KZT_ECHO_ARGS:-}"
reference=${KZT_ECHO_REFERENCE:-$build/beast-echo-server}
if [ ! -x "$reference" ]; then
  echo "$reference is not built (Debian libboost-dev, libwebsockets-dev)" >&2
  exit 77
fi

. "$(dirname "$0")/echo-run.sh"

rounds=${KZT_ECHO_ROUNDS:-1}

load() {  # NAME CONNECTIONS COMMAND...: one run; sets ROW_, RATE_ and PER_<NAME>
  local name=$1 connections=$2
  shift 2
  echo_load "$connections" "$duration" "$@"
  local rate p99
  rate=$(echo "$LOAD_OUT" | awk '/^messages\/s/ {print $2}')
  p99=$(echo "$LOAD_OUT" | awk '/^latency/ {print $8}')
  printf -v "RATE_$name" '%s' "$rate"
  printf -v "P99_$name" '%s' "$p99"
  printf -v "PER_$name" '%s' "$(awk -v r="$rate" -v t="$LOAD_TICKS" -v hz="$tick" -v d="$duration" \
      'BEGIN { if (t > 0) printf "%.0f", r * d * hz / t; else print 0 }')"
  printf -v "ROW_$name" '%s' "$(awk -v r="$rate" -v p="$p99" -v t="$LOAD_TICKS" -v hz="$tick" \
      -v d="$duration" 'BEGIN { cpu = t / hz; per = 0; if (cpu > 0) per = r * d / cpu
        printf "%12.0f %10s %8.2f %12.0f", r, p, cpu, per }')"
  port=$((port + 1))
}

median() {  # the middle of the numbers on stdin, followed by $1 ("x" by default)
  sort -n | awk -v unit="${1-x}" '{ v[NR] = $1 }
    END { if (NR) printf "%.2f%s", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2, unit }'
}

printf "%-16s %6s %12s %10s %8s %12s %8s\n" server conns msg/s p99-ms cpu-s msg/cpu-s ratio
for connections in 64 256; do
  ratios=""
  perCPU=""
  p99kzt=""
  p99beast=""
  p99lower=0
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      load beast "$connections" "$reference" "$port"
      load kzt "$connections" "$kzt" "$port" ${kzt_args[@]+"${kzt_args[@]}"}
    else
      load kzt "$connections" "$kzt" "$port" ${kzt_args[@]+"${kzt_args[@]}"}
      load beast "$connections" "$reference" "$port"
    fi
    ratio=$(awk -v a="$RATE_kzt" -v b="$RATE_beast" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
    ratios+="$ratio"$'\n'
    perCPU+="$(awk -v a="$PER_kzt" -v b="$PER_beast" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"$'\n'
    p99kzt+="$P99_kzt"$'\n'
    p99beast+="$P99_beast"$'\n'
    if awk -v a="$P99_kzt" -v b="$P99_beast" 'BEGIN { exit !(a <= b) }'; then p99lower=$((p99lower + 1)); fi
    printf "%-16s %6d %s\n" "$(basename "$reference")" "$connections" "$ROW_beast"
    printf "%-16s %6d %s %7sx\n" kzt "$connections" "$ROW_kzt" "$ratio"
  done
  if [ "$rounds" -gt 1 ]; then
    printf "%-16s %6d   median ratio of %d rounds: %s, of messages per CPU-second: %s\n" kzt \
      "$connections" "$rounds" "$(printf '%s' "$ratios" | median)" "$(printf '%s' "$perCPU" | median)"
    printf "%-16s %6d   median p99: ours %s, the reference's %s; ours no higher in %d of %d rounds\n" \
      kzt "$connections" "$(printf '%s' "$p99kzt" | median " ms")" \
      "$(printf '%s' "$p99beast" | median " ms")" "$p99lower" "$rounds"
  fi
done
