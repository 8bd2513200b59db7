#!/usr/bin/env bash
# Loads the built LV2 bundle in a real LV2 host (jalv) on a JACK server with the dummy backend,
# no display and no sound card, and checks what the host exposes: 12 audio outputs grouped as
# the six stereo buses and named after them, no blank preset, a library name without spaces,
# MIDI in and MIDI out.
# Usage: lv2-jalv-check.sh <folder holding "Moravex Bridge.lv2">
set -euo pipefail

bundle_dir=$(cd "$1" && pwd)
uri="https://moravex.app/plugins/moravex-bridge"
export LV2_PATH="$bundle_dir"
export JACK_DEFAULT_SERVER="moravex-check"
# A JACK server that died without cleaning up leaves its registration in shared memory, and
# JACK's table of servers is small: once it is full no server starts. With no JACK server
# running on the machine at all, every registration left there is stale.
if ! pgrep -x jackd >/dev/null && ! pgrep -x jackdbus >/dev/null; then
    rm -rf /dev/shm/jack-* /dev/shm/jack_*
fi
export JACK_NO_AUDIO_RESERVATION=1
work=$(mktemp -d)
pids=()

cleanup()
{
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*" >&2
    [ -f "$work/jalv.log" ] && sed 's/^/  jalv: /' "$work/jalv.log" | tail -20 >&2
    exit 1
}

wait_for()
{
    local seconds=$1; shift
    for _ in $(seq $((seconds * 10))); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

lv2ls | grep -qx "$uri" || fail "lv2ls does not list $uri"

# Port groups from the bundle's description: each output port names its group.
groups=$(lv2info "$uri" >/dev/null && awk '/pg:group/ { print $2 }' "$bundle_dir/Moravex Bridge.lv2/dsp.ttl" | sort | uniq -c | awk '{ print $1 }' | tr '\n' ' ')
[ "$groups" = "2 2 2 2 2 2 " ] || fail "expected six port groups of two ports, got: $groups"

# What hosts list: the outputs by name (a user routes "Drums L" to a track), the presets, the library.
lv2info "$uri" >"$work/info"
names=$(awk '/^\t\tName:/ { sub (/^\t\tName: +/, ""); print }' "$work/info" | grep -E ' (L|R)$' | tr '\n' '|')
expected="Main L|Main R|Drums L|Drums R|Loops A L|Loops A R|Loops B L|Loops B R|One Shots L|One Shots R|FX L|FX R|"
[ "$names" = "$expected" ] || fail "output port names: $names"
presets=$(awk '/^\tPresets:/ { on = 1; next } /^\t[A-Z]/ { on = 0 } on && NF' "$work/info")
[ -z "$presets" ] || fail "the bundle lists presets: $presets"
binary=$(awk '/^\tBinary:/ { print $2; exit }' "$work/info")
case "${binary##*/}" in
    *%20* | *" "* | "") fail "library name: ${binary##*/}" ;;
esac

jackd --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
pids+=($!)
wait_for 30 jack_lsp || { sed "s/^/  jackd: /" "$work/jackd.log" >&2; fail "jackd did not start"; }

# jalv exits when its standard input closes: keep it open with a pipe that stays silent.
mkfifo "$work/stdin"
sleep 600 >"$work/stdin" &
pids+=($!)
jalv "$uri" <"$work/stdin" >"$work/jalv.log" 2>&1 &
pids+=($!)

wait_for 20 sh -c "jack_lsp | grep -q '^Moravex Bridge:'" || fail "jalv did not bring up the plug-in's ports"
sleep 1
kill -0 "${pids[2]}" 2>/dev/null || fail "jalv exited"

# One line a port: name, flags, type.
jack_lsp -t -p | awk '/^Moravex Bridge:/ { name = $0; getline flags; getline type; print name "|" flags "|" type }' >"$work/ports"
count() { grep -c "$1" "$work/ports" || true; }
audio_out=$(count 'output,.*|.*audio')
midi_in=$(count 'input,.*|.*midi')
midi_out=$(count 'output,.*|.*midi')
midi=$((midi_in + midi_out))
echo "jalv: $audio_out audio outputs, $midi MIDI ports ($midi_in in, $midi_out out), groups: $groups"
echo "lv2info: outputs $(echo "${names%|}" | sed 's/|/, /g'); library ${binary##*/}; no presets"
[ "$audio_out" -eq 12 ] || fail "expected 12 audio outputs, got $audio_out"
[ "$midi_in" -ge 1 ] || fail "no MIDI input port"
[ "$midi_out" -ge 1 ] || fail "no MIDI output port"
echo "lv2 host check passed"
