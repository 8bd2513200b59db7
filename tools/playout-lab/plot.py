#!/usr/bin/python3
"""Runs playout-lab built from two versions of the playout (before and after a change) through
the same scenes and draws them side by side: the pitch of a tone, the buffer's error and the
resampling ratio's error over two minutes of jittery delivery from a drifting phone with a burst,
and the resampler's response.

  tools/playout-lab/plot.py --before BIN --after BIN --out docs/playout

Uses Debian's python3-matplotlib (hence /usr/bin/python3)."""

import argparse
import csv
import os
import subprocess

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SCENE = ["--seconds", "120", "--jitter", "30", "--ppm", "200", "--burst-at", "60", "--burst-ms", "200",
         "--target", "0.06", "--block", "256", "--seed", "7"]


def run(binary, mode, args, csv_path):
    out = subprocess.run([binary, mode] + args + ["--csv", csv_path], check=True, capture_output=True, text=True).stdout
    with open(csv_path) as f:
        return out, list(csv.DictReader(f))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--out", required=True)
    o = parser.parse_args()
    os.makedirs(o.out, exist_ok=True)

    runs = {}
    for name, binary in (("before", o.before), ("after", o.after)):
        text, rows = run(binary, "run", SCENE, os.path.join(o.out, f"run-{name}.csv"))
        print(f"== {name}: {' '.join(SCENE)}\n{text}")
        runs[name] = rows

    fig, axes = plt.subplots(3, 2, figsize=(13, 10), sharex=True)
    for col, name in enumerate(("before", "after")):
        rows = runs[name]
        t = [float(r["seconds"]) for r in rows]
        cents = [float(r["cents"]) for r in rows]
        error = [float(r["buffer_error_ms"]) for r in rows]
        ax = axes[0][col]
        ax.plot(t, cents, lw=0.6, color="tab:red")
        ax.axhspan(-1, 1, color="tab:green", alpha=0.15, label="±1 cent")
        ax.set_ylim(-12, 12)
        ax.set_title(f"{name}: pitch of a 1 kHz tone against the clocks' true ratio")
        ax.set_ylabel("cents (10 ms windows)")
        ax.legend(loc="upper right")
        ax = axes[1][col]
        ax.plot(t, error, lw=0.6, color="tab:blue")
        ax.axhspan(-5, 5, color="tab:green", alpha=0.15, label="±5 ms")
        ax.set_ylim(-60, 220)
        ax.set_ylabel("buffer - target (ms)")
        ax.legend(loc="upper right")
        ax = axes[2][col]
        ax.plot(t, [float(r["ratio_error_ppm"]) for r in rows], lw=0.8, color="tab:purple")
        ax.axhspan(-20, 20, color="tab:green", alpha=0.15, label="±20 ppm")
        ax.set_ylim(-250, 250)
        ax.set_ylabel("resampling ratio - true ratio (ppm)")
        ax.set_xlabel("seconds (phone +200 ppm, Pareto jitter to 30 ms, 200 ms sent ahead at 60 s)")
        ax.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(os.path.join(o.out, "playout-before-after.png"), dpi=90)

    responses = {}
    for name, binary in (("before", o.before), ("after", o.after)):
        text, rows = run(binary, "response", [], os.path.join(o.out, f"response-{name}.csv"))
        print(f"== response, {name}\n{text}")
        responses[name] = rows

    pairs = []
    for r in responses["after"]:
        pair = (r["phone_rate"], r["host_rate"])
        if pair not in pairs:
            pairs.append(pair)
    fig, axes = plt.subplots(2, len(pairs), figsize=(16, 6.5), sharey="row")
    for col, pair in enumerate(pairs):
        for name, style in (("before", "tab:red"), ("after", "tab:blue")):
            rows = [r for r in responses[name] if (r["phone_rate"], r["host_rate"]) == pair]
            f = [float(r["frequency"]) / 1000 for r in rows]
            axes[0][col].fill_between(f, [float(r["min_db"]) for r in rows], [float(r["max_db"]) for r in rows],
                                      color=style, alpha=0.35)
            axes[0][col].plot(f, [float(r["min_db"]) for r in rows], color=style, label=f"{name} (lowest)")
            axes[0][col].plot(f, [float(r["max_db"]) for r in rows], color=style, ls="--", label=f"{name} (highest)")
            axes[1][col].plot(f, [float(r["median_other_db"]) for r in rows], "o-", color=style, label=f"{name} (median window)")
            axes[1][col].plot(f, [float(r["worst_other_db"]) for r in rows], "x:", color=style, label=f"{name} (worst window)")
        axes[0][col].set_title(f"{float(pair[0]) / 1000:g} -> {float(pair[1]) / 1000:g} kHz")
        axes[0][col].set_ylim(-6, 0.5)
        axes[1][col].axhline(-90, color="gray", ls=":")
        axes[1][col].set_xlabel("tone (kHz)")
    axes[0][0].set_ylabel("level over 10 ms windows (dB)")
    axes[1][0].set_ylabel("everything else (dB)")
    axes[0][0].legend(fontsize=7, loc="lower left")
    axes[1][0].legend(fontsize=7)
    fig.suptitle("Tones resampled by the playout while the read position drifts through every fraction (+100 ppm)")
    fig.tight_layout()
    fig.savefig(os.path.join(o.out, "resampler-before-after.png"), dpi=90)


if __name__ == "__main__":
    main()
