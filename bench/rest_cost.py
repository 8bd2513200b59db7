#!/usr/bin/env python3
"""What the plug-in costs a machine when nothing happens, and while it plays.

Whole processes, measured side by side in one run: the built LV2 in jalv on a JACK server with
the dummy backend (no phone; then playing from phone-sim through the USB daemon stand-in), the
same host with a simple LV2 from Debian (eg-amp) as the reference, and the Standalone with its
window open under Xvfb (no phone; then live). For each, the CPU time of every thread over a
fixed window, as a share of one core, and its wake-ups (voluntary context switches) a second.

Usage: rest_cost.py --build DIR [--seconds S]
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


def thread_times(pid):
    """{tid: (name, cpu ticks, voluntary switches)} of a process's threads."""
    threads = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            stat = open(os.path.join(task, tid, "stat")).read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            ticks = int(fields[11]) + int(fields[12])
            switches = 0
            for line in open(os.path.join(task, tid, "status")):
                if line.startswith("voluntary_ctxt_switches"):
                    switches = int(line.split()[1])
            threads[tid] = (name, ticks, switches)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return threads


def measure(pid, seconds):
    """Per thread name: (% of a core, wake-ups a second), and the process's total."""
    before = thread_times(pid)
    time.sleep(seconds)
    after = thread_times(pid)
    per_name = collections.defaultdict(lambda: [0.0, 0.0])
    for tid, (name, ticks, switches) in after.items():
        old = before.get(tid, (name, 0, 0))
        per_name[name][0] += (ticks - old[1]) * 100.0 / TICKS / seconds
        per_name[name][1] += (switches - old[2]) / seconds
    total = [sum(v[0] for v in per_name.values()), sum(v[1] for v in per_name.values())]
    return dict(per_name), total


class Run:
    def __init__(self, build):
        self.build = build
        self.work = tempfile.mkdtemp(prefix="mvx-rest-")
        self.children = []
        self.env = dict(os.environ)
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        self.env.update({
            "HOME": home,
            "XDG_STATE_HOME": os.path.join(self.work, "state"),
            "LV2_PATH": os.path.join(build, "MoravexBridge_artefacts", "Release", "LV2") + ":/usr/lib/lv2",
            "JACK_DEFAULT_SERVER": "moravex-bench",
            "JACK_NO_AUDIO_RESERVATION": "1",
            "AVAHI_COMPAT_NOWARN": "1",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket",
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(self.work, "usbmuxd.sock"),
            "NO_AT_BRIDGE": "1",
        })

    def start(self, name, args, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        child = subprocess.Popen(args, env=self.env, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.children.append(child)
        return child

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

    def wait_for(self, condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.1)
        return False


def table(title, results):
    print("\n" + title)
    names = sorted({n for _, (per_name, _) in results for n in per_name},
                   key=lambda n: -max(r[0].get(n, [0, 0])[0] for _, r in results))
    header = "%-22s" % "thread" + "".join("%22s" % label for label, _ in results)
    print(header)
    print("-" * len(header))
    for name in names:
        cells = []
        for _, (per_name, _) in results:
            cpu, wakes = per_name.get(name, (None, None)) if name in per_name else (None, None)
            cells.append("%22s" % ("-" if cpu is None else "%5.2f %% %7.0f/s" % (cpu, wakes)))
        print("%-22s" % name[:22] + "".join(cells))
    print("-" * len(header))
    print("%-22s" % "whole process" + "".join("%22s" % ("%5.2f %% %7.0f/s" % (t[0], t[1])) for _, (_, t) in results))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tools = os.path.join(build, "tools")
    run = Run(build)
    try:
        if subprocess.run(["pgrep", "-x", "jackd"], capture_output=True).returncode != 0:
            for stale in os.listdir("/dev/shm"):
                path = os.path.join("/dev/shm", stale)
                if stale.startswith("jack"):
                    shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
        run.start("jackd", ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"])
        if not run.wait_for(lambda: subprocess.run(["jack_lsp"], env=run.env, capture_output=True).returncode == 0, 30):
            sys.exit("jackd did not start")

        def jalv(uri, settle=3.0):
            host = run.start("jalv", ["jalv", uri], stdin=subprocess.PIPE)
            time.sleep(settle)
            return host

        results = []
        host = jalv(REFERENCE)
        results.append(("eg-amp (reference)", measure(host.pid, args.seconds)))
        run.stop(host)

        host = jalv(URI)
        results.append(("Bridge, no phone", measure(host.pid, args.seconds)))
        run.stop(host)

        # A phone on the USB cable: phone-sim behind the USB daemon stand-in.
        port_file = os.path.join(run.work, "phone.port")
        run.start("phone-sim", [os.path.join(tools, "phone-sim", "phone-sim"), "--port", "0", "--port-file", port_file,
                                "--announce", "no", "--name", "Ana's iPhone"])
        run.wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10)
        socket_path = run.env["USBMUXD_SOCKET_ADDRESS"][len("UNIX:"):]
        run.start("usbmuxd-sim", [os.path.join(tools, "usbmuxd-sim", "usbmuxd-sim"), "--socket", socket_path,
                                  "--device", "7:%s:usb" % open(port_file).read().strip()])
        run.wait_for(lambda: os.path.exists(socket_path), 10)
        host = jalv(URI, settle=6.0)
        results.append(("Bridge, playing", measure(host.pid, args.seconds)))
        run.stop(host)
        table("jalv on dummy JACK, editor closed (%% of one core, wake-ups a second, over %g s)" % args.seconds, results)

        # The Standalone with its window open under Xvfb: first without, then with the phone.
        results = []
        read_end, write_end = os.pipe()
        run.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1000x24", "-nolisten", "tcp"],
                  pass_fds=(write_end,))
        os.close(write_end)
        display = os.read(read_end, 16).decode().strip()
        os.close(read_end)
        run.env["DISPLAY"] = ":" + display
        standalone = os.path.join(build, "MoravexBridge_artefacts", "Release", "Standalone", "Moravex Bridge")
        for label, usb in (("window open, no phone", "/nonexistent/usbmuxd"), ("window open, live", socket_path)):
            run.env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + usb
            app = run.start("standalone", [standalone])
            time.sleep(8.0)
            results.append((label, measure(app.pid, args.seconds)))
            run.stop(app)
        table("Standalone under Xvfb (%% of one core, wake-ups a second, over %g s)" % args.seconds, results)
    finally:
        run.close()


if __name__ == "__main__":
    main()
