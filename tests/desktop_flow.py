#!/usr/bin/env python3
"""The plug-in's window in a real LV2 host, worked the way a musician works it.

jalv.gtk3 hosts the built LV2 on a JACK server with the dummy backend, under Xvfb. phone-sim,
reached through the USB daemon stand-in, is the phone, with its library. xdotool gives real X
input events: the phone is found and connects by itself, a click on GET WAV fetches a loop and
its chip turns to "⇢ WAV", the fetched file is dragged onto a window standing in for a DAW
track (drop-target, over X11 drag and drop), a click on 8 BARS saves a capture, the list
switches to CAPTURES, and the capture's ALL and MIX chips are dragged onto the track too.
Screenshots of the steps go to the folder given with --shots.

Usage: desktop_flow.py --build DIR --shots DIR
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

URI = "https://moravex.app/plugins/moravex-bridge"

# Editor coordinates at the default size (the window's listed rectangles).
LIST_X, LIST_Y, LIST_W = 596, 187, 364
CAPTURE_X, CAPTURE_Y, CAPTURE_W = 596, 585, 364


class Failure(Exception):
    pass


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    raise Failure("timed out after %g s waiting for %s" % (seconds, what))


class Desktop:
    def __init__(self, build, shots):
        self.build = build
        self.shots = shots
        self.work = tempfile.mkdtemp(prefix="mvx-desktop-")
        self.children = []
        self.env = dict(os.environ)
        home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(home, "Music"))
        self.music = os.path.join(home, "Music", "Moravex Bridge")
        self.env.update({
            "HOME": home,
            "XDG_STATE_HOME": os.path.join(self.work, "state"),
            "LV2_PATH": os.path.join(build, "MoravexBridge_artefacts", "Release", "LV2"),
            "JACK_DEFAULT_SERVER": "moravex-desktop",
            "JACK_NO_AUDIO_RESERVATION": "1",
            "AVAHI_COMPAT_NOWARN": "1",
            # Phones come through the USB daemon stand-in only; never the network.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket",
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(self.work, "usbmuxd.sock"),
            "NO_AT_BRIDGE": "1",
        })

    def start(self, name, args, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        child = subprocess.Popen(args, env=self.env, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.children.append((name, child))
        return child

    def log_of(self, name):
        path = os.path.join(self.work, name + ".log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def stop(self):
        for _, child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
        for _, child in reversed(self.children):
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- the X server and input ---------------------------------------------------------------
    def start_display(self):
        read_end, write_end = os.pipe()
        self.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1440x1000x24", "-nolisten", "tcp"],
                   pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise Failure("Xvfb did not start: " + self.log_of("xvfb"))
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, check=True, capture_output=True, text=True).stdout

    def click(self, x, y):
        self.x("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.15)
        self.x("xdotool", "click", "1")

    def drag(self, start, end, steps=12):
        self.x("xdotool", "mousemove", str(start[0]), str(start[1]))
        time.sleep(0.2)
        self.x("xdotool", "mousedown", "1")
        time.sleep(0.2)
        for i in range(1, steps + 1):
            px = start[0] + (end[0] - start[0]) * i // steps
            py = start[1] + (end[1] - start[1]) * i // steps
            self.x("xdotool", "mousemove", str(px), str(py))
            time.sleep(0.08)
        time.sleep(0.4)
        self.x("xdotool", "mouseup", "1")

    def shot(self, name):
        path = os.path.join(self.shots, "desktop-" + name + ".png")
        xwd = subprocess.run(["xwd", "-root", "-silent"], env=self.env, check=True, capture_output=True).stdout
        subprocess.run(["convert", "xwd:-", path], input=xwd, env=self.env, check=True)
        return path

    def pixel(self, x, y):
        xwd = subprocess.run(["xwd", "-root", "-silent"], env=self.env, check=True, capture_output=True).stdout
        out = subprocess.run(["convert", "xwd:-", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                             input=xwd, env=self.env, check=True, capture_output=True).stdout.decode()
        match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in match.groups())

    def editor_origin(self):
        """Absolute position of the plug-in's 1000 x 744 window, or None. The host's frames
        around it may be as large; the editor is the innermost, listed last."""
        tree = self.x("xwininfo", "-root", "-tree")
        found = None
        for line in tree.splitlines():
            match = re.search(r"1000x744\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if match:
                found = int(match.group(1)), int(match.group(2))
        return found


def distance(a, b):
    return max(abs(p - q) for p, q in zip(a, b))


def drops(path):
    if not os.path.exists(path):
        return []
    return [line.split("\t") for line in open(path).read().splitlines() if line]


def run(args):
    desk = Desktop(os.path.abspath(args.build), os.path.abspath(args.shots))
    os.makedirs(desk.shots, exist_ok=True)
    tools = os.path.join(desk.build, "tools")
    try:
        desk.start_display()

        # The phone: phone-sim on loopback, found through the USB daemon stand-in.
        port_file = os.path.join(desk.work, "phone.port")
        store = os.path.join(desk.work, "store")
        os.makedirs(store)
        # The dummy JACK server's transport stands still; the phone plays on in its own time
        # (as the app does when its own follow setting is off), so the capture has bars.
        desk.start("phone-sim", [os.path.join(tools, "phone-sim", "phone-sim"), "--port", "0", "--port-file", port_file,
                                 "--announce", "no", "--follow", "no", "--name", "Ana's iPhone", "--store", store,
                                 "--log", os.path.join(desk.work, "phone.jsonl")])
        port = wait_for("phone-sim's port", lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10)
        socket_path = desk.env["USBMUXD_SOCKET_ADDRESS"][len("UNIX:"):]
        desk.start("usbmuxd-sim", [os.path.join(tools, "usbmuxd-sim", "usbmuxd-sim"), "--socket", socket_path,
                                   "--device", "7:%s:usb" % port])
        wait_for("the USB daemon's socket", lambda: os.path.exists(socket_path), 10)

        # The DAW: jalv.gtk3 on a dummy JACK server, the plug-in's window on screen.
        # A JACK server that died without cleaning up leaves its registration in shared memory;
        # with no server running, every registration there is stale.
        if subprocess.run(["pgrep", "-x", "jackd"], capture_output=True).returncode != 0:
            for stale in os.listdir("/dev/shm"):
                path = os.path.join("/dev/shm", stale)
                if stale.startswith("jack"):
                    shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
        desk.start("jackd", ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"])
        wait_for("jackd", lambda: subprocess.run(["jack_lsp"], env=desk.env, capture_output=True).returncode == 0, 30)
        jalv = desk.start("jalv", ["jalv.gtk3", URI], stdin=subprocess.PIPE)
        wait_for("the plug-in's window", desk.editor_origin, 30)
        time.sleep(2.0)  # the host places its frames after the window first appears
        origin = desk.editor_origin()
        ex, ey = origin
        print("editor window at", origin)

        track_area = (ex + 1030 if ex + 1030 + 300 <= 1440 else 1440 - 310, ey + 300, 300, 200)
        drop_record = os.path.join(desk.work, "drops.txt")
        desk.start("drop-target", [os.path.join(tools, "drop-target", "drop-target"), "--out", drop_record,
                                   "--area", ",".join(str(v) for v in track_area)])
        wait_for("the DAW track window", lambda: os.path.exists(drop_record + ".ready"), 10)
        track_centre = (track_area[0] + track_area[2] // 2, track_area[1] + track_area[3] // 2)

        # 1. The phone is found and connects by itself; its library arrives.
        started = time.monotonic()
        wait_for("the phone's Hello", lambda: '"Hello"' in open(os.path.join(desk.work, "phone.jsonl")).read()
                 if os.path.exists(os.path.join(desk.work, "phone.jsonl")) else False, 20)
        print("connected %.1f s after the window opened" % (time.monotonic() - started))
        time.sleep(1.5)
        desk.shot("1-connected")
        if jalv.poll() is not None:
            raise Failure("jalv exited: " + desk.log_of("jalv"))

        # 2. GET WAV on the first loop: the file arrives and the chip lights up as "⇢ WAV".
        wav_chip = (ex + LIST_X + LIST_W - 184 + 42, ey + LIST_Y + 42 + 4 + 13)
        before = desk.pixel(wav_chip[0] - 34, wav_chip[1])
        desk.click(*wav_chip)
        fetched = wait_for("the fetched WAV", lambda: [f for f in os.listdir(desk.music) if f.endswith(".wav")]
                           if os.path.isdir(desk.music) else [], 20)
        wav_path = os.path.join(desk.music, fetched[0])
        time.sleep(0.5)
        after = desk.pixel(wav_chip[0] - 34, wav_chip[1])
        desk.shot("2-fetched")
        print("GET WAV: %s; chip face %s -> %s" % (fetched[0], before, after))
        if distance(before, after) < 8 or after[1] < after[0]:
            raise Failure("the WAV chip did not light up in teal: %s -> %s" % (before, after))

        # 3. The fetched loop dragged onto the DAW's track.
        desk.drag(wav_chip, track_centre)
        got = wait_for("the drop of the loop", lambda: drops(drop_record), 10)
        print("dropped on the track:", got[-1])
        if got[-1] != [wav_path]:
            raise Failure("the track got %s, not %s" % (got[-1], wav_path))

        # 4. 8 BARS once the phone has played that long: the capture is saved and listed. A
        # dropout on a loaded machine breaks the run of bars; the user then clicks again.
        wait_for("eight bars of playing", lambda: time.monotonic() - started > 19, 30)
        b = (CAPTURE_W - 16) // 3
        captures = os.path.join(desk.music, "Captures")
        listed = lambda: [f for f in os.listdir(captures) if f.startswith("Capture ")] if os.path.isdir(captures) else []
        for attempt in range(8):
            desk.click(ex + CAPTURE_X + (b + 8) + b // 2, ey + CAPTURE_Y + 58)
            try:
                folder = wait_for("the capture folder", listed, 4)[0]
                break
            except Failure:
                desk.shot("3-capture-refused")
                time.sleep(3)
        else:
            raise Failure("no capture after eight clicks on 8 BARS")
        capture_dir = os.path.join(captures, folder)
        wait_for("the capture's MIDI file", lambda: any(f.endswith(".mid") for f in os.listdir(capture_dir)), 20)
        time.sleep(1.0)
        desk.shot("3-captured")
        tab = desk.pixel(ex + LIST_X + 206 + 52, ey + LIST_Y + 4)
        print("capture:", folder, sorted(os.listdir(capture_dir)), "; CAPTURES tab pixel", tab)
        # A tab not shown is a dark well (7, 6, 15); the current CAPTURES tab is tinted gold.
        if not (tab[0] > 35 and tab[0] > tab[2] + 8):
            raise Failure("the list did not switch to CAPTURES (tab pixel %s)" % (tab,))

        # 5. The capture's ALL chip: Mix, the lanes in lane order, then the MIDI file.
        all_chip = (ex + LIST_X + LIST_W - 182 + 27, ey + LIST_Y + 42 + 6 + 16)
        desk.drag(all_chip, track_centre)
        got = wait_for("the drop of ALL", lambda: len(drops(drop_record)) >= 2 and drops(drop_record), 10)
        names = [os.path.basename(p) for p in got[-1]]
        print("ALL dropped:", names)
        expected = ["Mix", "Drums", "Loops A", "Loops B", "One Shots", "FX"]
        # "Moravex Capture 1 Loops A (120 BPM).wav" -> "Loops A"
        wavs = [re.sub(r"^Moravex Capture \d+ | \(.*\)$", "", os.path.splitext(n)[0]) for n in names if n.endswith(".wav")]
        if not all(os.path.dirname(p) == capture_dir for p in got[-1]) or wavs != expected or not names[-1].endswith(".mid"):
            raise Failure("ALL handed the track %s" % names)

        mix_chip = (ex + LIST_X + LIST_W - 123 + 27, all_chip[1])
        desk.drag(mix_chip, track_centre)
        got = wait_for("the drop of MIX", lambda: len(drops(drop_record)) >= 3 and drops(drop_record), 10)
        print("MIX dropped:", [os.path.basename(p) for p in got[-1]])
        if len(got[-1]) != 1 or got[-1][0] != got[-2][0]:
            raise Failure("MIX handed the track %s" % got[-1])
        desk.shot("4-dragged")
        print("desktop flow passed")
        return 0
    except (Failure, subprocess.CalledProcessError) as e:
        print("FAIL:", e, file=sys.stderr)
        try:
            desk.shot("failed")
        except Exception:
            pass
        for name in ("jalv", "phone-sim", "drop-target"):
            print("--- %s log (tail)\n%s" % (name, desk.log_of(name)[-2000:]), file=sys.stderr)
        return 1
    finally:
        desk.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--shots", required=True)
    sys.exit(run(parser.parse_args()))
