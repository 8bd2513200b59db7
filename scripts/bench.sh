#!/usr/bin/env bash
# Runs the benchmarks (Google Benchmark) of a Release build. Extra arguments go to the benchmark
# program, for example --benchmark_filter=Playout.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure_and_build build bridge_bench
# The processor writes a layout log line when buses are enabled: keep it out of the real home.
export XDG_STATE_HOME="$root/build/bench-home/state"
mkdir -p "$XDG_STATE_HOME"
"$root/build/bench/bridge_bench" "$@"
