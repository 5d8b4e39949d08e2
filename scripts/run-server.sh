#!/usr/bin/env bash
# Installs what is missing, builds the library and programs, and starts the
# server program (headless when there is no display); arguments are passed on.
# This script's own output goes to standard error: standard output is the
# server's log alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
"$root/scripts/build.sh" build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
server="$root/build/release/apps/server/kztTarvenelServer"
if [ -x "$server" ]; then
  args=("$@")
  [ -n "${DISPLAY:-}" ] || args=(--headless "${args[@]}")
  exec "$server" "${args[@]}"
fi
echo "the server program was not built: $server" >&2
exit 1
