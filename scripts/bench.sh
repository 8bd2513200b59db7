#!/usr/bin/env bash
# Runs the benchmarks (Google Benchmark) of a Release build. Extra arguments go to the benchmark
# program, for example --benchmark_filter=Playout.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure_and_build build bridge_bench
"$root/build/bench/bridge_bench" "$@"
