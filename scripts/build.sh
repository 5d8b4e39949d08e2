#!/usr/bin/env bash
# build.sh <dir> [cmake options...] [-- target...]: configures and builds one tree
# (all targets, or the ones named after "--").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
opts=(); targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  opts+=("$1"); shift
done
cmake -S "$root" -B "$root/$dir" -G Ninja "${opts[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$root/$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$root/$dir" -j"$(nproc)"
fi
