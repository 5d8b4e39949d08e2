#!/usr/bin/env bash
# Installs the node peers' packages into tests/peers/node_modules (not committed).
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules/ws ] && [ -d node_modules/jose ] || npm install --no-audit --no-fund --no-package-lock --silent
