# Sourced by the benchmark scripts: a first port for their servers below the
# kernel's ephemeral range, so that no connection of an earlier load (in
# TIME_WAIT) can hold the port a server is started on. Scripts count up
# from it, at most a few hundred ports.
first_port() {
  local low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2> /dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  echo $((10000 + RANDOM % (low - 11000)))
}
