#!/usr/bin/env bash
# run-under-xvfb.sh <program> [args...]: runs the program on a private virtual
# X server (Xvfb picks a free display number). Exits 77 (skipped) without Xvfb.
set -uo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed (Debian: xvfb): skipped"
  exit 77
fi
tmp=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkfifo "$tmp/displayfd"
# Xvfb writes its display number to the fifo once it accepts clients.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$tmp/displayfd" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 20 display <"$tmp/displayfd" || [ -z "$display" ]; then
  echo "Xvfb did not start:"; cat "$tmp/xvfb.log"
  exit 1
fi
# Fontconfig's process-long cache is not reported as a leak in sanitizer builds.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
DISPLAY=":$display" "$@"
