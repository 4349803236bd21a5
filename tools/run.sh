#!/usr/bin/env bash
# Installs what is missing, builds, and starts the relay in the current
# directory (its identity file "vemlo-relay-identity.key" lives there).
# The desktop control panel is not built yet; until it is, this starts the
# headless relay, which serves the same protocol on UDP port 7879. Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_BUILD_DIR:-$root/build}
"$root/tools/build.sh"
exec "$build/crates/vemlo-relay/vemlo-relayd" "$@"
