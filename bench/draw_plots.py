#!/usr/bin/env python3
"""Draws the snapshot rows' plots from the figures run_benchmarks.py
collected:

    draw_plots.py FIGURES.json OUTPUT_DIR

snapshot_reads.svg: time per read by store size (the snapshot, libdconf,
the typed proxy's round trip); process_times.svg: the wall time of one
process per call."""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    with open(sys.argv[1]) as f:
        plots = json.load(f)
    out = sys.argv[2]
    reads = plots.get("reads")
    if reads:
        f, sizes = reads["figures"], reads["sizes"]
        fig, ax = plt.subplots(figsize=(7, 4.5))
        for key, label in (("snap_one_ns", "snapshot, one key"), ("snap_random_ns", "snapshot, random keys"),
                           ("dconf_one_ns", "libdconf, one key"), ("dconf_random_ns", "libdconf, random keys")):
            ax.plot(sizes, [f[f"{key}_{s}"] for s in sizes], marker="o", label=label)
        ax.plot(sizes, [reads["proxy"] * 1e9] * len(sizes), linestyle="--", label="typed proxy over the bus")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("parameters in the store")
        ax.set_ylabel("time per read (ns)")
        ax.set_title("One read, in process")
        ax.legend()
        ax.grid(True, which="both", alpha=0.3)
        fig.tight_layout()
        fig.savefig(os.path.join(out, "snapshot_reads.svg"))
        plt.close(fig)
    processes = plots.get("processes")
    if processes:
        names = sorted(processes, key=processes.get)
        fig, ax = plt.subplots(figsize=(7, 4.5))
        ax.barh(names, [processes[n] * 1e3 for n in names])
        ax.set_xlabel("wall time per process (ms), median")
        ax.set_title("One process per call")
        ax.grid(True, axis="x", alpha=0.3)
        fig.tight_layout()
        fig.savefig(os.path.join(out, "process_times.svg"))
        plt.close(fig)


if __name__ == "__main__":
    main()
