#!/usr/bin/env python3
"""Runs phone-sim into bridge-host on loopback, asks for a capture of the last 4 bars 14 s in and
prints how far each edge of the capture lies from the phone's bar line: phone-sim's One Shots
lane blips at every bar line, so the capture's One Shots file is found sample for sample in
bridge-host's One Shots output and each edge compared with the nearest blip's onset.

usage: capture-edges.py BUILD_DIR LATENCY [PHONE-SIM OPTIONS ...]
       e.g. capture-edges.py build safe --jitter 60 --seed 11

An edge is printed as blip onset minus cut frame: 0 is on the bar line, negative means the cut
comes after the blip starts. The last line of bridge-host's summary (dropouts, machine stalls)
follows, since a dropout inside the capture leaves a gap the file places by its beat.
"""

import glob
import os
import subprocess
import sys
import tempfile
import time
import wave

CAPTURE_BARS, CAPTURE_AT = 4, 14.0
THRESHOLD = int(0.05 * 8388608)  # an onset: first sample above 0.05 after 0.2 s below
QUIET = 9600


def read24(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 3 and w.getnchannels() == 2
        data = w.readframes(w.getnframes())
    left = [int.from_bytes(data[i:i + 3], "little", signed=True) for i in range(0, len(data), 6)]
    right = [int.from_bytes(data[i + 3:i + 6], "little", signed=True) for i in range(0, len(data), 6)]
    return left, right


def onsets_of(left, right):
    found, quiet = [], QUIET
    for i in range(len(left)):
        if max(abs(left[i]), abs(right[i])) > THRESHOLD:
            if quiet >= QUIET:
                found.append(i)
            quiet = 0
        else:
            quiet += 1
    return found


def analyse(folder):
    captures = glob.glob(os.path.join(folder, "home/Music/Moravex Bridge/Captures/*/*One Shots*.wav"))
    outputs = glob.glob(os.path.join(folder, "out/OneShots.wav"))
    if not captures or not outputs:
        return None
    cl, cr = read24(captures[0])
    ol, orr = read24(outputs[0])
    inside = [o for o in onsets_of(cl, cr) if o + 12200 <= len(cl)]
    onsets = onsets_of(ol, orr)
    asked = int(CAPTURE_AT * 48000)

    # The capture's bars in the output: the run of blips spaced as in the capture (each bar's
    # length varies with the playout's corrections, a dropout's gap with its placing), the last
    # such run that ends before the capture was asked for (the host runs at most a block ahead).
    n = len(inside)
    run_at = None
    for k in range(len(onsets) - n + 1):
        if all(abs((onsets[k + m] - onsets[k]) - (inside[m] - inside[0])) <= 5000 for m in range(n)) \
           and onsets[k] - inside[0] + len(cl) <= asked + 1000:
            run_at = k
    if run_at is None:
        return None

    # Then the first and the last bar each sample for sample, from just before its blip (bars
    # may be alike to the sample, so the match nearest the blips' alignment).
    def locate(m):
        probe = max(0, inside[m] - 50)
        key = cl[probe:probe + 256]
        guess = onsets[run_at + m] - inside[m]
        found = [off for off in range(guess - 5000, guess + 5000) if ol[off + probe:off + probe + 256] == key]
        return min(found, key=lambda off: abs(off - guess)) if found else None

    first, last = locate(0), locate(n - 1)
    if first is None or last is None:
        return None
    nearest = lambda x: min(onsets, key=lambda o: abs(o - x)) - x
    return nearest(first), nearest(last + len(cl))


def run(build, latency, phone_args):
    folder = tempfile.mkdtemp(prefix="capture-edges-")
    home, out, port_file = (os.path.join(folder, p) for p in ("home", "out", "port"))
    os.makedirs(home)
    os.makedirs(out)
    # The capture goes into the Music folder under HOME: a scratch one.
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=os.path.join(folder, "state"), XDG_CONFIG_HOME=os.path.join(folder, "config"))
    phone = subprocess.Popen([os.path.join(build, "tools/phone-sim/phone-sim"), "--port", "0", "--port-file", port_file,
                              "--sessions", "1", "--announce", "no"] + phone_args,
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        port = open(port_file).read().strip()
        host = subprocess.run([os.path.join(build, "tools/bridge-host/bridge-host"), "--phone", "127.0.0.1:" + port,
                               "--seconds", "16", "--buses", "all", "--latency", latency,
                               "--capture", "%d@%g" % (CAPTURE_BARS, CAPTURE_AT), "--out", out],
                              env=env, capture_output=True, text=True, timeout=120)
    finally:
        phone.terminate()
        phone.wait(5)
    summary = [line for line in host.stdout.splitlines() if line.startswith("summary")]
    return analyse(folder), summary[-1] if summary else host.stdout.strip().splitlines()[-1:]


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    edges, summary = run(sys.argv[1], sys.argv[2], sys.argv[3:])
    print(" ".join(sys.argv[3:]) or "no jitter", sys.argv[2], "edges (start, end):", edges if edges else "capture not found", "|", summary)
