"""One planning run: the free-space gate, the greedy walk and its charges, the
delete rule, the scheduling calls and the cloud step, with a fake gauge and
the fake client behind the real title queries."""
import pytest

import nolu.vod.space_planner as space_planner
from nolu.vod.disk_gauge import DiskGauge
from nolu.vod.node_titles_query import NodeTitlesQuery
from nolu.vod.ranked_titles_query import PriorityVod, RankedTitlesQuery
from nolu.vod.space_planner import SpacePlanner, VodPriorityResult
from testing.fixtures import Ticker

GATE = "Not enough space in vod storage"
CLOUD = "Scheduling all vods in cloud"


class Gauge:
    """Fixed answers; the root and volume answers may be lists used in turn
    (the last repeating). Records every question."""

    def __init__(self, mounted, vod, root):
        self.mounted, self.vod, self.root = mounted, vod, root
        self.calls = []

    @staticmethod
    def _next(answers):
        if isinstance(answers, list):
            return answers.pop(0) if len(answers) > 1 else answers[0]
        return answers

    def is_vod_volume_mounted(self):
        self.calls.append("mounted")
        return self.mounted

    def get_vod_storage_free_space(self):
        self.calls.append("vod")
        return self._next(self.vod)

    def get_root_free_space(self):
        self.calls.append("root")
        return self._next(self.root)


def ranked(*sizes, first_id=1):
    """Catalogue and priority records of titles t0, t1, ... with these sizes."""
    catalogue = [{"name": f"t{i}", "size": size} for i, size in enumerate(sizes)]
    priority = [{"id": first_id + i, "name_vod": f"t{i}"} for i in range(len(sizes))]
    return catalogue, priority


@pytest.fixture
def plan(node_modules):
    """plan(gauge, catalogue=..., priority=..., local=..., locations=..., **answers)
    builds a planner on one fake client and returns (planner, client)."""

    def build(gauge, catalogue=(), priority=(), local=(), locations=(), **answers):
        client = node_modules.Client(node_modules.Env())
        names = [record["name"] for record in catalogue]
        node_modules.Client.answers = {
            "all": list(catalogue), "priority_vods": list(priority), "local_vods": list(local),
            "locations": list(locations), "minimal": [{"name": name, "kind": "minimal"} for name in names],
            "availables": False, **answers,
        }
        planner = SpacePlanner(node_titles_query=NodeTitlesQuery(client), ranked_titles_query=RankedTitlesQuery(client),
                               disk_gauge=gauge, vod_client=client)
        return planner, client

    return build


def calls(client, *names):
    return [(name, args, kwargs) for name, args, kwargs in client.calls if not names or name in names]


def call_names(client):
    return [name for name, _, _ in client.calls]


def test_module_constants_and_records():
    assert (space_planner.EXTRA_SPACE_FOR_ASSETS, space_planner.SAFETY_MARGIN_SPACE) == (9, 5)
    assert space_planner.DiskGauge is DiskGauge and space_planner.PriorityVod is PriorityVod
    with pytest.raises(TypeError, match="'vod_client'"):
        SpacePlanner(1, 2, 3)
    assert VodPriorityResult([], 0) == VodPriorityResult(vods_to_be_download=[], space_after_download=0)


@pytest.mark.parametrize("mounted, vod, root, passes", [
    (True, 5.0, 0.0, True),
    (True, 4.99, 100.0, False),
    (False, 0.0, 5.0, True),
    (False, 100.0, 4.99, False),
], ids=["volume at 5.0", "volume at 4.99", "root at 5.0", "root at 4.99"])
def test_free_space_gate(plan, logs, mounted, vod, root, passes):
    gauge = Gauge(mounted, vod, root)
    planner, client = plan(gauge)
    result = planner.execute()
    if passes:
        assert result == VodPriorityResult([], 0)
        assert GATE not in logs.messages()
    else:
        assert result is None
        assert logs.lines() == [("INFO", GATE)]
        assert client.calls == []
        assert gauge.calls == ["mounted", "vod" if mounted else "root"]


def test_worked_example_on_a_mounted_volume(plan, logs):
    gauge = Gauge(True, 100.0, 20.0)
    catalogue, priority = ranked(50 * 1024, 45 * 1024, 1024)
    local = [{"name": "held", "size": 1}]
    planner, client = plan(gauge, catalogue, priority, local, availables=True)

    result = planner.execute()

    assert result == VodPriorityResult(
        [PriorityVod(1, "t0", 50 * 1024, None), PriorityVod(2, "t1", 45 * 1024, None)], 95.0)
    assert call_names(client) == ["all", "locations", "priority_vods", "locations", "local_vods", "delete",
                                  "minimal", "schedule_local", "availables", "schedule_all"]
    assert calls(client, "delete") == [("delete", (["held"],), {})]
    assert calls(client, "schedule_local") == [
        ("schedule_local", (), {"vods": [{"name": "t0", "kind": "minimal"}, {"name": "t1", "kind": "minimal"}]})]
    assert calls(client, "schedule_all") == [("schedule_all", ("cloud",), {})]
    # Gate, then the walk's three questions, then one more for each examined title.
    assert gauge.calls == ["mounted", "vod", "vod", "root", "mounted", "mounted", "mounted", "mounted"]
    assert logs.lines() == [("INFO", CLOUD)]


@pytest.mark.parametrize("mounted, vod, root, sizes, chosen, deletes", [
    # Mounted: the size alone on the volume (exactly 0 is chosen), 9 MB on the root.
    (True, 6.0, 1.0, [1024, 1], ["t0"], True),
    (True, 1000.0, 18 / 1024, [1, 1, 1], ["t0", "t1"], False),   # root short alone: no delete
    # Not mounted: size plus 9 MB on the volume, the root never charged.
    (False, 6.0, [5.0, 0.0], [1015, 1], ["t0"], True),
    (False, 6.0, [5.0, 0.0], [1016], [], True),
    # The first title that does not fit ends the walk, however small the next.
    (True, 6.0, 10.0, [512, 1024, 1], ["t0"], True),
], ids=["mounted exact fill", "mounted root short", "unmounted exact fill", "unmounted over by 1 MB",
        "stops at first misfit"])
def test_walk_charges(plan, mounted, vod, root, sizes, chosen, deletes):
    gauge = Gauge(mounted, vod, root)
    catalogue, priority = ranked(*sizes)
    planner, client = plan(gauge, catalogue, priority, local=[{"name": "spare", "size": 1}])
    result = planner.execute()
    assert [vod.name_vod for vod in result.vods_to_be_download] == chosen
    assert calls(client, "delete") == ([("delete", (["spare"],), {})] if deletes else [])
    examined = len(chosen) + (len(chosen) < len(sizes))
    assert gauge.calls.count("mounted") == 2 + examined


def test_delete_rule_spares_cloud_and_ranked_titles(plan):
    gauge = Gauge(True, 6.0, 10.0)
    # 1 GiB to fill: t0 is held (were it charged, nothing would fit), t1 fits, t2 does not.
    catalogue, priority = ranked(5000, 1000, 30, 5)
    local = [
        {"name": "stale", "size": 1},                   # no location record: null, deleted
        {"name": "t0", "size": 5000},                   # ranked and held: kept
        {"name": "remote", "size": 1},                  # in the cloud: kept
        {"name": "local", "size": 1},                   # another location: deleted
    ]
    locations = [{"name": "remote", "location": "cloud"}, {"name": "local", "location": "disk"}]
    planner, client = plan(gauge, catalogue, priority, local, locations)
    result = planner.execute()
    assert [vod.name_vod for vod in result.vods_to_be_download] == ["t1"]
    assert result.space_after_download == 1000 / 1024
    assert calls(client, "delete") == [("delete", (["stale", "local"],), {})]


def test_delete_rule_with_nothing_to_give_up_asks_for_no_delete(plan):
    catalogue, priority = ranked(2048)
    planner, client = plan(Gauge(True, 6.0, 10.0), catalogue, priority,
                           local=[{"name": "remote", "size": 1}], locations=[{"name": "remote", "location": "cloud"}])
    assert planner.execute() == VodPriorityResult([], 0)
    assert "delete" not in call_names(client)


def test_nothing_missing_from_the_node(plan, logs):
    catalogue, priority = ranked(10, 20)
    local = [{"name": "t0", "size": 10}, {"name": "t1", "size": 20}, {"name": "extra", "size": 1}]
    planner, client = plan(Gauge(True, 5.0, 0.0), catalogue, priority, local, availables=True)
    result = planner.execute()
    assert result == VodPriorityResult([], 0)
    assert call_names(client) == ["all", "locations", "priority_vods", "locations", "local_vods", "availables",
                                  "schedule_all"]


@pytest.mark.parametrize("answers, scheduled, lines", [
    ({"availables": False}, False, []),
    ({"availables": []}, False, []),
    ({"availables": [1]}, True, [("INFO", CLOUD)]),
    ({"availables": RuntimeError("API down")}, False,
     [("ERROR", "Error on scheduling all vods in cloud: API down")]),
    ({"availables": True, "schedule_all": ConnectionError("refused")}, True,
     [("ERROR", "Error on scheduling all vods in cloud: refused")]),
], ids=["false", "empty", "true-like", "availables fails", "schedule_all fails"])
def test_cloud_step(plan, logs, answers, scheduled, lines):
    catalogue, priority = ranked(10)
    planner, client = plan(Gauge(True, 50.0, 50.0), catalogue, priority, **answers)
    result = planner.execute()
    assert [vod.name_vod for vod in result.vods_to_be_download] == ["t0"]
    assert ("schedule_all" in call_names(client)) is scheduled
    assert logs.lines() == lines


def test_missing_volume_path_fails_the_walk_before_any_change(plan, node_modules):
    # The real gauge: /var/www/vod is missing in the sandbox, so the gate reads "/".
    catalogue, priority = ranked(10)
    planner, client = plan(DiskGauge(), catalogue, priority, availables=True)
    with pytest.raises(FileNotFoundError):
        planner.execute()
    assert call_names(client) == ["all", "locations", "priority_vods", "locations", "local_vods"]


@pytest.mark.parametrize("change, failure, words, reached", [
    ({"delete": RuntimeError("refused")}, RuntimeError, "refused",
     ["delete"]),
    ({"minimal": [{"name": "t1"}]}, KeyError, "'t0'",
     ["delete", "minimal"]),
    ({"minimal": [{"title": "t0"}]}, KeyError, "'name'",
     ["delete", "minimal"]),
    ({"all": [{"name": "t0", "size": None}]}, TypeError, "NoneType",
     []),
    ({"priority_vods": [{"id": 1, "name_vod": "t0", "extra": 1}]}, TypeError, "'extra'",
     []),
], ids=["delete fails", "chosen title not in minimal", "minimal without name", "null size charged",
        "priority record with unknown key"])
def test_failures_leave_the_run_where_they_happen(plan, change, failure, words, reached):
    catalogue, priority = ranked(10, 5000)
    planner, client = plan(Gauge(True, 6.0, 10.0), catalogue, priority, local=[{"name": "old", "size": 1}],
                           availables=True)
    for name, answer in change.items():
        type(client).answers[name] = answer
    with pytest.raises(failure, match=words):
        planner.execute()
    names = call_names(client)
    assert [name for name in names if name in ("delete", "minimal", "schedule_local", "availables")] == reached


def test_total_size_and_minimal_records(plan):
    planner, client = plan(Gauge(True, 50.0, 50.0),
                           minimal=[{"name": "a", "n": 1}, {"name": "b"}, {"name": "a", "n": 2}])
    assert planner.calculate_total_size([1024, None, 512]) == 1.5
    assert planner.calculate_total_size([]) == 0
    assert planner.minimal_by_name() == {"a": {"name": "a", "n": 2}, "b": {"name": "b"}}
    vods = [PriorityVod(1, "b", 1, None), PriorityVod(2, "a", 1, None)]
    assert planner.to_minimal(vods) == [{"name": "b"}, {"name": "a", "n": 2}]


def test_a_long_run_lets_other_host_threads_run(plan):
    titles = 100_000
    catalogue, priority = ranked(*([1] * titles))
    local = [{"name": f"t{i}", "size": 1} for i in range(0, titles, 2)] + [{"name": "old", "size": 1}]
    planner, client = plan(Gauge(True, 5 + titles / 4 / 1024, 1.0e6), catalogue, priority, local, locations=[])
    with Ticker() as ticker:
        result = planner.execute()
    assert len(result.vods_to_be_download) == titles // 4
    assert [args for name, args, _ in client.calls if name == "delete"] == [(["old"],)]
    assert ticker.longest_gap() < 0.2
