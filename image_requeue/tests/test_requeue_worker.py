"""The daily requeue worker and the imageless-titles query, against the fake
VOD API on port 6000 and the fake central VOD API on port 5124."""
import pathlib
import textwrap
import threading
import types

import pytest

from testing.fixtures import LoopEnded, run_python

import nolu.vod.imageless_titles as imageless_titles
import nolu.vod.requeue_worker as requeue_worker
import nolu.vod.title_requeue as title_requeue

CATALOGUE = [
    {"name": "A", "status": "Ready", "id_multimedia": 5, "titleMetadata": {"title": "A"}},
    {"name": "B", "status": "Ready", "id_multimedia": 7, "titleMetadata": {"title": "B"}},
    {"name": "X", "status": "In Schedule", "id_multimedia": 7, "titleMetadata": {"title": "X"}},
]
MINIMAL = [{"name": "X", "id_multimedia": 7}, {"name": "B", "id_multimedia": 7}]


@pytest.fixture
def node_files():
    pathlib.Path("/usr/local/etc/vod/engine.yml").write_text("origin: origin.node\n")
    pathlib.Path("/etc/nolu/node.uuid").write_text("node-1\n")


@pytest.fixture
def services(http_service, node_files):
    vod_api = http_service(6000)
    central = http_service(5124)
    vod_api.route("GET", "/vods/verify/missing_images", json_body={"missing": ["X", "A"]})
    vod_api.route("GET", "/files", json_body=CATALOGUE)
    vod_api.route("POST", "/schedules", status=201)
    central.route("GET", "/info/minimal", json_body=MINIMAL)
    return vod_api, central


def record_thread_failures(monkeypatch):
    """Failures that end a thread, other than the end of a test's loop. Set in
    the test itself: pytest puts its own hook back after each fixture phase."""
    failures = types.SimpleNamespace(kinds=[], ended=threading.Event())

    def record(args):
        if not issubclass(args.exc_type, LoopEnded):
            failures.kinds.append(args.exc_type)
            failures.ended.set()

    monkeypatch.setattr(threading, "excepthook", record)
    return failures


def test_module_bindings():
    assert imageless_titles.VodClientAPI is title_requeue.VodClientAPI
    assert (requeue_worker.Env, requeue_worker.VodClientAPI, requeue_worker.TitleRequeue) == (
        title_requeue.Env, title_requeue.VodClientAPI, title_requeue.TitleRequeue)
    assert requeue_worker.ImagelessTitles is imageless_titles.ImagelessTitles


def test_top_levels_read_no_file_configure_no_log_and_start_nothing():
    # A fresh interpreter, without the node's files: only constructing an Env reads them.
    result = run_python(textwrap.dedent("""
        import logging, threading
        import nolu.vod.requeue_worker as worker
        import nolu.vod.imageless_titles as imageless
        import nolu.vod.title_requeue as requeue
        root = logging.getLogger()
        print(root.handlers, root.level == logging.WARNING, threading.active_count())
        for module in (requeue, imageless, worker):
            print([name for name in vars(module) if not name.startswith("__")])
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[] True 1",
        "['Env', 'VodClientAPI', 'TitleRequeue']",
        "['VodClientAPI', 'ImagelessTitles']",
        "['ImagelessTitles', 'Env', 'VodClientAPI', 'TitleRequeue', 'RequeueWorker']",
    ]


def test_each_collaborator_has_its_own_environment_and_client(node_files):
    worker = requeue_worker.RequeueWorker()
    assert list(vars(worker)) == ["imageless_titles", "title_requeue"]
    assert type(worker.imageless_titles) is imageless_titles.ImagelessTitles
    assert type(worker.title_requeue) is title_requeue.TitleRequeue
    first, second = worker.imageless_titles.vod_client, worker.title_requeue.vod_client
    assert type(first) is type(second) is title_requeue.VodClientAPI
    assert first is not second and first.env is not second.env
    assert first.env == second.env == title_requeue.Env()


def test_construction_fails_without_the_engine_configuration():
    pathlib.Path("/etc/nolu/node.uuid").write_text("node-1\n")
    before = threading.active_count()
    with pytest.raises(FileNotFoundError):
        requeue_worker.RequeueWorker()
    assert threading.active_count() == before


def test_a_pass_runs_at_once_schedules_and_then_sleeps_a_day(services, sleeps, logs):
    vod_api, central = services
    sleeps.end_after(1)
    requeue_worker.RequeueWorker().start()
    sleeps.wait()
    assert sleeps.periods == [86400]
    assert [(r.method, r.target) for r in vod_api.requests] == [
        ("GET", "/vods/verify/missing_images"), ("GET", "/files"),
        ("POST", "/schedules?download_type=image-only")]
    assert [r.path for r in central.requests] == ["/info/minimal"]
    assert vod_api.requests[2].json() == {"schedules": [
        {"vod_id": "A", "title_metadata": {"title": "A"}, "status": "WAITING"},
        {"vod_id": "B", "title_metadata": {"title": "B"}, "status": "WAITING"},
    ]}
    messages = logs.messages()
    assert messages[0] == "dev-log: vods ['X', 'A']"
    assert messages[-1] == "RequeueWorker starting"


@pytest.mark.parametrize("answer", [
    dict(json_body={"missing": []}),
    dict(status=500),  # logged by the client, answered as no names
])
def test_a_pass_with_no_names_still_hands_them_on_and_sleeps(services, sleeps, logs, answer):
    vod_api, central = services
    vod_api.route("GET", "/vods/verify/missing_images", **answer)
    sleeps.end_after(2)
    requeue_worker.RequeueWorker().start()
    sleeps.wait()
    assert sleeps.periods == [86400, 86400]
    assert [r.path for r in vod_api.requests] == ["/vods/verify/missing_images"] * 2
    assert central.requests == []
    infos = [message for level, message in logs.lines() if level == "INFO"]
    assert infos == ["dev-log: vods []", "No vods to reschedule", "RequeueWorker starting"] * 2


@pytest.mark.parametrize("failing", ["central catalogue", "schedule request", "missing images answer"])
def test_a_failure_escaping_the_pass_ends_the_thread(services, sleeps, logs, monkeypatch, failing):
    vod_api, central = services
    thread_failures = record_thread_failures(monkeypatch)
    if failing == "central catalogue":
        central.route("GET", "/info/minimal", status=503)
    elif failing == "schedule request":
        vod_api.route("POST", "/schedules", status=500)
    else:
        vod_api.route("GET", "/vods/verify/missing_images", json_body={"names": []})
    requeue_worker.RequeueWorker().start()
    assert thread_failures.ended.wait(30)
    assert len(thread_failures.kinds) == 1
    assert sleeps.periods == []
    assert "RequeueWorker starting" not in logs.messages()
    posts = [r for r in vod_api.requests if r.method == "POST"]
    assert len(posts) == (1 if failing == "schedule request" else 0)


def test_start_returns_at_once_and_each_call_starts_another_plain_thread(node_files, sleeps):
    worker = requeue_worker.RequeueWorker()
    release = threading.Event()
    passes = []

    class Blocking:
        def execute(self):
            passes.append(threading.current_thread())
            assert release.wait(30)
            return []

    class Recording:
        def execute(self, vods):
            return []

    worker.imageless_titles = Blocking()
    worker.title_requeue = Recording()
    sleeps.end_after(2)
    assert worker.start() is None
    assert worker.start() is None
    release.set()
    sleeps.wait()
    threads = set(passes)
    for thread in threads:
        thread.join(30)
    assert len(threads) == 2
    assert {thread.daemon for thread in threads} == {False}


def test_imageless_titles_answers_the_clients_missing_images(http_service, node_files):
    http_service(6000).route("GET", "/vods/verify/missing_images", json_body={"missing": ["A", "B"]})
    query = imageless_titles.ImagelessTitles(title_requeue.VodClientAPI(title_requeue.Env()))
    assert query.execute() == ["A", "B"]
    with pytest.raises(TypeError):
        imageless_titles.ImagelessTitles()
