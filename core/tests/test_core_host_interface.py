"""What every module gets from the core, seen from the host: blocking waits
leave the GIL free, failures are one shared family of host exceptions."""
import importlib
import textwrap

import pytest

from testing.fixtures import Answer, Ticker, run_python


def test_a_waiting_request_leaves_the_gil_free(http_service, tmp_path, monkeypatch):
    monkeypatch.setenv("NOLU_VOD_SETTINGS", str(tmp_path / "none.json"))
    service = http_service(8000)
    service.route("GET", "/vods", Answer(200, "[]", delay=1.0))
    code = textwrap.dedent("""
        import threading, time
        import nolu.vod.client as client
        stamps, stop = [], threading.Event()
        def tick():
            while not stop.is_set():
                stamps.append(time.monotonic()); stop.wait(0.01)
        t = threading.Thread(target=tick); t.start()
        client.VodClientAPI(client.Env()).all()
        stop.set(); t.join()
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        print(len(stamps), max(gaps))
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    count, longest = result.stdout.split()
    assert int(count) >= 50
    assert float(longest) < 0.2


def test_http_failures_are_one_class_family_across_modules(tmp_path):
    code = textwrap.dedent("""
        import sys
        import nolu.vod.client as client
        import nolu.vod.settings as settings
        try:
            client.VodClientAPI(client.Env()).all()
        except Exception as failure:
            family = sys.modules["_nolu_vod_http_errors"]
            assert type(failure) is family.ConnectionError
            print("caught", isinstance(failure, family.RequestException), failure.response)
    """)
    result = run_python(code, env={"NOLU_VOD_SETTINGS": str(tmp_path / "none.json")})
    assert result.stdout.strip() == "caught True None", result.stderr


def test_a_running_child_process_leaves_the_gil_free(node_modules, fake_commands):
    from nolu.vod.cloud import VODCloud

    fake_commands.answer("mount", {"stdout": "tmpfs on /tmp type tmpfs (rw)\n", "delay": 1.0})
    cloud = VODCloud()
    with Ticker() as ticker:
        assert cloud.get_mountpoint() is None
    assert len(ticker.wakes) >= 50
    assert ticker.longest_gap() < 0.2
    assert fake_commands.calls("mount") == [[]]


def test_a_child_holds_no_descriptor_of_a_request_in_flight_on_another_thread(node_modules, fake_commands,
                                                                              logs):
    import pathlib
    import socket
    import threading
    import nolu.vod.title_requeue as title_requeue
    from nolu.vod.cloud import VODCloud

    pathlib.Path("/usr/local/etc/vod/engine.yml").write_text("origin: origin.node\n")
    pathlib.Path("/etc/nolu/node.uuid").write_text("node-1\n")
    client = title_requeue.VodClientAPI(title_requeue.Env())
    # A VOD API that takes the connection and never answers.
    listener = socket.create_server(("127.0.0.1", 6000))
    held, answers = [], []
    requester = threading.Thread(target=lambda: answers.append(client.all()))
    requester.start()
    try:
        listener.settimeout(10)
        held.append(listener.accept()[0])
        assert VODCloud().get_mountpoint() is None
    finally:
        for connection in held:
            connection.close()
        listener.close()
        requester.join(30)
    assert answers == [[]]
    assert [sorted(fds) for fds in fake_commands.descriptors("mount")] == [["0", "1", "2"]]


def test_a_daemon_thread_whose_request_ends_during_shutdown_lets_the_process_end_cleanly(http_service, tmp_path):
    service = http_service(8000)
    service.route("DELETE", "/vods", Answer(200, "{}", delay=1.0))
    # A finaliser run late in the host's shutdown holds it open while the
    # answer arrives and the daemon thread wants the GIL back.
    code = textwrap.dedent("""
        import builtins, os, threading, time
        import nolu.vod.client as client

        class HoldsShutdown:
            def __init__(self):
                self.sleep, self.write = time.sleep, os.write
            def __del__(self):
                self.write(1, b"shutdown held\\n")
                self.sleep(2)

        builtins._holder = HoldsShutdown()
        api = client.VodClientAPI(client.Env())
        threading.Thread(target=lambda: api.delete(["x"]), daemon=True).start()
        time.sleep(0.5)
        print("main thread done", flush=True)
    """)
    result = run_python(code, env={"NOLU_VOD_SETTINGS": str(tmp_path / "none.json")})
    assert result.stdout == "main thread done\nshutdown held\n"
    assert result.returncode == 0, result.stderr
    assert [r.method for r in service.requests] == ["DELETE"]


RECORD_CLASSES = [
    ("nolu.vod.ranked_titles_query", "PriorityVod"),
    ("nolu.vod.ranked_titles_query", "RankedTitlesQuery"),
    ("nolu.vod.node_titles_query", "LocalVod"),
    ("nolu.vod.space_planner", "SpacePlanner"),
    ("nolu.vod.space_planner", "VodPriorityResult"),
    ("nolu.vod.disk_gauge", "DiskGauge"),
]


@pytest.mark.parametrize("module, name", RECORD_CLASSES)
def test_records_take_the_base_setters_as_any_host_class_does(node_modules, module, name):
    record_class = getattr(importlib.import_module(module), name)
    fields = record_class.__match_args__
    values = [f"value-{field}" for field in fields]
    record = record_class(*values)
    object.__setattr__(record, "extra", 1)
    assert record.extra == 1
    object.__delattr__(record, "extra")
    assert not hasattr(record, "extra")

    seen = []

    class Noting(record_class):
        def __setattr__(self, field, value):
            seen.append(field)
            super().__setattr__(field, value)

        def __delattr__(self, field):
            seen.append("-" + field)
            super().__delattr__(field)

    made = Noting(*values)
    made.extra = 2
    del made.extra
    assert seen == [*fields, "extra", "-extra"]
    assert [getattr(made, field) for field in fields] == values
