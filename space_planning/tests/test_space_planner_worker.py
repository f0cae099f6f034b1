"""The space planning worker: its collaborators, its thread and its daily
loop; and the module top levels of the subsystem."""
import textwrap
import threading

import pytest

from nolu.vod.disk_gauge import DiskGauge
from nolu.vod.node_titles_query import NodeTitlesQuery
from nolu.vod.ranked_titles_query import RankedTitlesQuery
from nolu.vod.space_planner import SpacePlanner
from nolu.vod.space_planner_worker import SpacePlannerWorker
from testing.fixtures import LoopEnded, run_python

RECORD = "SpacePlannerWorker starting"


class Planner:
    """Stands in for the planner; notes what had happened before each run."""

    def __init__(self, logs, sleeps, failure=None, then=None):
        self.logs, self.sleeps, self.failure, self.then = logs, sleeps, failure, then
        self.runs = []

    def execute(self):
        self.runs.append((self.logs.messages().count(RECORD), len(self.sleeps.periods),
                          threading.current_thread().daemon))
        if self.then:
            self.then()
        if self.failure:
            raise self.failure
        return "ignored"


def thread_failures(monkeypatch):
    """Failures that end a thread, except the end of a loop by the fake sleep.
    Set inside the test itself: the test runner puts its own hook in place
    after the fixtures have run."""
    failures = []

    def hook(args):
        if not issubclass(args.exc_type, LoopEnded):
            failures.append(args.exc_value)

    monkeypatch.setattr(threading, "excepthook", hook)
    return failures


def start_and_join(worker):
    """Starts the worker from the calling thread and waits for its thread to end."""
    before = set(threading.enumerate())
    assert worker.start() is None
    for thread in set(threading.enumerate()) - before:
        thread.join(10)
        assert not thread.is_alive()


def test_constructor_shares_one_client(node_modules):
    worker = SpacePlannerWorker()
    planner = worker.space_planner
    assert isinstance(worker.env, node_modules.Env)
    assert worker.vod_client.env is worker.env
    assert node_modules.Client.instances == [worker.vod_client]
    assert isinstance(planner, SpacePlanner)
    assert isinstance(planner.node_titles_query, NodeTitlesQuery)
    assert isinstance(planner.ranked_titles_query, RankedTitlesQuery)
    assert planner.disk_gauge == DiskGauge()
    for holder in (planner, planner.node_titles_query, planner.ranked_titles_query):
        assert holder.vod_client is worker.vod_client
    assert list(vars(worker)) == ["env", "vod_client", "space_planner"]


@pytest.mark.parametrize("switch", [False, None, 0, ""])
def test_switch_off_ends_the_thread_without_a_run(node_modules, logs, sleeps, monkeypatch, switch):
    failures = thread_failures(monkeypatch)
    node_modules.Env.priority_sync = switch
    worker = SpacePlannerWorker()
    worker.space_planner = Planner(logs, sleeps)
    start_and_join(worker)
    assert worker.space_planner.runs == []
    assert logs.lines() == [] and sleeps.periods == []
    assert worker.vod_client.calls == [] and failures == []


def test_switch_on_runs_at_once_then_logs_then_sleeps_a_day(node_modules, logs, sleeps, monkeypatch):
    failures = thread_failures(monkeypatch)
    worker = SpacePlannerWorker()
    # The switch is read once: turning it off during a run changes nothing.
    worker.space_planner = Planner(logs, sleeps, then=lambda: setattr(worker.env, "priority_sync", False))
    sleeps.end_after(3)
    start_and_join(worker)
    assert worker.space_planner.runs == [(0, 0, False), (1, 1, False), (2, 2, False)]
    assert logs.lines() == [("INFO", RECORD)] * 3
    assert sleeps.periods == [86400] * 3 and failures == []


def test_thread_takes_the_daemon_flag_of_the_starting_thread(node_modules, logs, sleeps, monkeypatch):
    failures = thread_failures(monkeypatch)
    worker = SpacePlannerWorker()
    worker.space_planner = Planner(logs, sleeps)
    sleeps.end_after(1)
    before = set(threading.enumerate())
    starter = threading.Thread(target=worker.start, daemon=True)
    starter.start()
    starter.join(10)
    for thread in set(threading.enumerate()) - before:
        thread.join(10)
    sleeps.wait()
    assert worker.space_planner.runs == [(0, 0, True)] and failures == []


def test_run_stopped_at_the_gate_is_followed_by_the_record_and_the_sleep(node_modules, logs, sleeps, monkeypatch):
    failures = thread_failures(monkeypatch)
    class Full:
        def is_vod_volume_mounted(self):
            return True

        def get_vod_storage_free_space(self):
            return 1.0

    worker = SpacePlannerWorker()
    worker.space_planner.disk_gauge = Full()
    sleeps.end_after(1)
    start_and_join(worker)
    assert logs.lines() == [("INFO", "Not enough space in vod storage"), ("INFO", RECORD)]
    assert sleeps.periods == [86400] and failures == []


def test_failure_in_a_run_ends_the_thread_without_the_record(node_modules, logs, sleeps, monkeypatch):
    failures = thread_failures(monkeypatch)
    worker = SpacePlannerWorker()
    worker.space_planner = Planner(logs, sleeps, failure=KeyError("name"))
    start_and_join(worker)
    assert len(worker.space_planner.runs) == 1
    assert [type(failure) for failure in failures] == [KeyError]
    assert RECORD not in logs.messages() and sleeps.periods == []


def test_malformed_client_record_ends_the_thread_before_any_change(node_modules, logs, sleeps, monkeypatch):
    # The real planner and queries: a priority record with an unknown key.
    failures = thread_failures(monkeypatch)
    node_modules.Client.answers = {"all": [{"name": "a", "size": 1}], "locations": [], "local_vods": [],
                                   "priority_vods": [{"id": 1, "name_vod": "a", "rank": 2}], "availables": True}
    worker = SpacePlannerWorker()
    worker.space_planner.disk_gauge = DiskGauge()
    start_and_join(worker)
    assert len(failures) == 1 and isinstance(failures[0], TypeError) and "'rank'" in str(failures[0])
    assert [name for name, _, _ in worker.vod_client.calls] == ["all", "locations", "priority_vods"]
    assert RECORD not in logs.messages()


@pytest.mark.parametrize("module", ["ranked_titles_query", "node_titles_query", "space_planner",
                                    "space_planner_worker"])
def test_top_level_fails_without_the_client_module_and_leaves_no_module(module):
    result = run_python(textwrap.dedent(f"""
        import sys
        sys.modules["nolu.vod.client"] = None
        try:
            import nolu.vod.{module}
        except ImportError as failure:
            print("ImportError", "nolu.vod.client" in str(failure))
        print("nolu.vod.{module}" in sys.modules)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ImportError", "True", "False"]


def test_top_levels_bind_what_they_import_and_configure_no_log():
    # The subsystem's modules alone first: the conductor configures the log
    # when it is loaded, which would hide a module that does so itself.
    result = run_python(textwrap.dedent("""
        import logging, threading
        import nolu.vod.disk_gauge as gauge
        import nolu.vod.node_titles_query as node
        import nolu.vod.ranked_titles_query as ranked
        import nolu.vod.space_planner as planner
        import nolu.vod.space_planner_worker as worker
        import nolu.vod.client as client
        root = logging.getLogger()
        print(root.handlers, root.level == logging.WARNING, threading.active_count())
        for module in (gauge, node, ranked, planner, worker):
            print(sorted(name for name in vars(module) if not name.startswith("__")))
        import nolu.vod.conductor as conductor
        print(worker.Env is client.Env, conductor.SpacePlannerWorker is worker.SpacePlannerWorker)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[] True 1",
        "['DiskGauge']",
        "['LocalVod', 'NodeTitlesQuery', 'VodClientAPI']",
        "['PriorityVod', 'RankedTitlesQuery', 'VodClientAPI']",
        "['DiskGauge', 'EXTRA_SPACE_FOR_ASSETS', 'LocalVod', 'NodeTitlesQuery', 'PriorityVod', "
        "'RankedTitlesQuery', 'SAFETY_MARGIN_SPACE', 'SpacePlanner', 'VodClientAPI', 'VodPriorityResult']",
        "['DiskGauge', 'Env', 'NodeTitlesQuery', 'RankedTitlesQuery', 'SpacePlanner', 'SpacePlannerWorker', "
        "'VodClientAPI']",
        "True True",
    ]
