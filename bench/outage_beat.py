#!/usr/bin/env python3
"""The beat of a crowd in `make outage`: for the healthy stretch before the
outage, the minute after the recovery and the minute after the stall, the
busiest second of lease requests against that stretch's mean, and the
busiest second against the mean of the 5 s around it (the beat apart from a
rate that rises over the stretch, as a crowd coming back from its back-off).

    bench/outage_beat.py bench/results/outage.csv [run]

`run` is the build to read (default "backoff"). A crowd that polls in step
shows a busiest second well above the mean; one spread evenly, close to it.
"""
import csv
import sys


def stretches(rows):
    """(name, seconds) for each stretch measured, from the phases."""
    phases = {}
    for r in rows:
        phases.setdefault(r["phase"], []).append(int(r["second"]))
    out = []
    if "healthy" in phases:
        # The crowd's own start (each worker's first lease held to its moment
        # within 5 s) is not the beat.
        out.append(("healthy before the outage", [s for s in phases["healthy"] if s >= 5]))
    if "recovered" in phases:
        minute = phases["recovered"][:60]
        out.append(("minute after the recovery", minute))
        out.append(("its last 40 s", minute[-40:]))
    if "after_stall" in phases:
        # From the next whole second on: the second the stall ends is the
        # queue answered at once.
        minute = phases["after_stall"][1:61]
        out.append(("minute after the stall", minute))
        out.append(("its first 20 s", minute[:20]))
        out.append(("its last 40 s", minute[-40:]))
    return out


def main():
    path = sys.argv[1]
    run = sys.argv[2] if len(sys.argv) > 2 else "backoff"
    with open(path, newline="") as f:
        rows = [r for r in csv.DictReader(f) if r["run"] == run]
    by_second = {int(r["second"]): int(r["lease_requests"]) for r in rows}
    base = None
    # The beat itself, apart from a rate that rises or falls over the
    # stretch (a crowd coming back from its back-off): each second against
    # the mean of the poll interval around it (5 s centred on it).
    def local(s, stretch):
        window = [by_second[t] for t in range(s - 2, s + 3) if t in by_second and t in stretch]
        return by_second[s] / (sum(window) / len(window)) if sum(window) else 0.0

    local_base = None
    print("stretch,seconds,mean,busiest,busiest_over_mean,against_healthy,"
          "busiest_over_its_5s,against_healthy_5s")
    for name, seconds in stretches(rows):
        counts = [by_second[s] for s in seconds if s in by_second]
        if not counts:
            continue
        mean = sum(counts) / len(counts)
        ratio = max(counts) / mean if mean else 0.0
        beat = max(local(s, set(seconds)) for s in seconds if s in by_second)
        if base is None:
            base = ratio
            local_base = beat
        print(f"{name},{seconds[0]}-{seconds[-1]},{mean:.1f},{max(counts)},{ratio:.2f},"
              f"{ratio / base:.2f},{beat:.2f},{beat / local_base:.2f}")


if __name__ == "__main__":
    main()
