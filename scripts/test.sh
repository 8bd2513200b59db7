#!/usr/bin/env bash
# Runs every test: the plain Release build with the plug-in hosts, then the test programs and the
# VST3 and LV2 in the host torture again under AddressSanitizer with UndefinedBehaviorSanitizer,
# then the tests of the thread hand-overs and the torture under ThreadSanitizer. Each step
# stops the run on its first failure.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# Whatever the plug-in writes for the user (its layout log, fetched files, captures) goes into
# the build tree during tests, never into the real home.
export XDG_STATE_HOME="$root/build/test-home/state"
mkdir -p "$XDG_STATE_HOME"

step()
{
    echo
    echo "=== $* ==="
}

step "plain build (g++, Release)"
configure_and_build build all
(cd "$root/build" && ctest --output-on-failure --timeout 300)

step "AddressSanitizer + UndefinedBehaviorSanitizer build (clang), with the host torture"
configure_and_build build-asan all -- -DMVX_SANITIZE=address -DMVX_SANITIZED_TORTURE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The minute-long real-time run stays in the plain build: sanitizers slow it past real time.
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure --timeout 600 -LE long)

step "ThreadSanitizer build (clang): the thread hand-overs and the host torture"
configure_and_build build-tsan all -- -DMVX_SANITIZE=thread -DMVX_SANITIZED_TORTURE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ctest --output-on-failure --timeout 600 -L handover)

if [ -x "$root/scripts/fuzz.sh" ]; then
    step "fuzzing the frame reader (libFuzzer, ASan + UBSan)"
    bash "$root/scripts/fuzz.sh"
fi

echo
echo "all test steps passed"
