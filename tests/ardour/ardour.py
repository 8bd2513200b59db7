#!/usr/bin/env python3
"""Reads and edits what the Ardour check leaves behind.

  ardour.py set-state <session folder> <attribute=value>...   rewrites the plug-in's saved state
  ardour.py verify <work folder> <saved attribute=value>...    checks the run, prints its figures

The plug-in's state is a JUCE XML block ("VC2!", its length, the XML) inside what the host
saves: for the LV2 a JUCE base64 string in the state folder's state.ttl, for the VST3 the
component state as standard base64 in the session file, inside a VST3 preset stream (header,
chunks, then the list of chunks with their offsets and sizes, updated when the state's length
changes).
"""
import base64
import glob
import math
import os
import re
import struct
import subprocess
import sys

JUCE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
LANES = ["Drums", "Loops A", "Loops B", "One Shots", "FX"]
LANE_HZ = [100.0, 220.0, 330.0, 550.0, 880.0]
TEMPO = float(os.environ.get("MVX_TEMPO", "100"))


def juce64_decode(text):
    size, chars = text.split(".", 1)
    value = 0
    for i, c in enumerate(chars):
        value |= JUCE64.index(c) << (6 * i)
    size = int(size)
    return (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


def juce64_encode(data):
    value = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return str(len(data)) + "." + "".join(JUCE64[(value >> (6 * i)) & 63] for i in range(count))


def xml_block(data):
    """Start, end and text of the JUCE XML block in data."""
    start = data.find(b"VC2!")
    if start < 0:
        raise ValueError("no plug-in state found")
    (length,) = struct.unpack_from("<I", data, start + 4)
    return start, start + 8 + length, data[start + 8:start + 8 + length].rstrip(b"\0").decode()


def edit_xml(data, changes):
    start, end, xml = xml_block(data)
    for key, value in changes.items():
        xml, count = re.subn(r'%s="[^"]*"' % key, '%s="%s"' % (key, value), xml)
        if count != 1:
            raise ValueError("no %s in the state" % key)
    text = xml.encode() + b"\0"
    return data[:start] + b"VC2!" + struct.pack("<I", len(text)) + text + data[end:]


def edit_vst3_preset(data, changes):
    if data[:4] != b"VST3":
        raise ValueError("not a VST3 preset stream")
    start, end, _ = xml_block(data)
    edited = edit_xml(data, changes)
    delta = len(edited) - len(data)
    (list_at,) = struct.unpack_from("<q", edited, 40)
    list_at += delta
    edited = edited[:40] + struct.pack("<q", list_at) + edited[48:]
    if edited[list_at:list_at + 4] != b"List":
        raise ValueError("VST3 preset stream without its chunk list")
    (count,) = struct.unpack_from("<i", edited, list_at + 4)
    out = bytearray(edited)
    for i in range(count):
        at = list_at + 8 + i * 20
        offset, size = struct.unpack_from("<qq", out, at + 4)
        if offset > start:
            offset += delta
        elif offset + size >= end:
            size += delta
        struct.pack_into("<qq", out, at + 4, offset, size)
    return bytes(out)


def state_strings(session):
    """(file, kind, encoded) for every saved copy of the plug-in's state."""
    found = []
    for path in glob.glob(os.path.join(session, "plugins", "*", "state*", "state.ttl")):
        for match in re.finditer(r'StateString> "([^"]*)"', open(path).read()):
            found.append((path, "lv2", match.group(1)))
    for path in glob.glob(os.path.join(session, "*.ardour")):
        for match in re.finditer(r"<chunk>([A-Za-z0-9+/=]+)\s*</chunk>", open(path).read()):
            found.append((path, "vst3", match.group(1)))
    return found


def decode(kind, encoded):
    return juce64_decode(encoded) if kind == "lv2" else base64.b64decode(encoded)


def encode(kind, data):
    return juce64_encode(data) if kind == "lv2" else base64.b64encode(data).decode()


def set_state(session, changes):
    found = state_strings(session)
    if not found:
        raise SystemExit("set-state: no saved plug-in state in %s" % session)
    for path, kind, encoded in found:
        text = open(path).read()
        data = decode(kind, encoded)
        data = edit_xml(data, changes) if kind == "lv2" else edit_vst3_preset(data, changes)
        text = text.replace(encoded, encode(kind, data))
        open(path, "w").write(text)
    print("state set in %d place(s): %s" % (len(found), " ".join("%s=%s" % kv for kv in changes.items())))


def saved_state(session):
    """The newest saved state's attributes."""
    found = state_strings(session)
    if not found:
        raise SystemExit("no saved plug-in state in %s" % session)
    path, kind, encoded = max(found, key=lambda f: os.path.getmtime(f[0]))
    return dict(re.findall(r'(\w+)="([^"]*)"', xml_block(decode(kind, encoded))[2]))


def read_wav(path):
    data = open(path, "rb").read()
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, pos + 8)
        elif tag == b"data":
            body = data[pos + 8:pos + 8 + size]
            if fmt[0] == 3 and fmt[5] == 32:
                samples = struct.unpack("<%df" % (len(body) // 4), body)
            elif fmt[0] == 1 and fmt[5] == 16:
                samples = [v / 32768.0 for v in struct.unpack("<%dh" % (len(body) // 2), body)]
            else:
                raise SystemExit("%s: format %s not read here" % (path, fmt))
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None or fmt[1] != 1:
        raise SystemExit("%s: not a mono WAV file" % path)
    return samples


def power(samples, hz, rate=48000.0):
    """Goertzel: the strength of one frequency over the samples."""
    k = 2.0 * math.cos(2.0 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / max(len(samples), 1) ** 2


def take(session, track, side):
    files = glob.glob(os.path.join(session, "interchange", "*", "audiofiles", "*_%s-*%%%s.wav" % (track, side)))
    if len(files) != 1:
        raise SystemExit("recording of %s %s: %d files" % (track, side, len(files)))
    return read_wav(files[0])


def notes(session):
    files = glob.glob(os.path.join(session, "interchange", "*", "midifiles", "*.mid"))
    found = []
    for path in files:
        csv = subprocess.run(["midicsv", path], capture_output=True, text=True, check=True).stdout
        for line in csv.splitlines():
            cells = [c.strip() for c in line.split(",")]
            if len(cells) >= 6 and cells[2] == "Note_on_c" and int(cells[5]) > 0:
                found.append((int(cells[3]), int(cells[4])))
    return found


def transports(log):
    found = []
    for line in open(log):
        if '"name": "DawTransport"' in line and '"session": 1,' in line:
            payload = bytes.fromhex(re.search(r'"payload": "([0-9a-f]*)"', line).group(1))
            found.append((payload[1], struct.unpack_from("<d", payload, 2)[0], struct.unpack_from("<d", payload, 10)[0], payload[0] & 1))
    return found


def figure(text, pattern):
    match = re.search(pattern, text)
    return float(match.group(1)) if match else None


def verify(work, expected):
    session = os.path.join(work, "session")
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    record = open(os.path.join(work, "ardour-record.txt")).read()
    reopen = open(os.path.join(work, "ardour-reopen.txt")).read()
    first = figure(record, r"connected ([0-9.]+) s")
    check(first is not None and first < 8.0, "connected by itself %s s after the plug-in loaded" % first)
    check("latency 2880 samples" in record, "latency reported to Ardour: %s" % figure(record, r"latency (-?\d+)"))

    # Each lane's track carries its own lane: its frequency is the strongest of the five, and
    # no other lane's signal is in it (its projection on each other lane's track is below 5 %).
    main = [take(session, "Main", side) for side in "LR"]
    start = next((i for i, x in enumerate(main[0]) if abs(x) > 1.0e-4), None)
    check(start is not None, "Main recorded sound (from sample %s)" % start)
    if start is None:
        raise SystemExit(1)
    lanes = {lane: [take(session, lane, side) for side in "LR"] for lane in LANES}
    for lane, hz in zip(LANES, LANE_HZ):
        part = lanes[lane][0][start:]
        strengths = [power(part, f) for f in LANE_HZ]
        own = strengths[LANE_HZ.index(hz)]
        other = max(s for f, s in zip(LANE_HZ, strengths) if f != hz)
        margin = 10.0 * math.log10(own / other) if own > 0 and other > 0 else (math.inf if own > 0 else -math.inf)
        leak = max(abs(sum(a * b for a, b in zip(part, lanes[o][0][start:]))) / max(sum(b * b for b in lanes[o][0][start:]), 1.0e-30)
                   for o in LANES if o != lane)
        check(own > 0 and margin > 6.0 and leak < 0.05,
              "%s track: %.0f Hz strongest, %.1f dB above any other lane's; other lanes in it at most %.2g" % (lane, hz, margin, leak))

    # Main is the sum of the lanes kept in Main (all five by default).
    worst = 0.0
    for side in range(2):
        count = min(len(main[side]), *(len(lanes[l][side]) for l in LANES))
        for i in range(count):
            worst = max(worst, abs(main[side][i] - sum(lanes[l][side][i] for l in LANES)))
    rms = math.sqrt(sum(x * x for x in main[0][start:]) / max(len(main[0]) - start, 1))
    check(rms > 0.01 and worst < 1.0e-5, "Main against the sum of the lanes: largest difference %.2g (Main RMS %.3f)" % (worst, rms))

    phone_notes = notes(session)
    channels = sorted({c for c, _ in phone_notes})
    check(len(phone_notes) >= 4, "MIDI track: %d notes from the phone on channels %s" % (len(phone_notes), channels))

    sent = transports(os.path.join(work, "phone.log"))
    check(len(sent) >= 10, "DawTransport messages received by the phone: %d" % len(sent))
    if sent:
        tempos = sorted({round(t, 6) for _, t, _, _ in sent})
        beats = [b for _, _, b, _ in sent]
        rolling = [b for _, _, b, playing in sent if playing]
        falling = sum(1 for a, b in zip(rolling, rolling[1:]) if b < a)
        seconds = float(os.environ.get("MVX_SECONDS", "4"))
        check(tempos == [TEMPO], "DawTransport tempo %s (session tempo %g)" % (tempos, TEMPO))
        # While rolling the beat moves on with the session's tempo and never steps back.
        check(falling == 0 and len(rolling) >= 10 and max(rolling) - min(rolling) > 0.75 * seconds * TEMPO / 60.0,
              "DawTransport while rolling: %d messages, beat %.3f to %.3f, never back, %d beats a bar"
              % (len(rolling), min(rolling or [0]), max(rolling or [0]), sent[-1][0]))

    # Reopened in a new process: the state edited into the saved session came back, and the
    # plug-in reconnected to the phone it remembers while another phone was announced too.
    again = figure(reopen, r"connected ([0-9.]+) s")
    check(again is not None, "reconnected %s s after the session loaded again" % again)
    state = saved_state(session)
    for key, value in expected.items():
        check(state.get(key) == value, "after reopening: %s=%r (set %r)" % (key, state.get(key), value))
    latency = figure(reopen, r"latency (-?\d+)")
    check(latency == 5760, "latency after reopening: %s samples (Safe at 48 kHz is 5760)" % latency)
    other = open(os.path.join(work, "other.log")).read() if os.path.exists(os.path.join(work, "other.log")) else ""
    check('"name": "Hello"' not in other, "the other phone was left alone")
    return not failures


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] in ("set-state", "verify"):
        changes = dict(arg.split("=", 1) for arg in sys.argv[3:])
        if sys.argv[1] == "set-state":
            set_state(sys.argv[2], changes)
        else:
            sys.exit(0 if verify(sys.argv[2], changes) else 1)
    else:
        sys.exit(__doc__)
