#!/usr/bin/env bash
# Configures and builds the project into build/ (or $VEMLO_BUILD_DIR),
# installing first only what building needs (tools/setup.sh build). Extra
# arguments go to the CMake configure step; tools/test.sh passes
# -DVEMLO_BUILD_TESTS=ON after installing the test group, tools/run.sh OFF.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_BUILD_DIR:-$root/build}
"$root/tools/setup.sh" build
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DVEMLO_WERROR="$werror" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
