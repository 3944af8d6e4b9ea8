#!/usr/bin/env bash
# Builds Tessary and starts it, under xvfb-run when there is no display.
# Arguments go to the program (e.g. --self-test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
exe=${TESSARY_BUILD_DIR:-$root/build}/desktop/tessary
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "$@"
fi
exec "$exe" "$@"
