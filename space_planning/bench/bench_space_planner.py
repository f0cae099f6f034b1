"""One planning run against a fake client, ours beside a plain host version.

    PYTHONPATH=build/python:. /usr/bin/python3 space_planning/bench/bench_space_planner.py [--sizes 2000,20000]

At each size n the fake client lists n priority, catalogue, location, local
and minimal records. Half the local titles are ranked (held, so never
charged), half are not ranked; half the locations are "cloud". The fake
gauge leaves room for about nine tenths of the titles that are not held, so
the walk examines most of the list and then the delete rule runs.

Every run is a fresh process (so its peak RSS is its own), with a host thread
that sleeps 10 ms in a loop beside the pass. Printed per size and version:
medians of the runs' CPU seconds, peak RSS, the longest gap between two
wake-ups of that thread (median and worst, and the worst outside the host's
own collections), the time the host's collector took during the pass, its
longest collection and how many full collections it ran, and the ratio
ours / plain of the CPU medians.

    ... bench_space_planner.py --child ours|plain|setup N

runs one pass (or only builds the lists, for "setup") and prints its figures
as JSON: for instruction counts, run it under valgrind --tool=callgrind and
subtract the "setup" count.
"""
import argparse
import gc
import logging  # noqa: F401  (the service has its log set up before any pass)
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time

REPEATS = 5
SIZES = (2_000, 20_000, 200_000)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "core", "bench"))
from harness import Ticker  # noqa: E402


class Gauge:
    def __init__(self, vod_free):
        self.vod_free = vod_free

    def is_vod_volume_mounted(self):
        return True

    def get_vod_storage_free_space(self):
        return self.vod_free

    def get_root_free_space(self):
        return 1.0e6


class Client:
    """Hands out prebuilt lists; the queries write into them as into the real client's."""

    def __init__(self, lists):
        self.lists = lists
        self.deleted = 0
        self.scheduled = 0

    def priority_vods(self):
        return self.lists["priority_vods"]

    def all(self):
        return self.lists["all"]

    def locations(self):
        return self.lists["locations"]

    def local_vods(self):
        return self.lists["local_vods"]

    def minimal(self):
        return self.lists["minimal"]

    def availables(self):
        return True

    def schedule_local(self, vods):
        self.scheduled = len(vods)

    def schedule_all(self, location):
        pass

    def delete(self, names):
        self.deleted = len(names)


def lists(records, seed=7):
    rng = random.Random(seed)
    ids = list(range(records))
    rng.shuffle(ids)
    names = [f"title-{i}" for i in range(records)]
    held = records // 2
    return {
        "all": [{"name": name, "size": 1} for name in names],
        "locations": [{"name": name, "location": "cloud" if i % 2 else "local"} for i, name in enumerate(names)],
        "priority_vods": [{"id": ids[i], "name_vod": name} for i, name in enumerate(names)],
        "local_vods": [{"name": name, "size": 1} for name in names[:held]]
                      + [{"name": f"old-{i}", "size": 1} for i in range(records - held)],
        "minimal": [{"name": name} for name in names],
    }


def planner_of(version, client, gauge):
    if version == "ours":
        from nolu.vod.disk_gauge import DiskGauge  # noqa: F401  (loads the module as the worker does)
        from nolu.vod.node_titles_query import NodeTitlesQuery
        from nolu.vod.ranked_titles_query import RankedTitlesQuery
        from nolu.vod.space_planner import SpacePlanner
    else:
        sys.path.insert(0, HERE)
        from plain_space_planner import NodeTitlesQuery, RankedTitlesQuery, SpacePlanner
    return SpacePlanner(node_titles_query=NodeTitlesQuery(client), ranked_titles_query=RankedTitlesQuery(client),
                        disk_gauge=gauge, vod_client=client)


def current_rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def child(version, records):
    client = Client(lists(records))
    gauge = Gauge(5 + 0.9 * (records - records // 2) / 1024)
    planner = None if version == "setup" else planner_of(version, client, gauge)
    gc.collect()
    before_kib = current_rss_kib()

    collections = []   # (generation, start, end) of each collection during the pass

    def note_collection(phase, info, begun=[]):
        if phase == "start":
            begun[:] = [time.perf_counter()]
        elif begun:
            collections.append((info["generation"], begun[0], time.perf_counter()))

    with Ticker() as ticker:
        time.sleep(0.05)
        gc.callbacks.append(note_collection)
        started_at = time.perf_counter()
        started = time.process_time()
        result = planner.execute() if planner else None
        spent = time.process_time() - started
        ended_at = time.perf_counter()
        gc.callbacks.remove(note_collection)
        time.sleep(0.02)

    # Wake-ups from the last one before the pass to the first one after it.
    stamps = ticker.wakes
    first = max(i for i, stamp in enumerate(stamps) if stamp <= started_at)
    last = min(i for i, stamp in enumerate(stamps) if stamp >= ended_at)
    window = stamps[first:last + 1]
    longest = max(b - a for a, b in zip(window, window[1:]))
    outside_gc = max((b - a for a, b in zip(window, window[1:])
                      if not any(start < b and end > a for _, start, end in collections)), default=0.0)
    return {
        "cpu": spent,
        "gap": longest,
        "gap_outside_gc": outside_gc,
        "gc": sum(end - start for _, start, end in collections),
        "longest_gc": max((end - start for _, start, end in collections), default=0.0),
        "full_gc": sum(1 for generation, _, _ in collections if generation == 2),
        "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        "before_kib": before_kib,
        "chosen": len(result.vods_to_be_download) if result else 0,
        "space": result.space_after_download if result else 0,
        "deleted": client.deleted,
        "scheduled": client.scheduled,
    }


def one_run(version, records):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", version, str(records)],
                          capture_output=True, text=True, check=True, timeout=600)
    return json.loads(done.stdout)


def summary(runs):
    return {
        "cpu": statistics.median(run["cpu"] for run in runs),
        "gap": statistics.median(run["gap"] for run in runs),
        "worst_gap": max(run["gap"] for run in runs),
        "worst_gap_outside_gc": max(run["gap_outside_gc"] for run in runs),
        "gc": statistics.median(run["gc"] for run in runs),
        "longest_gc": statistics.median(run["longest_gc"] for run in runs),
        "full_gc": statistics.median(run["full_gc"] for run in runs),
        "peak_mib": statistics.median(run["peak_kib"] for run in runs) / 1024,
        "added_mib": statistics.median(run["peak_kib"] - run["before_kib"] for run in runs) / 1024,
        "outcome": {(run["chosen"], run["space"], run["deleted"], run["scheduled"]) for run in runs},
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default=",".join(str(size) for size in SIZES))
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--child", nargs=2, metavar=("VERSION", "N"))
    options = parser.parse_args()
    if options.child:
        version, records = options.child
        print(json.dumps(child(version, int(records))))
        return 0

    print(f"{'n':>8} {'version':>7} {'CPU s':>8} {'peak RSS MiB':>12} {'pass adds MiB':>13} "
          f"{'gap ms med':>10} {'gap ms worst':>12} {'worst outside gc':>16} {'gc s':>6} {'longest gc ms':>13} "
          f"{'full gcs':>8} "
          f"{'ours/plain':>10}")
    for records in (int(size) for size in options.sizes.split(",")):
        runs = {"ours": [], "plain": []}
        for _ in range(options.repeats):
            for version in runs:
                runs[version].append(one_run(version, records))
        figures = {version: summary(version_runs) for version, version_runs in runs.items()}
        if figures["ours"]["outcome"] != figures["plain"]["outcome"] or len(figures["ours"]["outcome"]) != 1:
            print(f"outcomes differ at {records}: {figures['ours']['outcome']} / {figures['plain']['outcome']}")
            return 1
        ratio = figures["ours"]["cpu"] / figures["plain"]["cpu"]
        for version, row in figures.items():
            print(f"{records:>8} {version:>7} {row['cpu']:>8.3f} {row['peak_mib']:>12.1f} {row['added_mib']:>13.1f} "
                  f"{row['gap'] * 1000:>10.1f} {row['worst_gap'] * 1000:>12.1f} "
                  f"{row['worst_gap_outside_gc'] * 1000:>16.1f} {row['gc']:>6.3f} {row['longest_gc'] * 1000:>13.1f} "
                  f"{row['full_gc']:>8.0f} "
                  f"{(f'{ratio:.2f}' if version == 'ours' else ''):>10}")
        chosen, space, deleted, scheduled = next(iter(figures["ours"]["outcome"]))
        print(f"{'':>8} both: {chosen} chosen, {space:.2f} GiB, {deleted} deleted, {scheduled} scheduled")
    return 0


if __name__ == "__main__":
    sys.exit(main())
