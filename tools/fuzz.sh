#!/usr/bin/env bash
# Fuzzes every libFuzzer target in fuzz/ for a bounded time each.
#
#   tools/fuzz.sh [seconds-per-target]     (default 60)
#
# Builds the targets with clang 14 into build-fuzz/ (or $VEMLO_FUZZ_BUILD_DIR),
# with AddressSanitizer and UndefinedBehaviorSanitizer, then runs each target
# in turn, starting from its seed corpus fuzz/corpus/<target>/ (which includes
# every earlier finding as a regression case). New inputs that reach new code
# are kept in build-fuzz/corpus/<target>/ so that local runs build on each
# other; the repository's corpus is never written.
#
# Any crash, sanitizer report, broken invariant, leak, timeout or memory blow-up
# fails the run (exit 1) and leaves the input in build-fuzz/findings/<target>/.
# To turn a finding into a regression case: fix the bug, then copy the input
# into fuzz/corpus/<target>/ under a name that says what it was.
#
# VEMLO_FUZZ_TARGETS="fuzz_a fuzz_b" limits the run to those targets.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
jobs=${VEMLO_JOBS:-2}

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: tools/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

"$root/tools/setup.sh" build test

# Every object the targets link is built with the fuzzer's coverage hooks and
# both sanitizers, not only the target files, or the fuzzer would be blind
# inside the parsers and the sanitizers would miss their bugs.
#  - ASIO_HAS_CO_AWAIT: Asio 1.22 only enables coroutines under clang when it
#    finds <experimental/coroutine> (libc++); with libstdc++ 12, clang 14 has
#    working C++20 <coroutine> support, so it is switched on explicitly.
#  - ASIO_HAS_STD_ALIGNED_ALLOC: one choice of Asio's handler allocator for
#    every translation unit (see tools/sanitize.sh).
#  - -fno-sanitize=function: clang 14 cannot emit that check's prologue data
#    for coroutine frames together with the fuzzer's coverage instrumentation
#    ("Cannot represent a difference across sections"); every other check of
#    -fsanitize=undefined stays on.
#  - -fno-sanitize-recover: undefined behaviour aborts, so the fuzzer sees it.
#  - -Wno-unknown-warning-option: the project's warning set names two
#    g++-only warnings.
flags="-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_ALIGNED_ALLOC=1 -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function"
flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-unknown-warning-option"
gui=ON
[[ -f "$root/crates/vemlo-relay-gui/CMakeLists.txt" ]] || gui=OFF
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DVEMLO_BUILD_FUZZ=ON -DVEMLO_BUILD_TESTS=OFF -DVEMLO_BUILD_GUI=$gui -DVEMLO_WERROR=OFF >/dev/null
# Only the fuzz targets and what they link; the window program and the relay
# daemon are not needed here.
cmake --build "$build" -j "$jobs" --target fuzz_all

if [[ -n "${VEMLO_FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$VEMLO_FUZZ_TARGETS"
else
  targets=()
  for bin in "$build"/fuzz/fuzz_*; do
    [[ -x "$bin" && -f "$root/fuzz/$(basename "$bin").cpp" ]] && targets+=("$(basename "$bin")")
  done
fi
((${#targets[@]} > 0)) || { echo "fuzz: no targets built" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

passed=0
failed=0
failed_names=()
for target in "${targets[@]}"; do
  bin="$build/fuzz/$target"
  seeds="$root/fuzz/corpus/$target"
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  [[ -d "$seeds" ]] || { echo "fuzz: $target has no seed corpus in fuzz/corpus/$target" >&2; exit 1; }

  # -timeout: one input running 10 s is a hang. -rss_limit_mb: one input must
  # not need anywhere near 2 GiB (a parser allocating what a length field
  # claims would). The first corpus directory receives new inputs; the seed
  # directory is only read.
  set +e
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$work" -type f | wc -l)
  if ((rc == 0)); then
    passed=$((passed + 1))
    printf 'fuzz: %-22s ok      %10s runs in %ss, coverage %s, corpus %s\n' "$target" "${execs:-?}" "$seconds" "${cov:-?}" "$corpus"
  else
    failed=$((failed + 1))
    failed_names+=("$target")
    printf 'fuzz: %-22s FAILED  (exit %s) after %s runs; input in %s\n' "$target" "$rc" "${execs:-?}" "$findings"
    # The sanitizer or invariant report with its stack.
    grep -n -m1 -E '^==[0-9]+==ERROR|runtime error|invariant violated|ALARM|out-of-memory|LeakSanitizer|deadly signal' "$log" >/dev/null &&
      sed -n "$(grep -n -m1 -E '^==[0-9]+==ERROR|runtime error|invariant violated|ALARM|out-of-memory|LeakSanitizer|deadly signal' "$log" | cut -d: -f1),+40p" "$log" | sed 's/^/    /'
    echo "    full log: $log"
  fi
done

echo "fuzz: $passed passed, $failed failed"
((failed == 0)) || { echo "fuzz: findings in: ${failed_names[*]}" >&2; exit 1; }
