#!/usr/bin/env bash
# echo-cost.sh [BUILD_DIR] [CONNECTIONS] [-- SERVER OPTIONS...]: the cost of
# one echoed 1 KiB text message in kzt-echo-server, in figures that do not
# depend on the machine's load: instructions (callgrind), heap allocations (a
# counting preload, alloc-count.c) and system calls (perf's raw_syscalls
# tracepoint). Each figure is taken over two loads of kzt-wsload, a short and
# a long one, after a warm-up; the difference of the two divided by the
# difference of their messages leaves out what a load's connects and closes
# cost. SERVER OPTIONS go to kzt-echo-server (e.g. -- --engine epoll
# --threads 1). KZT_COST_KEEP=DIR keeps the long load's callgrind profile
# there (callgrind_annotate --inclusive=yes DIR/long.out). KZT_COST_CPUS
# (2-7 by default) are the CPUs everything runs on.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
connections=${2:-64}
shift $(($# >= 2 ? 2 : $#))
[ "${1:-}" = "--" ] && shift
server_args=("$@")
cpus=${KZT_COST_CPUS:-2-7}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2> /dev/null; wait 2> /dev/null; rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/alloc-count.so" "$here/alloc-count.c" -ldl

start() {  # COMMAND... -> pid, port (waits for "listening on PORT")
  taskset -c "$cpus" "$@" 0 "${server_args[@]}" > "$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$work/out")
    [ -n "$port" ] && return
    sleep 0.1
  done
  echo "the server did not start: $(cat "$work/out")" >&2
  exit 1
}
stop() { kill -INT "$pid"; wait "$pid" 2> /dev/null || true; pid=; }
load() {  # SECONDS -> the messages echoed
  taskset -c "$cpus" "$build/kzt-wsload" --port "$port" --connections "$connections" \
    --duration "$1" --threads 2 --text --size 1024 | awk '/^messages / { print $2 }'
}
count() {  # the preload's count so far
  rm -f "$work/count"
  kill -USR2 "$pid"
  for _ in $(seq 200); do [ -s "$work/count" ] && break; sleep 0.05; done
  awk '{ print $1 }' "$work/count"  # allocations (the file also has the bytes copied)
}
per() {  # SHORT_COUNT LONG_COUNT SHORT_MESSAGES LONG_MESSAGES
  awk -v a="$1" -v b="$2" -v m="$3" -v n="$4" 'BEGIN { printf "%.3f", (b - a) / (n - m) }'
}

# Instructions: callgrind counts from a zeroed start to a dump after each load.
start valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$build/kzt-echo-server"
load 2 > /dev/null
callgrind_control -z "$pid" > /dev/null 2>&1
m1=$(load 3)
callgrind_control -d short "$pid" > /dev/null 2>&1
callgrind_control -z "$pid" > /dev/null 2>&1
m2=$(load 9)
callgrind_control -d long "$pid" > /dev/null 2>&1
stop
summary() { awk '/^summary:/ { print $2 }' "$(ls "$work"/cg.*."$1"* | head -1)"; }
i1=$(summary 1)
i2=$(summary 2)
if [ -n "${KZT_COST_KEEP:-}" ]; then
  mkdir -p "$KZT_COST_KEEP"
  cp "$(ls "$work"/cg.*.2* | head -1)" "$KZT_COST_KEEP/long.out"
  echo "$m2" > "$KZT_COST_KEEP/long.messages"
fi

# Allocations and system calls: counted around each load of the plain server.
KZT_ALLOC_COUNT_FILE="$work/count" LD_PRELOAD="$work/alloc-count.so" start "$build/kzt-echo-server"
load 2 > /dev/null
a0=$(count)
s1=$(perf stat -x, -e raw_syscalls:sys_enter -p "$pid" -o "$work/perf1" -- \
  bash -c "$(declare -f load); build=$build port=$port connections=$connections cpus=$cpus; load 3")
a1=$(count)
s2=$(perf stat -x, -e raw_syscalls:sys_enter -p "$pid" -o "$work/perf2" -- \
  bash -c "$(declare -f load); build=$build port=$port connections=$connections cpus=$cpus; load 9")
a2=$(count)
stop
c1=$(awk -F, '/raw_syscalls/ { print $1 }' "$work/perf1")
c2=$(awk -F, '/raw_syscalls/ { print $1 }' "$work/perf2")

echo "server options: ${server_args[*]:-(none)}; $connections connections"
echo "per message: $(per "$i1" "$i2" "$m1" "$m2") instructions" \
  "($m1 and $m2 messages under callgrind), $(per $((a1 - a0)) $((a2 - a1)) "$s1" "$s2") allocations," \
  "$(per "$c1" "$c2" "$s1" "$s2") system calls ($s1 and $s2 messages)"
echo "allocations per load: $((a1 - a0)) and $((a2 - a1))"
echo "load (uptime): $(uptime | sed 's/.*load average: //')"
