"""What the pass benchmarks share: one measured run per child process (so that
each peak RSS is the run's own), a 10 ms ticking host thread, and medians.

A benchmark calls `main(variants, sizes, run_one)`: for every size it starts
itself again as `--one SIZE VARIANT` five times (--repeat) per variant, the
variants taking turns, and the child calls `run_one(size, variant, measure)`, where `measure(call)`
runs `call()` once beside the ticker. Calls that hold the GIL by the host's own
floor (one json.loads of a reply, one json.dumps of a body) are wrapped in
`decoding(...)`: the longest gap is also given outside them, and outside them
and the host's full collections (generation 2) that ran during the pass.
"""
import argparse
import gc
import json
import resource
import statistics
import subprocess
import sys
import threading
import time

_windows = []
_sleep = time.sleep  # the ticker's own, whatever a benchmark puts in time.sleep
_collections = []
_collection_start = []


def _note_collection(phase, info):
    if phase == "start":
        _collection_start[:] = [time.perf_counter()]
    elif _collection_start and info["generation"] == 2:
        _collections.append((_collection_start[0], time.perf_counter()))


def decoding(call, *args):
    """Runs call(*args) as one decoding window of the ticker."""
    start = time.perf_counter()
    try:
        return call(*args)
    finally:
        _windows.append((start, time.perf_counter()))


class Ticker:
    """A host thread that sleeps 10 ms in a loop and notes every wake-up."""

    def __init__(self):
        self.wakes = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._tick, daemon=True)

    def _tick(self):
        self.wakes.append(time.perf_counter())
        while not self._stop.is_set():
            _sleep(0.01)
            self.wakes.append(time.perf_counter())

    def __enter__(self):
        self._thread.start()
        while not self.wakes:
            _sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def gaps(self, windows):
        longest = outside = 0.0
        for before, after in zip(self.wakes, self.wakes[1:]):
            gap = after - before
            longest = max(longest, gap)
            if not any(start < after and end > before for start, end in windows):
                outside = max(outside, gap)
        return longest, outside


def measure(call):
    del _windows[:]
    del _collections[:]
    gc.callbacks.append(_note_collection)
    try:
        with Ticker() as ticker:
            start = time.process_time()
            result = call()
            cpu = time.process_time() - start
    finally:
        gc.callbacks.remove(_note_collection)
    gap, gap_outside = ticker.gaps(_windows)
    _, gap_outside_gc = ticker.gaps(_windows + _collections)
    longest_gc = max((end - begin for begin, end in _collections), default=0.0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return {"cpu": cpu, "gap": gap * 1000, "gap_outside": gap_outside * 1000,
            "gap_outside_gc": gap_outside_gc * 1000, "gc": longest_gc * 1000, "rss": peak}, result


def _child(argv, run_one):
    size, variant = int(argv[0]), argv[1]
    figures = run_one(size, variant, measure)
    print(json.dumps(figures))


def main(variants, sizes, run_one, ratios, extra_args=(), setup=None):
    """`ratios`: pairs (name, numerator variant, denominator variant);
    `setup(size)`, when given, prepares what the runs of one size share and
    returns what ends it."""
    if sys.argv[1:2] == ["--one"]:
        _child(sys.argv[2:], run_one)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=list(sizes))
    parser.add_argument("--variants", type=lambda s: s.split(","), default=list(variants))
    args = parser.parse_args()
    print(f"{'titles':>8} {'variant':>8} {'cpu s':>8} {'peak RSS MiB':>13} {'gap ms':>8} "
          f"{'outside json':>13} {'outside json+gc':>16} {'longest full gc ms':>19}   (medians of {args.repeat})")
    for size in args.sizes:
        teardown = setup(size) if setup else None
        try:
            # The variants take turns, so that a machine that slows down or
            # speeds up meanwhile weighs on all of them alike.
            runs = {variant: [] for variant in args.variants}
            for _ in range(args.repeat):
                for variant in args.variants:
                    out = subprocess.run([sys.executable, sys.argv[0], "--one", str(size), variant, *extra_args],
                                         check=True, stdout=subprocess.PIPE, text=True).stdout
                    runs[variant].append(json.loads(out.strip().splitlines()[-1]))
            medians = {}
            for variant in args.variants:
                figures = {key: statistics.median(run[key] for run in runs[variant]) for key in runs[variant][0]}
                medians[variant] = figures
                print(f"{size:>8} {variant:>8} {figures['cpu']:>8.3f} {figures['rss']:>13.1f} "
                      f"{figures['gap']:>8.1f} {figures['gap_outside']:>13.1f} {figures['gap_outside_gc']:>16.1f} "
                      f"{figures['gc']:>19.1f}", flush=True)
        finally:
            if teardown:
                teardown()
        for name, top, bottom in ratios:
            if top in medians and bottom in medians:
                print(f"{size:>8} {name}: {medians[top]['cpu'] / medians[bottom]['cpu']:.2f}x", flush=True)
