#!/usr/bin/env bash
# check-layers.sh <c++ compiler> <source dir> <layers dir>: every header of a
# layer resolves all its includes inside that layer's include tree, and an
# include that reaches a layer above fails to preprocess.
set -uo pipefail
cxx=$1; src=$2; layers=$3
layer_order=(platform core io client server authorization)
fail=0
# From an empty folder: a translation unit read from standard input looks up
# quoted includes in the current folder first.
scratch=$(mktemp -d); trap 'rmdir "$scratch"' EXIT; cd "$scratch" || exit 1

preprocess() {  # layer, text of the translation unit
  printf '%s\n' "$2" | "$cxx" -std=c++20 -E -o /dev/null -I"$layers/$1" -x c++ - 2>&1
}

# Each layer's own headers, with everything they include, stay in the layer.
# One translation unit per layer includes all of them (a fatal include error
# would stop it at the first one, so a failing layer is then gone through
# header by header to name each that fails).
for layer in "${layer_order[@]}"; do
  [ -d "$src/$layer" ] || continue
  headers=$(find "$src/$layer" -name '*.h' -not -path '*/platform/forms/*' | sort)
  unit=$(while IFS= read -r header; do echo "#include \"${header#"$src/"}\""; done <<<"$headers")
  preprocess "$layer" "$unit" >/dev/null && continue
  while IFS= read -r header; do
    rel=${header#"$src/"}
    if ! out=$(preprocess "$layer" "#include \"$rel\""); then
      echo "FAIL: $rel does not build within the $layer layer:"; echo "$out" | head -n 5
      fail=1
    fi
  done <<<"$headers"
done

# A header of a layer above is out of reach.
upward=(
  "platform core/kztBase_Helpers.h"
  "core server/kztWebSocket_Server.h"
  "core client/kztWebSocket_Client.h"
  "client server/kztWebSocket_Server.h"
)
for case in "${upward[@]}"; do
  read -r layer header <<<"$case"
  if out=$(preprocess "$layer" "#include \"$header\""); then
    echo "FAIL: the $layer layer can include $header"; fail=1
  elif ! grep -qE "No such file|file not found" <<<"$out"; then
    echo "FAIL: including $header from the $layer layer failed for another reason:"
    echo "$out" | head -n 5; fail=1
  fi
done
[ $fail -eq 0 ] && echo "layers hold"
exit $fail
