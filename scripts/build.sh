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
targets_opt=()
[ ${#targets[@]} -gt 0 ] && targets_opt=(--target "${targets[@]}")
# A compiler that crashes once under memory pressure should not fail a whole run: the build goes
# on once more from where it stopped, and a real error stops it the second time as well.
if ! cmake --build "$root/$dir" -j"$(nproc)" "${targets_opt[@]}"; then
  echo "== the build of $dir stopped; going on once more from where it stopped"
  cmake --build "$root/$dir" -j"$(nproc)" "${targets_opt[@]}"
fi
