#!/usr/bin/env bash
# Runs a test program in a process group of its own and ends whatever is left of that group
# when the program has gone. A program stopped by a sanitizer's report exits at once, without
# the teardown that ends the helpers it started (phone-sim, usbmuxd-sim); left running, they
# would hold ctest's output pipe open and the test would hang until its time-out.
#   tests/own-group.sh <program> [arguments...]
set -m
"$@" &
pid=$!
trap 'kill -TERM -- -$pid 2>/dev/null' TERM INT
wait $pid
status=$?
kill -KILL -- -$pid 2>/dev/null || true
exit $status
