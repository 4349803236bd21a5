#!/usr/bin/env bash
# Builds the benchmarks and runs them: the QUIC transport on one loopback
# connection, then the relay against a plain UDP forwarder (throughput at 1, 8
# and 64 pairs, latency, session churn, 10,000 idle connections, the relay on
# one and two endpoints, moderate rates, two cluster nodes on a private etcd
# with sessions across them) and the callgrind profiles. Prints
# one table; writes everything as JSON to <build>/bench/results/bench.json.
# Loopback only, stops by itself (about fifteen minutes).
#
# Arguments go to vemlo_bench (--help lists them), for example --quick for a
# one-minute smoke run, --no-profile to skip callgrind, or --soak for the
# ten-minute soak run alone (memory drift and errors under mixed load).
# VEMLO_BENCH_RELAY_METRICS=1 runs the relay with its metrics counting (as
# vemlo-relayd --metrics does), to compare against a run without.
# VEMLO_BENCH_NICE=-10 runs the benchmark at a higher scheduling priority
# (root only), which steadies the figures while other builds share the
# machine; the table says which priority it ran at.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_BUILD_DIR:-$root/build}
# The benchmarks need neither the tests nor their tools (tools/setup.sh).
"$root/tools/setup.sh" build bench
cmake -S "$root" -B "$build" -G Ninja -DVEMLO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vemlo_bench vemlo_bench_relay vemlo_bench_forwarder vemlo_bench_transport

run=("$build/bench/vemlo_bench" --out "$build/bench/results" "$@")
if [[ -n "${VEMLO_BENCH_NICE:-}" ]]; then
  run=(nice -n "$VEMLO_BENCH_NICE" "${run[@]}")
fi
echo "bench: $(uptime)"
# A network namespace of its own gives the benchmark a loopback and UDP
# counters that no other test on this machine touches.
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
fi
exec "${run[@]}"
