#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the suite,
# then a short fuzzing run of every parser of outside bytes, then the suite
# under AddressSanitizer+UndefinedBehaviorSanitizer and the concurrency tests
# under ThreadSanitizer (each in its own build directory), then the Windows
# build and its tests under Wine (tools/windows.sh; its libraries are built
# once per machine, about 20 minutes on 2 cores, and cached).
#
#   tools/test.sh            everything (what CI runs)
#   tools/test.sh --quick    the suite alone
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_BUILD_DIR:-$root/build}
"$root/tools/setup.sh" build test
"$root/tools/build.sh" -DVEMLO_BUILD_TESTS=ON
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
[[ "${1:-}" == --quick ]] && exit 0

# Each fuzz target for VEMLO_FUZZ_SECONDS (10 s each: about a minute in all);
# any crash, sanitizer report or broken invariant fails the run.
"$root/tools/fuzz.sh" "${VEMLO_FUZZ_SECONDS:-10}"
"$root/tools/sanitize.sh" all
"$root/tools/windows.sh" test
