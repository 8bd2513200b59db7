#!/usr/bin/env python3
"""What the plug-in costs a machine when nothing happens, and while it plays.

Whole processes, measured side by side in one run: the built LV2 in jalv on a JACK server with
the dummy backend (no phone; then playing from phone-sim through the USB daemon stand-in), the
same host with a simple LV2 from Debian (eg-amp) as the reference, and the Standalone with its
window open under Xvfb and its audio on the same JACK server (no phone; then live, meters moving),
beside JUCE's Standalone around a plug-in that does nothing (bench/EmptyWindow.cpp) as its reference. For each, the CPU time of every thread over a
fixed window, as a share of one core, and its wake-ups (voluntary context switches) a second.
The Standalone's rows have the mouse away from the window (in a corner of the screen), and one
row has it resting over the window.
With --before, a second build (for example the main branch) is measured in the same run,
alternating with this one, so that its figures and these are ratios on one machine at one time.

Threads are listed by name (`top -H` shows the same); several of one name are numbered by cost.
Threads a thread starts inherit its name until they name themselves: in jalv an unnamed thread of
the plug-in shows as one more "jalv", in the Standalone as one more "Moravex Bridge". JUCE's
plug-in message thread (in jalv) shows as "Moravex message" once the plug-in has named it, and
as one more "jalv" before; "Moravex threads together" leaves it out.

Usage: rest_cost.py --build DIR [--before DIR] [--seconds S] [--only jalv|standalone]
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

URI = "https://moravex.app/plugins/moravex-bridge"
REFERENCE = "http://lv2plug.in/plugins/eg-amp"
TICKS = os.sysconf("SC_CLK_TCK")
OURS = "Moravex"  # the prefix of the names the plug-in gives its threads
MESSAGE_THREAD = "Moravex message"  # JUCE's plug-in message thread, as the plug-in names it

# The aims, as shares of one core.
AIM_REST = 0.3  # the plug-in's own threads together, no phone, editor closed
AIM_PLAYING = 1.0  # the same while playing, besides the audio callback
AIM_WINDOW_IDLE = 2.0  # the Standalone's whole process, window open, no phone
AIM_WINDOW_LIVE = 5.0  # the same with the phone playing


def thread_times(pid):
    """{tid: (name, cpu seconds, voluntary switches)} of a process's threads.

    CPU time from schedstat (nanoseconds) where the kernel keeps it, else from stat (clock ticks,
    too coarse for a tenth of a percent over a few seconds)."""
    threads = {}
    task = "/proc/%d/task" % pid
    try:
        tids = os.listdir(task)
    except FileNotFoundError:
        return threads
    for tid in tids:
        try:
            stat = open(os.path.join(task, tid, "stat")).read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            try:
                cpu = int(open(os.path.join(task, tid, "schedstat")).read().split()[0]) / 1e9
            except (FileNotFoundError, IndexError):
                fields = stat[stat.rindex(")") + 2:].split()
                cpu = (int(fields[11]) + int(fields[12])) / TICKS
            switches = 0
            for line in open(os.path.join(task, tid, "status")):
                if line.startswith("voluntary_ctxt_switches"):
                    switches = int(line.split()[1])
            threads[tid] = (name, cpu, switches)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return threads


class Figures:
    """One process over one window: per thread row (% of a core, wake-ups a second)."""

    def __init__(self, pid, seconds):
        before = thread_times(pid)
        start = time.monotonic()
        time.sleep(seconds)
        after = thread_times(pid)
        elapsed = time.monotonic() - start
        by_name = collections.defaultdict(list)
        main_name = after.get(str(pid), ("",))[0]
        self.ours = [0.0, 0.0]
        for tid, (name, seconds_used, switches) in after.items():
            old = before.get(tid, (name, 0, 0))
            cpu = (seconds_used - old[1]) * 100.0 / elapsed
            wakes = (switches - old[2]) / elapsed
            by_name[name].append((cpu, wakes))
            # The Standalone's threads that name nothing of their own carry its name (its main
            # thread is the message thread); the wrapper's message thread is counted apart.
            if name.startswith(OURS) and name not in (main_name, MESSAGE_THREAD):
                self.ours[0] += cpu
                self.ours[1] += wakes
        self.rows = {}
        for name, threads in by_name.items():
            threads.sort(reverse=True)
            for i, figures in enumerate(threads):
                self.rows[name if i == 0 else "%s #%d" % (name, i + 1)] = figures
        self.total = [sum(v[0] for v in self.rows.values()), sum(v[1] for v in self.rows.values())]


class Run:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="mvx-rest-")
        self.children = []
        self.env = dict(os.environ)
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        self.usb_socket = os.path.join(self.work, "usbmuxd.sock")
        self.env.update({
            "HOME": home,
            "XDG_STATE_HOME": os.path.join(self.work, "state"),
            "JACK_DEFAULT_SERVER": "moravex-bench-%d" % os.getpid(),
            "JACK_NO_AUDIO_RESERVATION": "1",
            "AVAHI_COMPAT_NOWARN": "1",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket",
            "NO_AT_BRIDGE": "1",
        })

    def start(self, name, args, env=None, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "ab")
        child = subprocess.Popen(args, env=env or self.env, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.children.append(child)
        return child

    def fail(self, what, log):
        """Ends the run with what went wrong and the end of the child's log."""
        try:
            tail = open(os.path.join(self.work, log + ".log"), errors="replace").read()[-2000:]
        except FileNotFoundError:
            tail = ""
        sys.exit("%s\n%s" % (what, tail))

    def stop(self, child):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

    def close(self):
        for child in reversed(self.children):
            self.stop(child)
        shutil.rmtree(self.work, ignore_errors=True)

    @staticmethod
    def wait_for(condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.1)
        return False

    def env_for(self, build, phone):
        env = dict(self.env)
        env["LV2_PATH"] = os.path.join(build, "MoravexBridge_artefacts", "Release", "LV2") + ":/usr/lib/lv2"
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + (self.usb_socket if phone else "/nonexistent/usbmuxd")
        return env

    def start_phone(self, build):
        """phone-sim behind the USB daemon stand-in: a phone on the cable, playing."""
        tools = os.path.join(build, "tools")
        port_file = os.path.join(self.work, "phone.port")
        self.start("phone-sim", [os.path.join(tools, "phone-sim", "phone-sim"), "--port", "0", "--port-file", port_file,
                                 "--announce", "no", "--name", "Ana's iPhone"])
        if not self.wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10):
            sys.exit("phone-sim did not start")
        self.start("usbmuxd-sim", [os.path.join(tools, "usbmuxd-sim", "usbmuxd-sim"), "--socket", self.usb_socket,
                                   "--device", "7:%s:usb" % open(port_file).read().strip()])
        if not self.wait_for(lambda: os.path.exists(self.usb_socket), 10):
            sys.exit("usbmuxd-sim did not start")


def cell(figures):
    return "-" if figures is None else "%5.2f %% %5.0f/s" % tuple(figures)


def table(title, results, reference=None):
    """Rows: every thread seen, costliest first; then ours together and the whole process."""
    width = max(16, max(len(label) for label, _ in results) + 2)
    print("\n" + title)
    names = sorted({n for _, f in results for n in f.rows},
                   key=lambda n: -max(f.rows.get(n, (0, 0))[0] for _, f in results))
    header = "%-26s" % "thread" + "".join(("%" + str(width) + "s") % label for label, _ in results)
    print(header)
    print("-" * len(header))
    for name in names:
        print("%-26s" % name[:26] + "".join(("%" + str(width) + "s") % cell(f.rows.get(name)) for _, f in results))
    print("-" * len(header))
    print("%-26s" % "Moravex threads together" + "".join(("%" + str(width) + "s") % cell(f.ours) for _, f in results))
    print("%-26s" % "whole process" + "".join(("%" + str(width) + "s") % cell(f.total) for _, f in results))
    if reference is not None:
        print("%-26s" % "whole / reference" + "".join(
            ("%" + str(width) + "s") % ("%.1f x" % (f.total[0] / max(reference.total[0], 0.01))) for _, f in results))


def start_jack(run):
    """A JACK server with the dummy backend, for jalv and for the Standalone's audio device. It runs
    until the end: twice a Standalone started just after the server stopped ended with a
    segmentation fault (not reproduced on its own, cause not found)."""
    if subprocess.run(["pgrep", "-x", "jackd"], capture_output=True).returncode != 0:
        for stale in os.listdir("/dev/shm"):
            path = os.path.join("/dev/shm", stale)
            if stale.startswith("jack"):
                shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
    run.start("jackd", ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"])
    if not run.wait_for(lambda: subprocess.run(["jack_lsp"], env=run.env, capture_output=True).returncode == 0, 30):
        run.fail("jackd did not start", "jackd")


def measure_jalv(run, builds, seconds):
    def jalv(uri, env, settle):
        host = run.start("jalv", ["jalv", uri], env=env, stdin=subprocess.PIPE)
        time.sleep(settle)
        if host.poll() is not None:
            run.fail("jalv ended early", "jalv")
        figures = Figures(host.pid, seconds)
        run.stop(host)
        return figures

    results = []
    reference = jalv(REFERENCE, run.env_for(builds[0][1], False), 3.0)
    results.append(("eg-amp (reference)", reference))
    for label, build in builds:
        results.append(("%s, no phone" % label, jalv(URI, run.env_for(build, False), 3.0)))
    run.start_phone(builds[0][1])
    for label, build in builds:
        results.append(("%s, playing" % label, jalv(URI, run.env_for(build, True), 6.0)))

    table("jalv on dummy JACK, editor closed (%% of one core, wake-ups a second, over %g s)" % seconds, results, reference)
    print("aims: the Moravex threads together <= %.1f %% with no phone, <= %.1f %% playing (besides the audio callback)"
          % (AIM_REST, AIM_PLAYING))


def report_refresh_rate(display, hz, width, height):
    """Makes the server report a display refreshing `hz` times a second, as a desktop's does: an
    XRandR mode with timings and the work area a window manager announces (JUCE reads the rate
    only where that exists). Xvfb reports no rate, and JUCE's windows then refresh 100 times a
    second. Returns whether it worked."""
    import ctypes

    class ModeInfo(ctypes.Structure):
        _fields_ = [("id", ctypes.c_ulong), ("width", ctypes.c_uint), ("height", ctypes.c_uint),
                    ("dotClock", ctypes.c_ulong), ("hSyncStart", ctypes.c_uint), ("hSyncEnd", ctypes.c_uint),
                    ("hTotal", ctypes.c_uint), ("hSkew", ctypes.c_uint), ("vSyncStart", ctypes.c_uint),
                    ("vSyncEnd", ctypes.c_uint), ("vTotal", ctypes.c_uint), ("name", ctypes.c_char_p),
                    ("nameLength", ctypes.c_uint), ("modeFlags", ctypes.c_ulong)]

    class Resources(ctypes.Structure):
        _fields_ = [("timestamp", ctypes.c_ulong), ("configTimestamp", ctypes.c_ulong), ("ncrtc", ctypes.c_int),
                    ("crtcs", ctypes.POINTER(ctypes.c_ulong)), ("noutput", ctypes.c_int),
                    ("outputs", ctypes.POINTER(ctypes.c_ulong)), ("nmode", ctypes.c_int),
                    ("modes", ctypes.POINTER(ModeInfo))]

    try:
        x11 = ctypes.CDLL("libX11.so.6")
        xrandr = ctypes.CDLL("libXrandr.so.2")
    except OSError:
        return False
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xrandr.XRRGetScreenResources.restype = ctypes.POINTER(Resources)
    xrandr.XRRGetScreenResources.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xrandr.XRRCreateMode.restype = ctypes.c_ulong
    xrandr.XRRCreateMode.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ModeInfo)]
    xrandr.XRRAddOutputMode.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    xrandr.XRRSetCrtcConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(Resources), ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ushort,
                                        ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]

    connection = x11.XOpenDisplay((":" + display).encode())
    if not connection:
        return False
    try:
        root = x11.XDefaultRootWindow(connection)
        resources = xrandr.XRRGetScreenResources(connection, root)
        if not resources or resources.contents.ncrtc < 1 or resources.contents.noutput < 1:
            return False
        # Blanking as a panel's timings have it; only the rate they make matters here.
        h_total, v_total = width + 320, height + 40
        name = b"%dx%d_%d" % (width, height, hz)
        mode = ModeInfo(width=width, height=height, dotClock=h_total * v_total * hz, hSyncStart=width + 48,
                        hSyncEnd=width + 176, hTotal=h_total, vSyncStart=height + 3, vSyncEnd=height + 13,
                        vTotal=v_total, name=name, nameLength=len(name))
        mode_id = xrandr.XRRCreateMode(connection, root, ctypes.byref(mode))
        output = resources.contents.outputs[0]
        xrandr.XRRAddOutputMode(connection, output, mode_id)
        outputs = (ctypes.c_ulong * 1)(output)
        if xrandr.XRRSetCrtcConfig(connection, resources, resources.contents.crtcs[0], 0, 0, 0, mode_id, 1, outputs, 1):
            return False
        work_area = (ctypes.c_long * 4)(0, 0, width, height)
        x11.XChangeProperty(connection, root, x11.XInternAtom(connection, b"_NET_WORKAREA", 0), 6, 32, 0,
                            work_area, 4)  # XA_CARDINAL, PropModeReplace
        x11.XSync(connection, 0)
        return True
    finally:
        x11.XCloseDisplay(connection)


def measure_standalone(run, builds, seconds):
    read_end, write_end = os.pipe()
    # -noreset: the server keeps what was set on it (the display mode below) when its last client leaves.
    xvfb = run.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1000x24", "-nolisten", "tcp",
                              "-noreset"],
                     pass_fds=(write_end,))
    os.close(write_end)
    # The server writes its display number, then a newline, when it is ready.
    display = b""
    while not display.endswith(b"\n"):
        more = os.read(read_end, 16)
        if not more:
            break
        display += more
    os.close(read_end)
    display = display.decode().strip()
    if not display:
        run.fail("Xvfb did not start", "xvfb")

    if not os.path.exists(run.usb_socket):
        run.start_phone(builds[0][1])

    # Where the mouse rests matters: over the window, the tooltips watch it several times a
    # second. The server puts it in the middle of the screen, where the window opens; the usual
    # case for a window left open is a mouse busy elsewhere, in the corner here.
    mover = shutil.which("xdotool")
    situations = [(False, "window, no phone", "away"), (True, "window, live", "away")]
    if mover:
        situations.append((False, "no phone, mouse over it", "over"))
    else:
        print("xdotool is missing: the mouse stays over the window in every row")

    def standalone(label, program, env):
        app = run.start("standalone", [program], env=env)
        time.sleep(8.0)
        if app.poll() is not None:
            run.fail("the Standalone (%s) ended early (exit status %s)" % (label, app.returncode), "standalone")
        figures = Figures(app.pid, seconds)
        run.stop(app)
        return figures

    def move_mouse(where):
        if mover:
            x, y = (0, 0) if where == "away" else (640, 500)
            subprocess.run([mover, "mousemove", str(x), str(y)], env=dict(run.env, DISPLAY=":" + display), check=True)

    # The reference: JUCE's Standalone around a plug-in that does nothing, in a window of the same
    # size on the same JACK server. What it costs, no plug-in's window can go below.
    empty = os.path.join(builds[-1][1], "bench", "EmptyWindow_artefacts", "Release", "Standalone", "Empty Window")
    if not os.path.exists(empty):
        print("%s is not built: the tables have no reference" % empty)

    def measure(situations):
        results, reference = [], None
        if os.path.exists(empty):
            move_mouse("away")
            reference = standalone("empty window", empty, dict(run.env_for(builds[-1][1], False), DISPLAY=":" + display))
            results.append(("empty JUCE window (reference)", reference))
        for phone, situation, mouse in situations:
            move_mouse(mouse)
            for label, build in builds:
                env = run.env_for(build, phone)
                env["DISPLAY"] = ":" + display
                program = os.path.join(build, "MoravexBridge_artefacts", "Release", "Standalone", "Moravex Bridge")
                results.append(("%s, %s" % (label, situation), standalone(label, program, env)))
        return results, reference

    results, reference = measure(situations)
    table("Standalone under Xvfb, window open (%% of one core, wake-ups a second, over %g s)" % seconds, results,
          reference)
    print("aims: the whole process <= %.1f %% with no phone, <= %.1f %% live" % (AIM_WINDOW_IDLE, AIM_WINDOW_LIVE))
    print("Xvfb reports no refresh rate: JUCE then refreshes its windows 100 times a second, a timer on its\n"
          "\"JUCE Timer\" thread that also wakes the message thread each time.")

    # The same on a display that reports its rate, as a laptop's panel does (60 Hz).
    if report_refresh_rate(display, 60, 1280, 1000):
        results, reference = measure(situations[:2])
        table("The same, Xvfb reporting a 60 Hz display (%% of one core, wake-ups a second, over %g s)" % seconds,
              results, reference)
    else:
        print("Xvfb could not be made to report a refresh rate: no 60 Hz table")
    run.stop(xvfb)

    print("The Standalone always shows its editor (its window is the editor), so it has no row with the editor\n"
          "closed: its threads besides the message thread are \"Moravex threads together\" in the live column, and\n"
          "the plug-in with no editor at all is jalv's \"playing\" column.")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--before", help="another build to measure beside it, eg. of the main branch")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--only", choices=("jalv", "standalone"))
    args = parser.parse_args()

    builds = [("this build", os.path.abspath(args.build))]
    if args.before:
        builds = [("before", os.path.abspath(args.before)), ("after", os.path.abspath(args.build))]

    run = Run()
    try:
        start_jack(run)
        if args.only != "standalone":
            measure_jalv(run, builds, args.seconds)
        if args.only != "jalv":
            measure_standalone(run, builds, args.seconds)
    finally:
        run.close()


if __name__ == "__main__":
    main()
