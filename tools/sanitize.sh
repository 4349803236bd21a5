#!/usr/bin/env bash
# Runs the test suites under the sanitizers, each in its own build directory.
#
#   tools/sanitize.sh [asan|tsan|all]      (default all)
#
# asan  the whole test suite built with g++ -fsanitize=address,undefined,
#       in build-asan-ci/ (or $VEMLO_ASAN_BUILD_DIR);
# tsan  the whole test suite built with g++ -fsanitize=thread, in build-tsan/
#       (or $VEMLO_TSAN_BUILD_DIR). The concurrency tests are what it is for:
#       the QUIC transport, the relay end to end and under load, the registry,
#       and the control panel supervising the relay thread; the rest costs
#       little on top and is checked too.
#
# Any sanitizer report fails the test that triggered it, and so the run. No
# suppressions are used. The quic-go test peer is Go and runs unsanitized.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:-all}
jobs=${VEMLO_JOBS:-2}

case "$what" in
  asan | tsan | all) ;;
  *)
    echo "usage: tools/sanitize.sh [asan|tsan|all]" >&2
    exit 2
    ;;
esac

"$root/tools/setup.sh" build test

# -O1 keeps the instrumented tests fast enough for the timing-bound end-to-end
# tests, and assertions stay on (no NDEBUG): they are checks worth having in a
# build whose purpose is finding faults. -fno-omit-frame-pointer gives the
# sanitizers' fast unwinder whole stacks, through Asio's coroutine frames too.
#
# ASIO_HAS_STD_ALIGNED_ALLOC=1: standalone Asio 1.22 decides between
# aligned_alloc/free and operator new/delete for its handler memory by looking
# at a libstdc++ macro that exists only once some C++ standard header has been
# included. Translation units that include Asio first (after C headers only)
# pick new/delete, the others aligned_alloc/free, and the linker keeps one copy
# of each inline function: memory from aligned_alloc is then released with
# operator delete. glibc tolerates that; AddressSanitizer rightly reports it
# (alloc-dealloc-mismatch). Fixing the choice makes every unit agree.
configure() {
  local build=$1 sanitize=$2
  local flags="$sanitize -DASIO_HAS_STD_ALIGNED_ALLOC=1"
  shift 2
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
    -DVEMLO_WERROR=OFF "$@" >/dev/null
}

# Reports the wall time of one phase, so that the CI budget can be checked.
timed() {
  local name=$1 start=$SECONDS
  shift
  if "$@"; then
    echo "sanitize: $name passed in $((SECONDS - start)) s"
  else
    echo "sanitize: $name FAILED after $((SECONDS - start)) s" >&2
    return 1
  fi
}

run_asan() {
  local build=${VEMLO_ASAN_BUILD_DIR:-$root/build-asan-ci}
  # -fno-sanitize-recover: undefined behaviour ends the test instead of
  # printing a line that nobody reads in a passing run.
  configure "$build" "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake --build "$build" -j "$jobs"
  # detect_stack_use_after_return: coroutine frames live on the heap, but
  # callbacks and awaiters still hand out pointers to stack objects.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -E "$(skip_regex "${ASAN_SKIP[@]}")"
}

run_tsan() {
  local build=${VEMLO_TSAN_BUILD_DIR:-$root/build-tsan}
  configure "$build" "-fsanitize=thread -fno-omit-frame-pointer"
  cmake --build "$build" -j "$jobs"
  # second_deadlock_stack: both stacks of a lock-order inversion.
  TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1} \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -E "$(skip_regex "${TSAN_SKIP[@]}")"
}

# Tests left out of a sanitizer run, each for a stated reason. Every name is
# printed when the run starts, so that nothing is left out silently.
# (Resident-memory checks need no entry: the tests skip that one check when
# built with a sanitizer, whose allocator keeps freed memory.)
# vemlo_packages: packs, lints and runs the plain build's programs; an
# instrumented build would only make the package slower to make, not the
# check stronger.
ASAN_SKIP=(vemlo_packages)
TSAN_SKIP=(vemlo_packages)

# A ctest -E expression matching exactly the given test names.
skip_regex() {
  local out="" name
  for name in "$@"; do
    out+="${out:+|}^${name//./\\.}\$"
  done
  echo "${out:-^\$}"
}

announce_skips() {
  local name
  for name in "${@:2}"; do echo "sanitize: $1 leaves out $name (see tools/sanitize.sh)"; done
}

status=0
if [[ $what == asan || $what == all ]]; then
  announce_skips ASan "${ASAN_SKIP[@]}"
  timed "ASan+UBSan suite" run_asan || status=1
fi
if [[ $what == tsan || $what == all ]]; then
  announce_skips TSan "${TSAN_SKIP[@]}"
  timed "TSan suite" run_tsan || status=1
fi
exit $status
