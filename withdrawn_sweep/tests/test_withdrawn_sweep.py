"""The withdrawn-title sweep: which local titles count as withdrawn, what a
pass logs and deletes, how the client's delete failures are read, and the
class-wide lock that keeps one sweep thread per process."""
import json
import logging
import sys
import textwrap
import threading
import time
import types

import pytest

from testing.fixtures import LoopEnded, Ticker, run_python

NAME = "VerifyUnavailableVods"
STARTING = ("INFO", "Starting verification task.")
NOTHING = ("INFO", "No unavailable vods found.")
COMPLETED = ("INFO", "Verification task completed successfully. The next verification will run in 24 hours.")
ALREADY = ("INFO", "Delete already scheduled. Another task is running, skipping.")
RUNNING = ("WARNING", "Another verification thread is already running.")
DAY = 86400


def wait_until(condition, timeout=10.0):
    """Polls without time.sleep, which tests replace."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        threading.Event().wait(0.01)
    return True


@pytest.fixture
def sweep_module(node_modules):
    import nolu.vod.withdrawn_sweep as module
    return module


@pytest.fixture
def lock(sweep_module):
    """The class-wide lock: free before the test, and free again after it
    once the test's sweep thread has ended."""
    lock = sweep_module.VerifyUnavailableVods.LOCK
    assert not lock.locked()
    yield lock
    freed = wait_until(lambda: not lock.locked())
    if not freed:
        lock.release()
    assert freed, "the sweep lock stayed taken"


@pytest.fixture
def sweep_logs(logs):
    logger = logging.getLogger(NAME)
    before = list(logger.handlers)
    logs.watch(NAME)
    yield logs
    for handler in list(logger.handlers):
        if handler not in before:
            logger.removeHandler(handler)


@pytest.fixture
def sweep(sweep_module, sweep_logs, lock):
    return sweep_module.VerifyUnavailableVods()


def thread_failures(monkeypatch):
    """The hook arguments of every thread that ends by a failure from this call on
    (set in the test's body: pytest sets its own hook around it)."""
    records = []
    monkeypatch.setattr(threading, "excepthook", records.append)
    return records


def http_error(status):
    """The shared HTTPError as the node's client raises it (made when the
    test runs: the sweep's module makes the shared classes when it loads)."""
    return lambda: _shared_http_error(status)


def _shared_http_error(status):
    classes = sys.modules["_nolu_vod_http_errors"]
    exc = classes.HTTPError(f"{status} Client Error: Conflict for url: http://127.0.0.1:8000/vods")
    exc.response = None if status is None else classes.Response(status, "Conflict", "{}", "http://127.0.0.1:8000/vods")
    return exc


class ForeignHTTPError(OSError):
    """Another HTTP library's error status failure."""

    def __init__(self, status):
        super().__init__(f"{status} Error for url: http://127.0.0.1:8000/vods")
        self.response = None if status is None else types.SimpleNamespace(status_code=status)


def foreign_error(status):
    return lambda: ForeignHTTPError(status)


def failure_of(text):
    return lambda: ValueError(text)


# ---- construction ---------------------------------------------------------------

def test_constructor_builds_env_and_client_after_init(sweep_module, sweep_logs, lock, node_modules, monkeypatch):
    order = []
    monkeypatch.setattr(node_modules.settings, "init", lambda: order.append("init"))
    monkeypatch.setattr(node_modules.Env, "__init__", lambda self: order.append("env"))
    logger = logging.getLogger(NAME)
    before = len(logger.handlers)
    first = sweep_module.VerifyUnavailableVods()
    assert order == ["init", "env"]
    assert isinstance(first.env, node_modules.Env)
    assert isinstance(first.client, node_modules.Client) and first.client.env is first.env
    assert first.logger is logger
    assert logger.level == logging.INFO and logger.propagate is False
    assert len(logger.handlers) == before + 1

    second = sweep_module.VerifyUnavailableVods()
    assert first.LOCK is second.LOCK is lock
    assert type(lock) is type(threading.Lock())
    assert second.client is not first.client


@pytest.mark.parametrize("instances", [1, 2])
def test_each_instance_adds_one_stderr_line_per_record(sweep_module, sweep_logs, lock, capsys, instances):
    sweeps = [sweep_module.VerifyUnavailableVods() for _ in range(instances)]
    sweeps[-1].verify_and_schedule()
    tag = "[REMOVE-UNAVAILABLE] INFO:VerifyUnavailableVods: "
    expected = [tag + "Starting verification task."] * instances + [tag + "No unavailable vods found."] * instances
    assert capsys.readouterr().err.splitlines() == expected


def test_a_client_module_without_env_fails_the_import_as_a_from_import():
    result = run_python(textwrap.dedent("""
        import sys, types
        client = types.ModuleType("nolu.vod.client")
        client.VodClientAPI = object
        sys.modules["nolu.vod.client"] = client
        try:
            import nolu.vod.withdrawn_sweep
        except ImportError as failure:
            print(type(failure).__name__, failure)
        print("nolu.vod.withdrawn_sweep" in sys.modules)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ImportError cannot import name 'Env' from 'nolu.vod.client'", "False"]


# ---- what counts as withdrawn ---------------------------------------------------

MIXED = [
    {"name": "kept-absent"},
    {"name": "gone-null", "available": None},
    {"name": "gone-false", "available": False},
    {"name": "gone-zero", "available": 0},
    {"name": "gone-empty", "available": ""},
    {"name": "gone-float", "available": 0.0},
    {"name": "gone-list", "available": []},
    {"name": "kept-true", "available": True},
    {"name": "kept-number", "available": -1},
    {"name": "kept-text", "available": "no"},
    {"available": True},
    {"name": "gone-false", "available": False},
]


@pytest.mark.parametrize("answer, names, lines", [
    pytest.param(MIXED, ["gone-null", "gone-false", "gone-zero", "gone-empty", "gone-float", "gone-list",
                         "gone-false"], [], id="availability-rules"),
    pytest.param(None, [], [], id="null"),
    pytest.param([], [], [], id="empty-list"),
    pytest.param({}, [], [], id="empty-map"),
    pytest.param(ConnectionResetError("client down"), [], [("WARNING", "Error fetching vods: client down")],
                 id="client-failure"),
])
def test_unavailable_names(sweep, sweep_logs, node_modules, answer, names, lines):
    node_modules.Client.answers["local_vods"] = answer
    assert sweep.get_unavailable_vods() == names
    assert sweep_logs.lines(NAME) == lines


class Withdrawn:
    """An `available` value that reads as false and, when tested, does to the
    list it sits in what another thread could do at a hand-over."""

    def __init__(self, change=None):
        self.change = change

    def __bool__(self):
        if self.change:
            self.change()
        return False


def host_walk(records):
    """The rule as a host loop over the same records."""
    return [record["name"] for record in records if not record.get("available", True)]


def changing_catalogue(change):
    records = [{"name": f"t{i}", "available": Withdrawn()} for i in range(6)]
    records[2]["available"] = Withdrawn(lambda: change(records))
    return records


@pytest.mark.parametrize("change", [
    pytest.param(lambda records: records.clear(), id="emptied"),
    pytest.param(lambda records: records.append({"name": "late", "available": 0}), id="grown"),
    pytest.param(lambda records: records.pop(3), id="next-removed"),
    pytest.param(lambda records: records.pop(0), id="walked-removed"),
    pytest.param(lambda records: records.__setitem__(slice(3, None), [{"name": "new", "available": None}]),
                 id="rest-replaced"),
])
def test_a_catalogue_changed_during_the_walk_reads_as_host_iteration(sweep, node_modules, change):
    expected = host_walk(changing_catalogue(change))
    node_modules.Client.answers["local_vods"] = changing_catalogue(change)
    assert sweep.get_unavailable_vods() == expected


def test_the_walk_over_a_whole_catalogue_lets_other_host_threads_run(sweep, node_modules):
    titles = 4_000_000
    withdrawn, kept = {"name": "gone", "available": 0}, {"name": "kept"}
    node_modules.Client.answers["local_vods"] = [withdrawn, kept] * (titles // 2)
    with Ticker() as ticker:
        names = sweep.get_unavailable_vods()
    assert len(names) == titles // 2
    assert ticker.longest_gap() < 0.1


@pytest.mark.parametrize("records", [
    pytest.param([{"name": "ok"}, {"available": False}], id="unavailable-without-name"),
    pytest.param([["name", "x"]], id="not-a-map"),
])
def test_a_bad_record_ends_the_sweep_and_frees_the_lock_for_a_new_one(sweep_module, sweep, sweep_logs, lock,
                                                                      node_modules, sleeps, monkeypatch, records):
    ended = thread_failures(monkeypatch)
    node_modules.Client.answers["local_vods"] = records
    sweep.start_thread()
    assert wait_until(lambda: ended)
    assert ended[0].exc_type in (KeyError, TypeError)
    assert wait_until(lambda: not lock.locked())
    assert sweep_logs.lines(NAME) == [STARTING]
    assert sleeps.periods == []

    node_modules.Client.answers["local_vods"] = []
    sleeps.end_after(1)
    sweep_module.VerifyUnavailableVods().start_thread()
    sleeps.wait()
    assert wait_until(lambda: len(ended) == 2)
    assert ended[1].exc_type is LoopEnded
    assert sweep_logs.lines(NAME) == [STARTING, STARTING, NOTHING, COMPLETED]


# ---- a pass ---------------------------------------------------------------------

@pytest.mark.parametrize("answer, delete, lines, deleted", [
    pytest.param([{"name": "x", "available": False}, {"name": "y"}, {"name": "x", "available": 0}], None,
                 [("INFO", "Found 2 unavailable vod(s). Scheduling delete."),
                  ("INFO", "Scheduled delete for 2 vod(s).")],
                 [["x", "x"]], id="duplicates-counted-twice"),
    pytest.param(None, None, [NOTHING], [], id="nothing-held"),
    pytest.param([{"name": "a", "available": True}], None, [NOTHING], [], id="nothing-withdrawn"),
    pytest.param([{"name": "z", "available": None}], http_error(409),
                 [("INFO", "Found 1 unavailable vod(s). Scheduling delete."), ALREADY], [["z"]],
                 id="delete-already-scheduled"),
])
def test_a_pass_runs_at_once_then_sleeps_a_day(sweep, sweep_logs, node_modules, sleeps, monkeypatch, answer, delete,
                                               lines, deleted):
    ended = thread_failures(monkeypatch)
    node_modules.Client.answers["local_vods"] = answer
    node_modules.Client.answers["delete"] = delete and delete()
    sleeps.end_after(1)
    sweep.start_thread()
    sleeps.wait()
    assert wait_until(lambda: ended)
    assert ended[0].exc_type is LoopEnded and ended[0].thread.daemon is True
    assert sweep_logs.lines(NAME) == [STARTING, *lines, COMPLETED]
    assert sleeps.periods == [DAY]
    calls = [(args, kwargs) for name, args, kwargs in sweep.client.calls if name == "delete"]
    assert calls == [((names,), {}) for names in deleted]


@pytest.mark.parametrize("failure, line", [
    pytest.param(http_error(409), ALREADY, id="shared-409"),
    pytest.param(foreign_error(409), ALREADY, id="foreign-409"),
    pytest.param(http_error(500), ("WARNING", "HTTP error scheduling delete: 500 Client Error: Conflict for url: "
                                              "http://127.0.0.1:8000/vods"), id="shared-500"),
    pytest.param(foreign_error(503), ("WARNING", "HTTP error scheduling delete: 503 Error for url: "
                                                 "http://127.0.0.1:8000/vods"), id="foreign-503"),
    pytest.param(http_error(None), ("WARNING", "HTTP error scheduling delete: None Client Error: Conflict for url: "
                                               "http://127.0.0.1:8000/vods"), id="shared-without-response"),
    pytest.param(foreign_error(None), ("WARNING", "Unexpected error scheduling delete: None Error for url: "
                                                  "http://127.0.0.1:8000/vods"), id="foreign-without-response"),
    pytest.param(failure_of("names must be texts"),
                 ("WARNING", "Unexpected error scheduling delete: names must be texts"), id="other-failure"),
])
def test_delete_failures_are_logged_and_swallowed(sweep, sweep_logs, node_modules, failure, line):
    node_modules.Client.answers["delete"] = failure()
    assert sweep.delete_vods(["a", "b"]) is None
    assert sweep_logs.lines(NAME) == [line]


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("operation, call", [
    pytest.param("local_vods", lambda sweep: sweep.get_vods(), id="get_vods"),
    pytest.param("delete", lambda sweep: sweep.delete_vods(["a"]), id="delete_vods"),
])
def test_an_interrupt_or_exit_in_the_client_goes_through(sweep, sweep_logs, node_modules, operation, call, kind):
    node_modules.Client.answers[operation] = kind("injected")
    with pytest.raises(kind, match="injected"):
        call(sweep)
    assert sweep_logs.lines(NAME) == []


# ---- the lock -------------------------------------------------------------------

def test_a_second_start_while_a_sweep_runs_only_warns(sweep_module, sweep, sweep_logs, lock, node_modules, sleeps,
                                                      monkeypatch):
    ended = thread_failures(monkeypatch)
    entered, gate = threading.Event(), threading.Event()

    def local_vods():
        entered.set()
        gate.wait(10)
        return []

    node_modules.Client.answers["local_vods"] = local_vods
    sleeps.end_after(1)
    sweep.start_thread()
    assert entered.wait(10)
    other = sweep_module.VerifyUnavailableVods()
    threads = threading.active_count()
    started = time.monotonic()
    sweep.start_thread()
    other.start_thread()
    assert time.monotonic() - started < 1
    assert threading.active_count() == threads and lock.locked()
    gate.set()
    sleeps.wait()
    assert wait_until(lambda: ended)
    assert sweep_logs.lines(NAME) == [STARTING, RUNNING, RUNNING, NOTHING, COMPLETED]
    assert [len(client.calls) for client in node_modules.Client.instances] == [1, 0]


def test_a_thread_that_cannot_start_gives_the_lock_back(sweep, lock, monkeypatch):
    def refuse(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", refuse)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        sweep.start_thread()
    assert not lock.locked()


# ---- with the node's client stand-in, in a process of its own -------------------

@pytest.mark.parametrize("status, line", [
    (409, "INFO:VerifyUnavailableVods: Delete already scheduled. Another task is running, skipping."),
    (500, "WARNING:VerifyUnavailableVods: HTTP error scheduling delete: 500 Server Error: Internal Server Error "
          "for url: http://127.0.0.1:8000/vods"),
])
def test_the_client_stand_in_error_status_is_recognised(http_service, status, line):
    api = http_service(8000)
    api.route("GET", "/vods/local", json_body=[{"name": "t1", "available": False}, {"name": "t2"}])
    api.route("DELETE", "/vods", status=status, body='{"detail": "no"}')
    result = run_python(textwrap.dedent("""
        import nolu.vod.withdrawn_sweep as sweep
        sweep.VerifyUnavailableVods().verify_and_schedule()
    """))
    assert result.returncode == 0, result.stderr
    tag = "[REMOVE-UNAVAILABLE] "
    assert result.stderr.splitlines() == [
        tag + "INFO:VerifyUnavailableVods: Starting verification task.",
        tag + "INFO:VerifyUnavailableVods: Found 1 unavailable vod(s). Scheduling delete.",
        tag + line,
    ]
    assert json.loads(api.requests[-1].body) == {"names": ["t1"]}


def test_a_sweep_caught_in_a_request_at_exit_does_not_abort_the_process(http_service):
    api = http_service(8000)
    api.route("GET", "/vods/local", json_body=[], delay=1.0)
    # The object's finaliser holds the host's shutdown open while the sweep's
    # request returns and its thread is ended.
    result = run_python(textwrap.dedent("""
        import time
        import nolu.vod.withdrawn_sweep as sweep

        class HoldsShutdown:
            def __init__(self):
                self.sleep = time.sleep
            def __del__(self):
                self.sleep(2)

        holder = HoldsShutdown()
        sweep.VerifyUnavailableVods().start_thread()
        time.sleep(0.3)
        print("main thread done", flush=True)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "main thread done\n"
    assert "terminate" not in result.stderr
    assert [r.path for r in api.requests] == ["/vods/local"]
