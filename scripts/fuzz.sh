#!/usr/bin/env bash
# Fuzzes the phone link's frame reader and dispatcher for a short while (libFuzzer with ASan and
# UBSan), starting from the committed seed corpus. Inputs may hold a whole frame of the largest
# payload (deeply nested lists need it); the run stays time-boxed all the same.
# Longer runs: FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${FUZZ_SECONDS:-60}
cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$root/build-fuzz"

# Work on a copy of the corpus so that a run never changes the committed seeds.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/fuzz/corpus/* "$corpus"/
"$root/build-fuzz/link_fuzzer" -max_total_time="$seconds" -max_len=4194400 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -12
