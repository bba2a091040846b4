#!/usr/bin/env python3
"""Prints each performance goal with its figure from one run of the bus
benchmark (Google Benchmark's JSON output) and whether it is met.

Usage: tools/bench_goals.py BUS_JSON [TEST_SECONDS]
"""
import json
import sys

KINDS = {0: "WaveCyclic", 1: "IRP streams", 2: "ASIO session", 3: "test client, paired (reference)"}
CYCLE_CLIENTS = {0: "two WaveCyclic stream pairs", 1: "WaveCyclic and the ASIO session",
                 2: "two paired test clients (reference)"}


def medians(path):
    """The median aggregate of every benchmark, by its name's arguments."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # The median where the run has repetitions, else the one run.
    out = {}
    for run in runs:
        if run.get("run_type") == "iteration":
            out.setdefault(run["run_name"], run)
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") == "median":
            out[run["run_name"]] = run
    return out


def args(name):
    parts = {}
    for part in name.split("/")[1:]:
        if ":" in part:
            key, value = part.split(":", 1)
            if value.isdigit():
                parts[key] = int(value)
    return parts


def verdict(met):
    return "met" if met else "NOT MET"


def main():
    runs = medians(sys.argv[1])
    test_seconds = float(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
    all_met = True

    print("\nGoals")
    print("\n1. The driver's own clients as the bus calls them, fraction of memcpy of the same client bytes")
    print("   (at least 0.25 at 1,152 frames and 0.15 at 264 frames, widths 2 to 4; ASIO samples are 2 or 4 bytes)")
    for frames, goal in ((1152, 0.25), (264, 0.15)):
        for kind, label in KINDS.items():
            for playback, direction in ((0, "capture"), (1, "playback")):
                figures = []
                for name, run in runs.items():
                    a = args(name)
                    if name.startswith("ClientNodes/") and a.get("kind") == kind and a.get("frames") == frames \
                            and a.get("playback") == playback:
                        figures.append((a["width"], run["of_memcpy"]))
                if not figures:
                    continue
                figures.sort()
                lowest = min(f for _, f in figures)
                met = lowest >= goal
                if kind != 3:
                    all_met = all_met and met
                cells = ", ".join("w%d %.2f" % (w, f) for w, f in figures)
                print("   %5d frames  %-32s %-8s %s  -> %s" % (frames, label, direction, cells,
                                                                 verdict(met) if kind != 3 else "reference"))

    print("\n2. One bus cycle of the largest transfer, share of the transfer's 6 ms (at most 0.05 %)")
    for clients, label in CYCLE_CLIENTS.items():
        figures = []
        for name, run in runs.items():
            a = args(name)
            if name.startswith("BusCycleLargestTransfer/") and a.get("clients") == clients:
                figures.append((a["width"], run["share_pct"], run["real_time"]))
        if not figures:
            continue
        figures.sort()
        worst = max(f for _, f, _ in figures)
        met = worst <= 0.05
        if clients != 2:
            all_met = all_met and met
        cells = ", ".join("w%d %.3f %% (%.2f us)" % (w, f, t) for w, f, t in figures)
        print("   %-38s %s  -> %s" % (label, cells, verdict(met) if clients != 2 else "reference"))

    print("\n3. The four-unit machine, simulated seconds per wall second")
    for arg, label, goal in ((1, "default (sampled completion threads)", 250), (0, "serial completions", 500)):
        run = runs.get("MachineFourUnitsStreaming/sampled_completion_threads:%d/iterations:30/real_time" % arg)
        if not run:
            continue
        figure = run["simulated_s_per_wall_s"]
        met = figure >= goal
        all_met = all_met and met
        print("   %-38s %.0f (goal %d)  -> %s" % (label, figure, goal, verdict(met)))

    print("\n4. tools/test.sh on a fresh clone, wall time with builds (less than 250 s)")
    if test_seconds is None:
        print("   not measured in this run (tools/bench.sh --test-time measures it)")
    else:
        met = test_seconds < 250
        all_met = all_met and met
        print("   %.0f s  -> %s" % (test_seconds, verdict(met)))

    print("\nAll goals measured here met." if all_met else "\nNot every goal is met in this run.")


if __name__ == "__main__":
    main()
