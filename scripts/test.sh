#!/usr/bin/env bash
# Builds Tessary with its tests and runs the whole suite: unit tests headless,
# window tests under Xvfb (each starts its own xvfb-run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSARY_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
