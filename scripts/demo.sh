#!/usr/bin/env bash
# The product's main job, end to end on this machine: a simulated phone (phone-sim, on loopback)
# streams its groove; the plug-in, loaded in bridge-host (a headless stand-in for a DAW),
# connects, buffers, plays Main and the five lanes on six outputs, and writes each to a WAV file.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${DEMO_SECONDS:-8}
out="$root/out/demo"
configure_and_build build bridge-host phone-sim MoravexBridge_VST3 MoravexBridge_LV2 MoravexBridge_Standalone

work=$(mktemp -d)
sim_pid=
cleanup()
{
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$root/build/tools/phone-sim/phone-sim" --port 0 --port-file "$work/port" --name "Demo Phone" --announce no --jitter 8 >"$work/phone-sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "phone-sim did not start"; cat "$work/phone-sim.log"; exit 1; }
port=$(cat "$work/port")

echo
echo "A simulated phone is streaming on 127.0.0.1:$port (12 channels at 48 kHz, a little network jitter)."
echo "bridge-host loads the plug-in at 44.1 kHz with all six outputs routed, connects and plays for $seconds s:"
echo
rm -rf "$out"
"$root/build/tools/bridge-host/bridge-host" --rate 44100 --block 256 --buses all --seconds "$seconds" \
    --phone "127.0.0.1:$port" --out "$out" | tee "$work/host.log"

echo
last=$(grep ' s  ' "$work/host.log" | tail -1)
summary=$(grep '^summary: ' "$work/host.log" | tail -1)
field() { echo "$summary" | sed -n "s/.*$1 \([0-9.]*\).*/\1/p"; }
dropouts=$(field "dropouts")
after_stall=$(echo "$summary" | sed -n 's/.*(\([0-9]*\) right after a machine stall).*/\1/p')
lowest=$(field "buffer lowest")
average=$(field "average")
target=$(field "target")
stalls=$(field "machine stalls")
longest=$(echo "$summary" | sed -n 's/.*(longest \([0-9.]*\) ms).*/\1/p')
if [ -z "$summary" ] || [ -z "$dropouts" ]; then
    echo "What happened: bridge-host gave no summary; see the status lines above."
    exit 1
fi
if echo "$last" | grep -q 'connected' && grep -q '^wrote .*Main.wav (peak 0\.[0-9]*[1-9]' "$work/host.log"; then
    echo "What happened: the plug-in connected to \"Demo Phone\", resampled 48 kHz to 44.1 kHz and played"
    echo "Main plus the five lanes on their own outputs."
    if [ "$dropouts" -eq 0 ]; then
        echo "It held its $target ms jitter buffer with no dropout (lowest $lowest ms, average $average ms)."
    else
        echo "It counted $dropouts dropout(s) against its $target ms jitter buffer (lowest $lowest ms, average $average ms):"
        if [ "$after_stall" -gt 0 ]; then
            echo "  $after_stall right after the machine itself stalled (longest stall $longest ms, $stalls in all),"
        fi
        if [ "$after_stall" -lt "$dropouts" ]; then
            echo "  $((dropouts - after_stall)) with no machine stall before it: the stream ran dry."
        fi
    fi
    echo "Listen to them in $out (Main.wav is the sum of the lanes; each lane has its own sound)."
else
    echo "What happened: the plug-in did not play the phone's sound; see the status lines above."
    exit 1
fi
echo "The built plug-ins are in $root/build/MoravexBridge_artefacts/Release (VST3, LV2, Standalone)."
