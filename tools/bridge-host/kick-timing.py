#!/usr/bin/env python3
"""Plays a kick on every beat at 120 BPM from bridge-host into the plug-in, against phone-sim on
loopback, and prints how evenly the kicks reach the phone: the spacing of their arrivals against
the 500 ms the DAW played, and how long after its due time each arrived (the added latency).

usage: kick-timing.py BUILD_DIR [RATE:BLOCK ...] [--seconds S] [--late MS]

Kicks around which the machine stalled (bridge-host's watch saw a wake over 1 ms late) are
left out and counted in brackets.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time


def run_one(build, rate, block, seconds, late, folder):
    port_file = os.path.join(folder, "port")
    log = os.path.join(folder, "phone.jsonl")
    kicks = os.path.join(folder, "kicks.txt")
    for f in (port_file, log, kicks):
        if os.path.exists(f):
            os.remove(f)
    # The phone runs at a real-time priority where allowed, so other load on the machine
    # doesn't pass for the plug-in's timing.
    phone_cmd = [os.path.join(build, "tools/phone-sim/phone-sim"), "--port", "0", "--port-file", port_file,
                 "--log", log, "--announce", "no", "--store", os.path.join(folder, "store")]
    phone = subprocess.Popen(["chrt", "-f", "60"] + phone_cmd, stdout=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        port = open(port_file).read().strip()
        host_cmd = [os.path.join(build, "tools/bridge-host/bridge-host"), "--rate", str(rate), "--block", str(block),
                    "--seconds", str(seconds), "--pattern", "--phone", "127.0.0.1:" + port, "--kick-log", kicks]
        if late > 0:
            host_cmd += ["--late-callbacks", str(late)]
        subprocess.run(host_cmd, stdout=subprocess.DEVNULL, check=True, env=dict(os.environ, AVAHI_COMPAT_NOWARN="1"))
    finally:
        phone.terminate()
        phone.wait()

    # Kicks the machine stalled around (bridge-host's watch) give no verdict.
    due, stalled = [], set()
    for line in open(kicks):
        if line.strip():
            time_ns, stall_ms = line.split()
            due.append(int(time_ns))
            if float(stall_ms) > 0:
                stalled.add(int(time_ns))
    due.sort()
    arrivals = []
    for line in open(log):
        frame = json.loads(line)
        if frame.get("name") == "DawMidi" and [153, 36, 100] in frame.get("midi", []):
            arrivals.append(frame["mono_ns"])
    # Each arrival against the nearest due time: a kick can leave before its due time when
    # every message of a block goes out at once.
    nearest = [min(due, key=lambda d: abs(t - d)) for t in arrivals] if due else []
    latency = [(t - d) / 1e6 for t, d in zip(arrivals, nearest) if d not in stalled]
    spacing = [(b - a) / 1e6 - 500.0 for i, (a, b) in enumerate(zip(arrivals, arrivals[1:]))
               if nearest[i] not in stalled and nearest[i + 1] not in stalled]
    return spacing, latency, len(arrivals) - len(latency)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--late", type=float, default=0.0)
    parser.add_argument("cases", nargs="*", default=["44100:64", "48000:64", "44100:256", "48000:256",
                                                      "44100:1024", "48000:1024", "44100:2048", "48000:2048"])
    args = parser.parse_args()
    print("| block | rate | kicks (stalled) | spacing − 500 ms: min … max | added latency: min / mean / max |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="mvx-kicks-") as folder:
        for case in args.cases:
            rate, block = (int(x) for x in case.split(":"))
            spacing, latency, skipped = run_one(args.build, rate, block, args.seconds, args.late, folder)
            if not spacing or not latency:
                print(f"| {block} | {rate / 1000:g} kHz | 0 ({skipped}) | no kicks to judge | |")
                continue
            print(f"| {block} | {rate / 1000:g} kHz | {len(latency)} ({skipped}) | {min(spacing):+.2f} … {max(spacing):+.2f} ms "
                  f"| {min(latency):.1f} / {sum(latency) / len(latency):.1f} / {max(latency):.1f} ms |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
