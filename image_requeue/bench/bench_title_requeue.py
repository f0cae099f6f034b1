"""CPU time of one TitleRequeue.execute over a large catalogue.

Full size: a catalogue of 50 000 records, a minimal catalogue of 100 000
records in 10 000 groups and 10 000 missing names; then the same with ten
times fewer of each. The client is an in-process fake, so only the requeue's
own work is timed. For scale, each line also gives the CPU time of one plain
host pass over the same minimal catalogue (grouping it by id), whose cost
per record grows with the data's size through the memory caches alone; and,
with --literal, the walk of every group for every missing name at the
smaller size.

    PYTHONPATH=build/python /usr/bin/python3 image_requeue/bench/bench_title_requeue.py [--repeat N]
"""
import argparse
import random
import statistics
import time

import nolu.vod.title_requeue as title_requeue


class InProcessClient:
    def __init__(self, catalogue, minimal):
        self.catalogue = catalogue
        self.minimal_catalogue = minimal
        self.scheduled = None

    def all(self):
        return self.catalogue

    def minimal(self):
        return self.minimal_catalogue

    def schedule_download_images(self, vods):
        self.scheduled = len(vods)


def build(catalogue_size, minimal_size, groups, missing, seed=1):
    rng = random.Random(seed)
    catalogue = [{"name": f"title-{i}", "status": "In Schedule" if i % 10 == 0 else "Ready",
                  "id_multimedia": i % groups + 1, "titleMetadata": {"n": i}}
                 for i in range(catalogue_size)]
    missing_names = [f"missing-{j}" for j in range(missing)]
    # Each missing name is listed in three groups; the rest of each group
    # lists catalogue titles.
    minimal = [{"name": name, "id_multimedia": rng.randint(1, groups)}
               for name in missing_names for _ in range(3)]
    while len(minimal) < minimal_size:
        i = rng.randrange(catalogue_size)
        minimal.append({"name": f"title-{i}", "id_multimedia": i % groups + 1})
    rng.shuffle(minimal)
    return catalogue, minimal, missing_names


def cpu_seconds(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.process_time()
        call()
        times.append(time.process_time() - start)
    return min(times), statistics.median(times)


def plain_pass(minimal, ids):
    groups = {}
    for record in minimal:
        if record["id_multimedia"] and record["id_multimedia"] in ids:
            groups.setdefault(record["id_multimedia"], []).append(record)
    return groups


def every_group_for_every_name(missing_names, by_multimedia, minimal_by_multimedia):
    founded = []
    for name in missing_names:
        for multimedia_id, records in minimal_by_multimedia.items():
            if (name in [r["name"] for r in records]
                    and multimedia_id not in [v["id_multimedia"] for v in founded]):
                founded.append(by_multimedia[multimedia_id])
                break
    return founded


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--literal", action="store_true")
    args = parser.parse_args()
    print(f"{'catalogue':>10} {'minimal':>8} {'groups':>7} {'missing':>8} {'scheduled':>10} "
          f"{'execute cpu s (min/median)':>27} {'plain pass cpu s':>17}")
    for factor in (10, 1):
        sizes = (5000 * factor, 10000 * factor, 1000 * factor, 1000 * factor)
        catalogue, minimal, missing_names = build(*sizes)
        client = InProcessClient(catalogue, minimal)
        requeue = title_requeue.TitleRequeue(client)
        best, median = cpu_seconds(lambda: requeue.execute(missing_names), args.repeat)
        ids = {record["id_multimedia"] for record in catalogue}
        reference, _ = cpu_seconds(lambda: plain_pass(minimal, ids), args.repeat)
        print(f"{sizes[0]:>10} {sizes[1]:>8} {sizes[2]:>7} {sizes[3]:>8} {client.scheduled:>10} "
              f"{best:>13.3f} / {median:<11.3f} {reference:>17.3f}")
        if args.literal and factor == 1:
            downloadables = [v for v in catalogue if v["status"] != "In Schedule"]
            by_multimedia = {v["id_multimedia"]: v for v in downloadables}
            groups = plain_pass(minimal, set(by_multimedia))
            literal, _ = cpu_seconds(
                lambda: every_group_for_every_name(missing_names, by_multimedia, groups), 1)
            print(f"{'':>10} walking every group for every missing name: {literal:.3f} cpu s")


if __name__ == "__main__":
    main()
