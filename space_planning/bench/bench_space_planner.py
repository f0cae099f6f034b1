"""CPU time of one planning run against a fake client, at two sizes.

    PYTHONPATH=build/python /usr/bin/python3 space_planning/bench/bench_space_planner.py

The large run has 100 000 priority, catalogue and location records and
50 000 local titles; the small one ten times fewer. Half the local titles are
ranked (held, so never charged), half are not ranked; half the locations are
"cloud". The fake gauge leaves room for about nine tenths of the titles that
are not held, so the walk examines most of the list and then the delete rule
runs. Prints the median CPU time of several runs of each size and their ratio.
"""
import random
import statistics
import sys
import time

from nolu.vod.disk_gauge import DiskGauge  # noqa: F401  (loads the module as the worker does)
from nolu.vod.node_titles_query import NodeTitlesQuery
from nolu.vod.ranked_titles_query import RankedTitlesQuery
from nolu.vod.space_planner import SpacePlanner

REPEATS = 5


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


def lists(records, local_titles, seed=7):
    rng = random.Random(seed)
    ids = list(range(records))
    rng.shuffle(ids)
    names = [f"title-{i}" for i in range(records)]
    held = local_titles // 2
    return {
        "all": [{"name": name, "size": 1} for name in names],
        "locations": [{"name": name, "location": "cloud" if i % 2 else "local"} for i, name in enumerate(names)],
        "priority_vods": [{"id": ids[i], "name_vod": name} for i, name in enumerate(names)],
        "local_vods": [{"name": name, "size": 1} for name in names[:held]]
                      + [{"name": f"old-{i}", "size": 1} for i in range(local_titles - held)],
        "minimal": [{"name": name} for name in names],
    }


def one_run(records, local_titles):
    client = Client(lists(records, local_titles))
    not_held = records - local_titles // 2
    gauge = Gauge(5 + 0.9 * not_held / 1024)
    planner = SpacePlanner(node_titles_query=NodeTitlesQuery(client), ranked_titles_query=RankedTitlesQuery(client),
                           disk_gauge=gauge, vod_client=client)
    started = time.process_time()
    result = planner.execute()
    spent = time.process_time() - started
    return spent, len(result.vods_to_be_download), client.deleted


def measure(records, local_titles):
    runs = [one_run(records, local_titles) for _ in range(REPEATS)]
    _, chosen, deleted = runs[0]
    return statistics.median(spent for spent, _, _ in runs), chosen, deleted


def main():
    small = measure(10_000, 5_000)
    large = measure(100_000, 50_000)
    for label, (spent, chosen, deleted), size in (("small", small, (10_000, 5_000)), ("large", large, (100_000, 50_000))):
        print(f"{label}: {size[0]} ranked, catalogue and location records, {size[1]} local titles: "
              f"{spent * 1000:.1f} ms CPU (median of {REPEATS}), {chosen} chosen, {deleted} deleted")
    print(f"ratio large/small: {large[0] / small[0]:.2f} (linear growth: about 10)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
