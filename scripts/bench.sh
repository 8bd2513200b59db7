#!/usr/bin/env bash
# Runs the benchmarks (Google Benchmark) of a Release build. Extra arguments go to the benchmark
# program, for example --benchmark_filter=Playout.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure_and_build build bridge_bench MoravexBridge_LV2 MoravexBridge_Standalone EmptyWindow_Standalone phone-sim usbmuxd-sim
# The processor writes a layout log line when buses are enabled: keep it out of the real home.
export XDG_STATE_HOME="$root/build/bench-home/state"
mkdir -p "$XDG_STATE_HOME"
"$root/build/bench/bridge_bench" "$@"

# The whole process at rest and playing: the LV2 in jalv beside a reference plug-in, and the
# Standalone with its window open. Skipped when a benchmark filter asks for one figure only.
# MVX_REST_BEFORE=<another build folder> measures that build beside this one in the same run.
case " $* " in
    *--benchmark_filter*) ;;
    *) python3 "$root/bench/rest_cost.py" --build "$root/build" ${MVX_REST_BEFORE:+--before "$MVX_REST_BEFORE"} ;;
esac
