#!/usr/bin/env bash
# Runs a command while phone-sim streams and is announced over DNS-SD; ends phone-sim after.
#   scripts/with-phone.sh <phone-sim> <command> [arguments...]
set -euo pipefail
phone_sim=$1; shift
work=$(mktemp -d /tmp/mvx-phone-XXXXXX)
"$phone_sim" --port 0 --port-file "$work/port" --name "Torture Phone" >"$work/phone.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "with-phone: phone-sim did not start" >&2; cat "$work/phone.out" >&2; exit 1; }
"$@"
