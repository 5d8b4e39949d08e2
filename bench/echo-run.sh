# Sourced by the echo benchmarks: starts one server on CPUs 0-1, loads it from
# CPUs 2-5 with kzt-wsload and stops it. Needs $build and $port set.
# KZT_SERVER_CPUS and KZT_LOAD_CPUS choose other CPUs (two runs side by side);
# load_threads is the load generator's thread count.
server_cpus=${KZT_SERVER_CPUS:-0,1}
load_cpus=${KZT_LOAD_CPUS:-2-5}
load_threads=4

cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# echo_load CONNECTIONS DURATION COMMAND...: runs the server COMMAND (its port
# is $port), loads it, stops it; sets LOAD_OUT (kzt-wsload's report) and
# LOAD_TICKS (the server's CPU ticks during the load).
echo_load() {
  local connections=$1 duration=$2
  shift 2
  taskset -c "$server_cpus" "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  local before
  before=$(cpu_ticks "$pid")
  LOAD_OUT=$(taskset -c "$load_cpus" "$build/kzt-wsload" --port "$port" --connections "$connections" \
             --duration "$duration" --threads "$load_threads" --text --size 1024)
  LOAD_TICKS=$(($(cpu_ticks "$pid") - before))
  kill -INT "$pid"
  wait "$pid" || true
}
