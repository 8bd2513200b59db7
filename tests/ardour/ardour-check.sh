#!/usr/bin/env bash
# The built plug-in in a real DAW: Ardour 7 (ardour7-lua, headless, Dummy backend) loads the LV2
# or the VST3 on a MIDI track, phone-sim is announced over DNS-SD, the plug-in connects by
# itself, Ardour records its outputs on tracks of their own for a few seconds in real time and
# saves; a second Ardour process reopens the session and the plug-in reconnects. ardour.py then
# checks the recordings and what phone-sim received.
#
# It runs under scripts/private-avahi.sh: its own loopback, D-Bus and avahi-daemon, so neither
# the machine's daemons nor its other announcements matter, and every process started here ends
# with the namespace.
# Usage: ardour-check.sh lv2|vst3 <build folder> <phone-sim>
set -euo pipefail

kind=$1
build=$(cd "$2" && pwd)
phone_sim=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${MVX_PRIVATE_AVAHI:-}" ]; then
    command -v ardour7-lua >/dev/null || { echo "ardour-check: ardour7-lua is missing (scripts/setup.sh installs it)" >&2; exit 1; }
    exec "$here/../../scripts/private-avahi.sh" "$0" "$@"
fi

work=$(mktemp -d /tmp/mvx-ardour-XXXXXX)
cleanup()
{
    # Everything started here dies with the namespace; stop it in order all the same.
    kill $(jobs -p) 2>/dev/null || true
    wait 2>/dev/null || true
    if [ -n "${MVX_KEEP:-}" ]; then echo "ardour-check: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*" >&2
    for f in "$work"/*.out; do [ -f "$f" ] && tail -15 "$f" | sed "s|^|  $(basename "$f"): |" >&2; done
    exit 1
}

wait_for()
{
    local tenths=$1; shift
    for _ in $(seq "$tenths"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# Ardour and the plug-in keep their settings in the home folder: a fresh one for each run.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
export AVAHI_COMPAT_NOWARN=1
export MVX_WORK="$work" MVX_TYPE="$kind" MVX_SESSION_DIR="$work/session" MVX_TEMPO=100 MVX_SECONDS=4
artefacts="$build/MoravexBridge_artefacts/Release"
if [ "$kind" = lv2 ]; then
    export LV2_PATH="$artefacts/LV2" MVX_PLUGIN="https://moravex.app/plugins/moravex-bridge"
else
    # Ardour lists a VST3 only after its scanner has looked at the bundle.
    export VST3_PATH="$artefacts/VST3" MVX_PLUGIN="Moravex Bridge"
    LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner "$artefacts/VST3/Moravex Bridge.vst3" >"$work/scan.out" 2>&1 || fail "the VST3 scanner failed"
fi

"$phone_sim" --port 0 --port-file "$work/port" --name "Ardour Phone" --log "$work/phone.log" >"$work/phone.out" 2>&1 &
wait_for 50 test -s "$work/port" || fail "phone-sim did not start"

MVX_STEP=record timeout 120 ardour7-lua "$here/session.lua" >"$work/record.out" 2>&1 || fail "Ardour's recording session failed"

# A state a user would have set (Safe latency, Loops B out of Main, Loops A's MIDI off, this
# phone chosen), written into the saved session; a second phone is announced before reopening.
saved=(latency=2 mainLanes=27 midiLanes=13 "phone=Ardour Phone")
python3 "$here/ardour.py" set-state "$work/session" "${saved[@]}" >"$work/state.out" 2>&1 || fail "could not set the saved state"
"$phone_sim" --port 0 --port-file "$work/other-port" --name "Other Phone" --log "$work/other.log" >"$work/other.out" 2>&1 &
wait_for 50 test -s "$work/other-port" || fail "the second phone-sim did not start"
MVX_STEP=reopen timeout 60 ardour7-lua "$here/session.lua" >"$work/reopen.out" 2>&1 || fail "Ardour's reopened session failed"

python3 "$here/ardour.py" verify "$work" "${saved[@]}" || fail "Ardour's session does not hold what the phone played"
echo "ardour check ($kind) passed"
