#!/usr/bin/env bash
# Installs what is missing for building and running (tools/setup.sh build),
# builds the programs, and starts the control panel in the current directory,
# where it keeps "vemlo-relay-identity.key" and "vemlo-relay-gui.json".
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) it starts the headless
# relay instead, on the same files; Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_BUILD_DIR:-$root/build}
# Only the programs: the tests and their tools are tools/test.sh's.
"$root/tools/build.sh" -DVEMLO_BUILD_TESTS=OFF
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$build/crates/vemlo-relay-gui/vemlo-relay-gui"
fi
echo "run: no desktop session found; starting the headless relay (vemlo-relayd) instead" >&2
exec "$build/crates/vemlo-relay/vemlo-relayd" "$@"
