"""Which catalogue records get an image-only schedule: direct matches, then
one representative per multimedia group for the names no downloadable title
carries."""
import collections
import collections.abc
import logging
import os
import pathlib
import random
import signal
import sys
import threading
import time

import pytest

import nolu.vod.title_requeue as title_requeue
from testing.fixtures import Ticker


class FakeClient:
    """Answers `all` and `minimal` from values (or raises them), records calls."""

    def __init__(self, catalogue=(), minimal=(), schedule_failure=None):
        self.catalogue = catalogue
        self.minimal_catalogue = minimal
        self.schedule_failure = schedule_failure
        self.calls = []

    def _answer(self, name, value):
        self.calls.append((name,))
        if isinstance(value, BaseException):
            raise value
        return value

    def all(self):
        return self._answer("all", self.catalogue)

    def minimal(self):
        return self._answer("minimal", self.minimal_catalogue)

    def schedule_download_images(self, vods):
        self.calls.append(("schedule_download_images", list(vods)))
        if self.schedule_failure:
            raise self.schedule_failure

    def scheduled(self):
        return [call[1] for call in self.calls if call[0] == "schedule_download_images"]


def vod(name, group=None, status="Ready", **extra):
    return {"name": name, "status": status, "id_multimedia": group, "titleMetadata": {"of": name}, **extra}


def minimal(name, group):
    return {"name": name, "id_multimedia": group}


def run(vods, catalogue, minimal_catalogue=()):
    client = FakeClient(catalogue, list(minimal_catalogue))
    return client, title_requeue.TitleRequeue(client).execute(vods)


def names(records):
    return [record["name"] for record in records]


@pytest.mark.parametrize("vods", [None, []])
def test_nothing_requested_makes_no_request(logs, vods):
    client, result = run(vods, [vod("A")])
    assert result == []
    assert client.calls == []
    assert logs.messages() == [f"dev-log: vods {vods}", "No vods to reschedule"]


def test_direct_matches_are_scheduled_in_catalogue_order_in_one_request(logs):
    catalogue = [vod("C", 1), vod("A", 2), vod("Q", 2, status="In Schedule"), vod("B", None), vod("Z", 3)]
    client, result = run(["A", "B", "C", "A"], catalogue, [minimal("X", 9)])
    assert names(result) == ["C", "A", "B"]
    assert [call[0] for call in client.calls] == ["all", "minimal", "schedule_download_images"]
    assert client.scheduled() == [result]
    assert logs.messages() == [
        "dev-log: vods ['A', 'B', 'C', 'A']",
        "dev-log: founded_downlodable_vods ['C', 'A', 'B']",
        "dev-log: founded_missing_vods []",
    ]
    assert {level for level, _ in logs.lines()} == {"INFO"}


def test_the_missing_representatives_are_logged_as_records(logs):
    catalogue = [vod("B", 7)]
    run(["X"], catalogue, [minimal("X", 7)])
    assert logs.messages()[1:] == [
        "dev-log: founded_downlodable_vods []",
        f"dev-log: founded_missing_vods {[catalogue[0]]}",
    ]


# (requested names, catalogue, minimal catalogue, names scheduled)
REPRESENTATIVE_CASES = {
    "the last downloadable title of the group":
        (["X"], [vod("A", 7), vod("B", 7), vod("C", 8)], [minimal("X", 7)], ["B"]),
    "a scheduled title is not a representative":
        (["X"], [vod("A", 7), vod("B", 7, status="In Schedule")], [minimal("X", 7)], ["A"]),
    "one title per group":
        (["X", "Y"], [vod("A", 7), vod("B", 7)], [minimal("X", 7), minimal("Y", 7)], ["B"]),
    "none when the representative is a direct match":
        (["A", "X"], [vod("A", 7)], [minimal("X", 7), minimal("A", 7)], ["A"]),
    "direct matches first, then representatives":
        (["X", "A"], [vod("B", 7), vod("A", 5)], [minimal("X", 7)], ["A", "B"]),
    "a name only in schedule is served through its group":
        (["X"], [vod("X", 7, status="In Schedule"), vod("C", 7)], [minimal("X", 7)], ["C"]),
    "false-like ids are no group":
        (["X"], [vod("A", 0), vod("B", ""), vod("C", None), vod("D", False)],
         [minimal("X", 0), minimal("X", ""), minimal("X", None), minimal("X", False)], []),
    "minimal groups without a representative are ignored":
        (["X"], [vod("A", 7)], [minimal("X", 9), {"id_multimedia": 9}], []),
    "names listed in no group contribute nothing":
        (["X", "Y"], [vod("A", 7), vod("B", 8)], [minimal("Y", 8), minimal("Z", 7)], ["B"]),
    "the first group in minimal order serves a name":
        (["X"], [vod("A", 1), vod("B", 2)], [minimal("X", 2), minimal("X", 1)], ["B"]),
    "names are taken in the order they are requested":
        (["Y", "X"], [vod("A", 1), vod("B", 2)], [minimal("X", 1), minimal("Y", 1), minimal("X", 2)], ["A", "B"]),
    "a name taken first can leave a later one unserved":
        (["X", "Y"], [vod("A", 1), vod("B", 2)], [minimal("X", 1), minimal("Y", 1), minimal("X", 2)], ["A"]),
    "two records with a requested name are both scheduled":
        (["A"], [vod("A", 1), vod("A", 2), vod("A", 3, status="In Schedule")], [], ["A", "A"]),
    "a status that is not the exact text is downloadable":
        (["A", "B", "C"], [vod("A", status=None), vod("B", status="in schedule"), vod("C", status=["In Schedule"])],
         [], ["A", "B", "C"]),
}


@pytest.mark.parametrize("case", REPRESENTATIVE_CASES.values(), ids=REPRESENTATIVE_CASES.keys())
def test_representatives(case):
    vods, catalogue, minimal_catalogue, expected = case
    client, result = run(vods, catalogue, minimal_catalogue)
    assert names(result) == expected
    assert client.scheduled() == ([result] if expected else [])


def test_a_representative_is_the_catalogue_record_itself():
    catalogue = [vod("A", 7, extra={"k": 1})]
    _, result = run(["X"], catalogue, [minimal("X", 7)])
    assert result[0] is catalogue[0]


def test_nothing_matched_sends_no_schedule(logs):
    client, result = run(["Q", "R"], [vod("A", 7)], [minimal("X", 7)])
    assert result == []
    assert client.scheduled() == []
    assert logs.messages()[-1] == "The following vods are not able to be rescheduled: ['Q', 'R']"


def test_the_minimal_catalogue_is_fetched_even_with_no_missing_name_or_group():
    client, _ = run(["A"], [vod("A")])
    assert [call[0] for call in client.calls] == ["all", "minimal", "schedule_download_images"]
    client, _ = run(["A"], [])
    assert [call[0] for call in client.calls] == ["all", "minimal"]


def test_minimal_vods_by_multimedia_keeps_the_groups_asked_for_in_minimal_order():
    client = FakeClient(minimal=[minimal("a", 2), minimal("b", 1), minimal("c", 3), minimal("d", 2),
                                 minimal("e", 0), minimal("f", None)])
    groups = title_requeue.TitleRequeue(client).minimal_vods_by_multimedia({1, 2, 0, None})
    assert list(groups.items()) == [(2, [minimal("a", 2), minimal("d", 2)]), (1, [minimal("b", 1)])]
    assert title_requeue.TitleRequeue(client).minimal_vods_by_multimedia(set()) == {}
    assert [call[0] for call in client.calls] == ["minimal", "minimal"]


# ---- failures --------------------------------------------------------------------

@pytest.mark.parametrize("catalogue, minimal_catalogue, failure", [
    ([vod("A"), {"name": "B", "id_multimedia": 1}], [], KeyError),           # no status
    ([{"status": "Ready", "id_multimedia": 1}], [], KeyError),               # no name
    ([{"status": "Ready", "name": "A"}], [], KeyError),                      # no id_multimedia
    ([vod("A", 7)], [{"name": "X"}], KeyError),                              # minimal record without id
    ([vod("A", 7)], [{"id_multimedia": 7}], KeyError),                       # examined group without names
    ({"name": "A"}, [], TypeError),                                          # catalogue not a list of objects
    ([["A"]], [], TypeError),
    ([vod("A", 7)], [["X", 7]], TypeError),                                  # minimal not a list of objects
    ([vod("A", 7)], None, TypeError),
])
def test_malformed_records_fail_the_call_before_any_schedule(catalogue, minimal_catalogue, failure):
    client = FakeClient(catalogue, minimal_catalogue)
    with pytest.raises(failure):
        title_requeue.TitleRequeue(client).execute(["A", "X"])
    assert client.scheduled() == []


def test_requested_names_must_be_hashable():
    client = FakeClient([vod("A", 7)], [minimal("X", 7)])
    with pytest.raises(TypeError):
        title_requeue.TitleRequeue(client).execute(["A", ["X"]])
    assert client.scheduled() == []


def test_a_group_without_names_is_not_read_when_no_walk_reaches_it():
    catalogue = [vod("A", 1), vod("B", 2)]
    _, result = run(["X"], catalogue, [minimal("X", 1), {"id_multimedia": 2}])
    assert names(result) == ["A"]


def test_a_failing_minimal_catalogue_ends_the_call_even_with_every_name_matched():
    failure = OSError("central down")
    client = FakeClient([vod("A")], failure)
    with pytest.raises(OSError) as raised:
        title_requeue.TitleRequeue(client).execute(["A"])
    assert raised.value is failure
    assert client.scheduled() == []


def test_a_failing_schedule_request_leaves_execute():
    failure = OSError("refused")
    client = FakeClient([vod("A")], [], schedule_failure=failure)
    with pytest.raises(OSError) as raised:
        title_requeue.TitleRequeue(client).execute(["A"])
    assert raised.value is failure


# ---- the same result as walking every group for every missing name -----------------

def literal_walk(vods, downloadables, minimal_by_multimedia=None):
    """The representatives' rule step by step, each missing name walking every
    group in the map's order (the missing names taken in request order)."""
    founded = [v for v in downloadables if v["name"] in vods]
    by_multimedia = {}
    for v in downloadables:
        if v["id_multimedia"]:
            by_multimedia[v["id_multimedia"]] = v
    founded_names = [v["name"] for v in founded]
    missing = [name for name in dict.fromkeys(vods) if name not in founded_names]
    if minimal_by_multimedia is None:
        minimal_by_multimedia = {}
        for record in MINIMAL:
            if record["id_multimedia"] and record["id_multimedia"] in by_multimedia:
                minimal_by_multimedia.setdefault(record["id_multimedia"], []).append(record)
    founded_missing = []
    for missing_vod in missing:
        for multimedia_id, minimal_vods in minimal_by_multimedia.items():
            minimal_names = [m["name"] for m in minimal_vods]
            existing_ids = [v["id_multimedia"] for v in founded_missing]
            is_in_minimal = missing_vod in minimal_names
            is_new = multimedia_id not in existing_ids
            is_not_direct = by_multimedia[multimedia_id]["name"] not in founded_names
            if is_in_minimal and is_new and is_not_direct:
                founded_missing.append(by_multimedia[multimedia_id])
                break
    return founded + founded_missing


MINIMAL = []


def random_case(rng):
    names_pool = [f"t{i}" for i in range(rng.randint(1, 30))]
    groups = [0, None, ""] + list(range(1, rng.randint(2, 10)))
    if rng.random() < 0.1:
        groups += [1.0, True, 2 ** 70]  # equal to 1, equal to 1, past any machine integer
    catalogue = [vod(rng.choice(names_pool), rng.choice(groups),
                     status=rng.choice(["Ready", "In Schedule", None]))
                 for _ in range(rng.randint(0, 25))]
    minimal_catalogue = []
    for _ in range(rng.randint(0, 40)):
        record = minimal(rng.choice(names_pool), rng.choice(groups + [99]))
        if rng.random() < 0.02:
            del record["name"]
        minimal_catalogue.append(record)
    vods = [rng.choice(names_pool) for _ in range(rng.randint(1, 12))]
    if rng.random() < 0.05:
        vods = "".join(vods)  # a text keeps the host's substring test
    return vods, catalogue, minimal_catalogue


def outcome(call):
    try:
        return "result", call()
    except KeyError as failure:
        return "KeyError", failure.args


class RegroupingRequeue(title_requeue.TitleRequeue):
    """Groups the minimal catalogue through the base class's own step."""

    def minimal_vods_by_multimedia(self, downloadable_multimedia_ids):
        return super().minimal_vods_by_multimedia(downloadable_multimedia_ids)


class ReorderingRequeue(title_requeue.TitleRequeue):
    """A caller's grouping: the base class's, reordered by move_to_end, with
    entries of its own that may lack a representative or names."""
    rng = random.Random(7)
    last = None

    def minimal_vods_by_multimedia(self, downloadable_multimedia_ids):
        groups = collections.OrderedDict(super().minimal_vods_by_multimedia(downloadable_multimedia_ids))
        for _ in range(self.rng.randint(0, 3)):
            groups[self.rng.choice([99, 98, 1, 2])] = [minimal(f"t{self.rng.randint(0, 5)}", 0),
                                                       *([{"name_missing": 1}] if self.rng.random() < 0.1 else [])]
        for key in self.rng.sample(list(groups), len(groups)):
            groups.move_to_end(key, last=self.rng.random() < 0.5)
        ReorderingRequeue.last = groups
        return groups


@pytest.mark.parametrize("requeue_class", [title_requeue.TitleRequeue, RegroupingRequeue, ReorderingRequeue])
def test_the_indexed_walk_equals_walking_every_group(requeue_class):
    rng = random.Random(20261221)
    outcomes = set()
    for _ in range(3000):
        vods, catalogue, minimal_catalogue = random_case(rng)
        MINIMAL[:] = minimal_catalogue
        downloadables = [v for v in catalogue if v["status"] != "In Schedule"]
        requeue = requeue_class(FakeClient(catalogue, minimal_catalogue))
        got = outcome(lambda: requeue.compliant_vods_pending_reschedule_for(vods, downloadables))
        grouping = ReorderingRequeue.last if requeue_class is ReorderingRequeue else None
        expected = outcome(lambda: literal_walk(vods, downloadables, grouping))
        assert got == expected, (vods, catalogue, minimal_catalogue, grouping)
        outcomes.add(expected[0] if expected[0] == "KeyError" else bool(expected[1]))
    assert outcomes == {"KeyError", True, False}


# ---- logging and other host threads ----------------------------------------------

class Record(dict):
    """A catalogue record that counts how often its text form is made."""
    texts = 0

    def __repr__(self):
        Record.texts += 1
        return super().__repr__()


@pytest.fixture
def warnings_only():
    root = logging.getLogger()
    level = root.level
    root.setLevel(logging.WARNING)
    yield
    root.setLevel(level)


def test_whole_lists_are_not_put_into_text_for_a_log_that_does_not_show_info(warnings_only):
    Record.texts = 0
    catalogue = [Record(vod("A", 7)), Record(vod("B", 8))]
    _, result = run(["A", "X"], catalogue, [minimal("X", 8)])
    assert names(result) == ["A", "B"]
    assert Record.texts == 0


def test_the_lines_show_the_records_when_info_is_shown(logs):
    Record.texts = 0
    catalogue = [Record(vod("A", 7)), Record(vod("B", 8))]
    run(["A", "X"], catalogue, [minimal("X", 8)])
    assert Record.texts == 1
    assert logs.messages()[-1] == f"dev-log: founded_missing_vods {[catalogue[1]]}"


def test_a_host_thread_runs_while_a_long_catalogue_is_walked():
    catalogue = [vod(f"t{i}", i % 1000 + 1) for i in range(300000)]
    requeue = title_requeue.TitleRequeue(FakeClient())
    stamps = []
    running = threading.Event()
    done = threading.Event()

    def spin():
        running.set()
        while not done.is_set():
            stamps.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        running.wait()
        start = time.perf_counter()
        downloadables = requeue.downloadable_vods_for(catalogue)
        end = time.perf_counter()
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert len(downloadables) == len(catalogue)
    # Without a hand-over the thread would wait for the whole walk.
    moments = [start] + [stamp for stamp in stamps if start < stamp < end] + [end]
    longest_wait = max(after - before for before, after in zip(moments, moments[1:]))
    assert longest_wait < (end - start) / 2



LONG_CALLS = {
    "every title a direct match": lambda: (["A"], [vod("A", 7)] * 2_000_000),
    "every requested name missing": lambda: ([f"m{i}" for i in range(1_500_000)], [vod("A", 7)]),
}


@pytest.mark.parametrize("make", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_host_threads_run_while_the_requeue_walks_a_whole_catalogue(make):
    vods, downloadables = make()
    requeue = title_requeue.TitleRequeue(FakeClient(minimal=[minimal("X", 7)]))
    with Ticker() as ticker:
        start = time.monotonic()
        requeue.compliant_vods_pending_reschedule_for(vods, downloadables)
        end = time.monotonic()
    assert end - start > 0.1
    # Without a hand-over in every loop the ticker would wait for a whole one.
    assert ticker.longest_gap() < (end - start) / 4

def test_an_overriding_grouping_is_the_one_walked():
    class OwnGroups(title_requeue.TitleRequeue):
        def minimal_vods_by_multimedia(self, downloadable_multimedia_ids):
            self.asked = set(downloadable_multimedia_ids)
            return {7: [minimal("X", 7)]}

    client = FakeClient([vod("A", 7), vod("B", 8)], [minimal("X", 8)])
    requeue = OwnGroups(client)
    assert names(requeue.execute(["X"])) == ["A"]
    assert requeue.asked == {7, 8}
    assert client.calls[:1] == [("all",)]



# ---- a caller's grouping ------------------------------------------------------------

class GivenGroups(title_requeue.TitleRequeue):
    """Answers the grouping step with the mapping it was given."""

    def __init__(self, client, groups):
        super().__init__(client)
        self.groups = groups

    def minimal_vods_by_multimedia(self, downloadable_multimedia_ids):
        return self.groups


class ReversedItems(dict):
    def items(self):
        return reversed(list(super().items()))


class GivenItems(dict):
    """A dict whose items() yields the given pairs, an id repeated included."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


class PlainMapping(collections.abc.Mapping):
    def __init__(self, *pairs):
        self.pairs = dict(pairs)

    def __getitem__(self, key):
        return self.pairs[key]

    def __iter__(self):
        return iter(self.pairs)

    def __len__(self):
        return len(self.pairs)


def moved_to_end(first, *rest):
    groups = collections.OrderedDict([first, *rest])
    groups.move_to_end(first[0])
    return groups


# (requested names, catalogue, the caller's grouping, names scheduled or the failure raised)
GROUPING_CASES = {
    "an entry after the one that serves is not examined":
        (["X"], [vod("A", 7)], {7: [minimal("X", 7)], 99: [minimal("X", 99)]}, ["A"]),
    "entries are not examined when no name is missing":
        (["A"], [vod("A", 7)], {99: [{"no": "name"}], 98: 5}, ["A"]),
    "records without names after the serving entry are not read":
        (["X"], [vod("A", 7), vod("B", 8)], {7: [minimal("X", 7)], 8: [{"id_multimedia": 8}]}, ["A"]),
    "an examined entry without a representative fails":
        (["X"], [vod("A", 7)], {99: [minimal("Y", 99)], 7: [minimal("X", 7)]}, KeyError(99)),
    "an examined record without a name fails":
        (["X"], [vod("A", 7), vod("B", 8)], {8: [{"id_multimedia": 8}], 7: [minimal("X", 7)]}, KeyError("name")),
    "an examined entry that cannot be walked fails":
        (["X"], [vod("A", 7), vod("B", 8)], {8: 5, 7: [minimal("X", 7)]}, TypeError("'int' object is not iterable")),
    "an OrderedDict is walked in its own order":
        (["X"], [vod("A", 7), vod("B", 8)], moved_to_end((7, [minimal("X", 7)]), (8, [minimal("X", 8)])), ["B"]),
    "a dict subclass is walked through its own items()":
        (["X"], [vod("A", 7), vod("B", 8)], ReversedItems({7: [minimal("X", 7)], 8: [minimal("X", 8)]}), ["B"]),
    "a mapping that is no dict is walked through its items()":
        (["X", "Y"], [vod("A", 7), vod("B", 8)],
         PlainMapping((8, [minimal("Y", 8)]), (7, (r for r in [minimal("X", 7), minimal("Y", 7)]))), ["A", "B"]),
    "an id met twice serves once":
        (["X", "Y"], [vod("A", 7)], GivenItems([(7, [minimal("X", 7)]), (7, [minimal("Y", 7)])]), ["A"]),
}


def failure_of(exc):
    return type(exc), exc.args


@pytest.mark.parametrize("case", GROUPING_CASES.values(), ids=GROUPING_CASES.keys())
def test_a_callers_grouping_is_walked_as_the_rule_walks_it(case):
    vods, catalogue, groups, expected = case
    client = FakeClient(catalogue)
    requeue = GivenGroups(client, groups)
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as raised:
            requeue.execute(vods)
        assert failure_of(raised.value) == failure_of(expected)
        assert client.scheduled() == []
    else:
        assert names(requeue.execute(vods)) == expected


# ---- no failure of a read is lost ----------------------------------------------------

class Interrupting(dict):
    """A minimal record whose first read of its name fails with `failure()`."""

    def __init__(self, failure, *args):
        super().__init__(*args)
        self.failure = failure

    def __getitem__(self, key):
        if key == "name" and self.failure:
            failure, self.failure = self.failure, None
            failure()
        return super().__getitem__(key)


class FromSignal(Exception):
    pass


@pytest.fixture
def usr1_raises():
    def handler(signum, frame):
        raise FromSignal("usr1")
    old = signal.signal(signal.SIGUSR1, handler)
    yield
    signal.signal(signal.SIGUSR1, old)


def raise_(exc):
    def fail():
        raise exc
    return fail


ONE_OFF_FAILURES = {
    "KeyboardInterrupt": (raise_(KeyboardInterrupt()), KeyboardInterrupt),
    "MemoryError": (raise_(MemoryError()), MemoryError),
    "an ordinary error": (raise_(ValueError("once")), ValueError),
    "a signal handler's exception": (lambda: os.kill(os.getpid(), signal.SIGUSR1), FromSignal),
}


@pytest.mark.parametrize("grouping", [title_requeue.TitleRequeue, RegroupingRequeue], ids=["own", "overridden"])
@pytest.mark.parametrize("case", ONE_OFF_FAILURES.values(), ids=ONE_OFF_FAILURES.keys())
def test_a_failing_read_of_a_minimal_name_leaves_execute(usr1_raises, grouping, case):
    fail, kind = case
    client = FakeClient([vod("A", 7)], [Interrupting(fail, minimal("X", 7))])
    with pytest.raises(kind):
        grouping(client).execute(["X"])
    assert client.scheduled() == []
