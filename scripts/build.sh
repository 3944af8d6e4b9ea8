#!/usr/bin/env bash
# Configures and builds into build/ (or $TESSARY_BUILD_DIR). Extra arguments
# go to CMake's configure step, e.g. -DTESSARY_SANITIZE=address,undefined.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSARY_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
