#!/usr/bin/env bash
# Configures and builds the project into build/ (or $VEMLO_BUILD_DIR).
# Extra arguments go to the CMake configure step.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DVEMLO_WERROR="$werror" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
