"""One TitleRequeue.execute over a synthetic node of 2 000 / 20 000 / 200 000
titles, beside a plain host version of the same pass and the pass's floor.

Per size n: a catalogue of n titles (every tenth "In Schedule") in n / 10
groups; a minimal catalogue of n records; a missing-image list of n / 20
titles of the catalogue and n / 10 names the catalogue lacks, each listed in
two groups (about 0.11 n names are missing). The client is in-process: its
replies are decoded from JSON texts by json.loads and the schedule body is
encoded by json.dumps, so "ours" and "plain" include that work, and "floor" is
that work alone. Each run is a child process of its own; medians of five.

    PYTHONPATH=build/python /usr/bin/python3 image_requeue/bench/bench_title_requeue.py [--repeat N] [--sizes 2000,20000]
"""
import json
import logging
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "bench"))
import harness  # noqa: E402
from harness import decoding  # noqa: E402


def build(n, seed=1):
    rng = random.Random(seed)
    groups = max(1, n // 10)
    catalogue = [{"name": f"title-{i}", "status": "In Schedule" if i % 10 == 0 else "Ready",
                  "id_multimedia": i % groups + 1, "titleMetadata": {"n": i}}
                 for i in range(n)]
    missing = [f"missing-{j}" for j in range(n // 10)]
    vods = [f"title-{i}" for i in range(3, n, 20)] + [f"title-{i}" for i in range(0, n, 100)] + missing
    rng.shuffle(vods)
    minimal = [{"name": name, "id_multimedia": rng.randint(1, groups)} for name in missing for _ in range(2)]
    minimal += [{"name": f"title-{i}", "id_multimedia": i % groups + 1} for i in range(0, n, 100)]
    while len(minimal) < n:
        i = rng.randrange(n)
        minimal.append({"name": f"title-{i}", "id_multimedia": i % groups + 1})
    rng.shuffle(minimal)
    return json.dumps(catalogue), json.dumps(minimal), vods


class InProcessClient:
    def __init__(self, catalogue_text, minimal_text):
        self.catalogue_text = catalogue_text
        self.minimal_text = minimal_text
        self.body = None

    def all(self):
        return decoding(json.loads, self.catalogue_text)

    def minimal(self):
        return decoding(json.loads, self.minimal_text)

    def schedule_download_images(self, vods):
        self.body = decoding(json.dumps, {"schedules": [
            {"vod_id": vod["name"], "title_metadata": vod["titleMetadata"], "status": "WAITING"} for vod in vods]})


def plain_execute(client, vods):
    """The requeue written in plain host code from the same rules."""
    logging.info("dev-log: vods %s", vods)
    if not vods:
        logging.info("No vods to reschedule")
        return []
    downloadables = [vod for vod in client.all() if vod["status"] != "In Schedule"]
    requested = set(vods)
    direct = [vod for vod in downloadables if vod["name"] in requested]
    by_multimedia = {}
    for vod in downloadables:
        if vod["id_multimedia"]:
            by_multimedia[vod["id_multimedia"]] = vod
    direct_names = [vod["name"] for vod in direct]
    direct_set = set(direct_names)
    missing = [name for name in dict.fromkeys(vods) if name not in direct_set]
    ids = set(by_multimedia)
    groups = {}
    for record in client.minimal():
        if record["id_multimedia"] and record["id_multimedia"] in ids:
            groups.setdefault(record["id_multimedia"], []).append(record)
    # Each missing name, in order, goes to the first group listing it that is
    # still free and whose representative is not a direct match.
    missing_set = set(missing)
    groups_of = {}
    for multimedia_id, records in groups.items():
        names = [record["name"] for record in records]
        if by_multimedia[multimedia_id]["name"] in direct_set:
            continue
        for name in names:
            if name in missing_set:
                listed = groups_of.setdefault(name, [])
                if not listed or listed[-1] != multimedia_id:
                    listed.append(multimedia_id)
    taken = set()
    founded = []
    for name in missing:
        for multimedia_id in groups_of.get(name, ()):
            if multimedia_id not in taken:
                taken.add(multimedia_id)
                founded.append(by_multimedia[multimedia_id])
                break
    logging.info("dev-log: founded_downlodable_vods %s", direct_names)
    logging.info("dev-log: founded_missing_vods %s", founded)
    result = direct + founded
    if not result:
        logging.info("The following vods are not able to be rescheduled: %s", vods)
        return []
    client.schedule_download_images(result)
    return result


def run_one(n, variant, measure):
    catalogue_text, minimal_text, vods = build(n)
    client = InProcessClient(catalogue_text, minimal_text)
    if variant == "ours":
        import nolu.vod.title_requeue as title_requeue
        requeue = title_requeue.TitleRequeue(client)
        figures, result = measure(lambda: requeue.execute(vods))
        expected = plain_execute(InProcessClient(catalogue_text, minimal_text), vods)
        assert result == expected, "ours and plain chose different titles"
    elif variant == "plain":
        figures, result = measure(lambda: plain_execute(client, vods))
    else:
        result = plain_execute(InProcessClient(catalogue_text, minimal_text), vods)
        body = {"schedules": [{"vod_id": vod["name"], "title_metadata": vod["titleMetadata"], "status": "WAITING"}
                              for vod in result]}

        def floor():
            decoding(json.loads, catalogue_text)
            decoding(json.loads, minimal_text)
            return decoding(json.dumps, body)

        figures, _ = measure(floor)
    figures["scheduled"] = len(result)
    return figures


if __name__ == "__main__":
    harness.main(("ours", "plain", "floor"), (2000, 20000, 200000), run_one,
                 ratios=(("ours / plain", "ours", "plain"), ("ours / floor", "ours", "floor")))
