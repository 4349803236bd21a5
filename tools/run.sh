#!/usr/bin/env bash
# Installs what is missing, builds, and starts the control panel in the
# current directory, where it keeps "vemlo-relay-identity.key" and
# "vemlo-relay-gui.json". Without a desktop (no DISPLAY or WAYLAND_DISPLAY)
# it starts the headless relay instead, on the same files; Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_BUILD_DIR:-$root/build}
"$root/tools/build.sh"
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$build/crates/vemlo-relay-gui/vemlo-relay-gui"
fi
echo "run: no desktop session found; starting the headless relay (vemlo-relayd) instead" >&2
exec "$build/crates/vemlo-relay/vemlo-relayd" "$@"
