"""Fixtures for the behaviour tests, which run inside testing/sandbox.

- `http_service(port, host=...)`: a fake HTTP service that records each
  request and answers from a table (testing/fake_node.py).
- `logs`: the records of the root logger and of named loggers.
- `sleeps`: a replaced `time.sleep` that records each period and ends a
  worker's loop after a number of passes.
- `fake_commands`: answers and recorded calls of the fake programs on PATH.
- `node_modules`: fake `nolu.vod.settings`, `nolu.vod.client` and
  `nolu.vod.vod` put into sys.modules.
- `node_paths`: empties the node's fixed paths (sandbox tmpfs) around a test.
"""
import json
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest

# Tests import these from here.
from testing.fake_node import CENTRAL_VOD_API_HOST, NODE_PATHS, Answer, FakeService, Recorded  # noqa: F401
BUILD_DIR = pathlib.Path(os.environ.get("NOLU_VOD_BUILD_DIR", pathlib.Path(__file__).resolve().parent.parent / "build"))
LAUNCHER = BUILD_DIR / "bin" / "nolu-vod-conductor"


def pytest_configure(config):
    if os.environ.get("NOLU_VOD_IN_SANDBOX") != "1":
        pytest.exit("run the Python tests through testing/sandbox (they change the node's fixed paths)", 2)


# ---- node paths --------------------------------------------------------------

def _empty(path):
    for entry in pathlib.Path(path).iterdir():
        if entry.is_dir() and not entry.is_symlink():
            if os.path.ismount(entry):
                subprocess.run(["/usr/bin/umount", "-l", str(entry)], check=False)
            shutil.rmtree(entry, ignore_errors=True)
        else:
            entry.unlink()


@pytest.fixture(autouse=True)
def node_paths():
    """Every test starts and ends with the node's fixed paths empty."""
    for path in NODE_PATHS:
        _empty(path)
    yield NODE_PATHS
    for path in NODE_PATHS:
        _empty(path)


# ---- fake HTTP services ------------------------------------------------------

@pytest.fixture
def http_service():
    services = []

    def start(port, host="127.0.0.1"):
        service = FakeService(host, port)
        services.append(service)
        return service

    yield start
    for service in services:
        service.close()


# ---- logs --------------------------------------------------------------------

class LogRecords(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self._lock_records = threading.Lock()

    def emit(self, record):
        with self._lock_records:
            self.records.append(record)

    def lines(self, name=None):
        """(level name, message) of every record, optionally of one logger."""
        return [(r.levelname, r.getMessage()) for r in self.records if name is None or r.name == name]

    def messages(self, name=None):
        return [message for _, message in self.lines(name)]


@pytest.fixture
def logs():
    """Captures the root logger and, through `logs.watch(name)`, named loggers
    that do not propagate."""
    capture = LogRecords()
    root = logging.getLogger()
    root.addHandler(capture)
    old_level = root.level
    root.setLevel(logging.DEBUG)
    watched = []

    def watch(name):
        logger = logging.getLogger(name)
        logger.addHandler(capture)
        watched.append(logger)

    capture.watch = watch
    yield capture
    root.removeHandler(capture)
    root.setLevel(old_level)
    for logger in watched:
        logger.removeHandler(capture)


# ---- sleeping ----------------------------------------------------------------

class Ticker:
    """A host thread that wakes every 10 ms while the block runs and notes each
    wake-up: the longest gap between two shows how long other host threads
    were kept from the GIL. It waits on an event, so a test's fake sleep does
    not touch it."""

    def __init__(self, period=0.01):
        self.period = period
        self.wakes = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._tick, daemon=True)

    def _tick(self):
        while not self._stop.is_set():
            self.wakes.append(time.monotonic())
            self._stop.wait(self.period)

    def __enter__(self):
        self._thread.start()
        while not self.wakes:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def longest_gap(self, start=None, end=None):
        wakes = [w for w in self.wakes if (start is None or w >= start) and (end is None or w <= end)]
        return max(b - a for a, b in zip(wakes, wakes[1:]))


class LoopEnded(BaseException):
    """Raised by the replaced time.sleep to end a worker's loop."""


class Sleeps:
    def __init__(self):
        self.periods = []
        self.limit = None
        self.done = threading.Event()
        self.lock = threading.Lock()

    def __call__(self, seconds):
        with self.lock:
            self.periods.append(seconds)
            ended = self.limit is not None and len(self.periods) >= self.limit
        if ended:
            self.done.set()
            raise LoopEnded(f"loop ended after {len(self.periods)} sleeps")

    def end_after(self, passes):
        """The sleep after pass number `passes` ends the loop."""
        self.limit = passes

    def wait(self, timeout=30.0):
        assert self.done.wait(timeout), f"loop did not reach {self.limit} sleeps (saw {self.periods})"


@pytest.fixture
def sleeps(monkeypatch):
    recorder = Sleeps()
    monkeypatch.setattr(time, "sleep", recorder)
    # The thread a LoopEnded ends is not reported as a failure (pytest.ini).
    yield recorder


# ---- fake programs -----------------------------------------------------------

class FakeCommands:
    def __init__(self, state):
        self.state = pathlib.Path(state)

    def answer(self, name, *answers):
        """Answers of the fake `name`, used in turn, the last repeating:
        dicts with stdout, stderr, status, delay."""
        (self.state / f"{name}.json").write_text(json.dumps(list(answers)))

    def calls(self, name):
        path = self.state / f"{name}.calls"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def descriptors(self, name):
        """For each call of `name`: the descriptors it was started with, {number: target}."""
        path = self.state / f"{name}.fds"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture
def fake_commands(tmp_path, monkeypatch):
    state = tmp_path / "fake-commands"
    state.mkdir()
    monkeypatch.setenv("NOLU_VOD_FAKE_STATE", str(state))
    return FakeCommands(state)


# ---- fake node modules -------------------------------------------------------

class FakeSettings(types.ModuleType):
    def __init__(self):
        super().__init__("nolu.vod.settings")
        self.init_calls = 0
        self.reset()

    def reset(self):
        self.init_calls = 0
        self.api_vod_ip = "127.0.0.1"
        self.api_vod_port = 8000
        self.api_peer_vod_ip = "127.0.0.1"
        self.path_download = "/var/www/vod/downloads/"

    def init(self):
        self.init_calls += 1


class FakeEnv:
    priority_sync = True

    def __init__(self):
        pass


class FakeClient:
    """Records calls; answers come from `answers[name]` (a value, or an
    exception instance to raise)."""

    answers = {}
    instances = []

    def __init__(self, env):
        self.env = env
        self.calls = []
        FakeClient.instances.append(self)

    def _call(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        answer = FakeClient.answers.get(name)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(*args, **kwargs)
        return answer

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self._call(name, *args, **kwargs)


class FakeVod:
    started = 0

    def iniciaThread(self):
        FakeVod.started += 1


def _install_fake_node_modules():
    settings = FakeSettings()
    client = types.ModuleType("nolu.vod.client")
    client.Env = FakeEnv
    client.VodClientAPI = FakeClient
    vod = types.ModuleType("nolu.vod.vod")
    vod.Vod = FakeVod
    import nolu.vod  # the package itself
    for module in (settings, client, vod):
        sys.modules[module.__name__] = module
        setattr(nolu.vod, module.__name__.rsplit(".", 1)[1], module)
    return settings, client, vod


FAKE_SETTINGS, FAKE_CLIENT_MODULE, FAKE_VOD_MODULE = _install_fake_node_modules()


@pytest.fixture
def node_modules():
    """The fake node modules, reset for the test. Worker modules imported in
    this process bind these fakes (the real stand-ins are tested in their own
    processes)."""
    FAKE_SETTINGS.reset()
    FakeClient.answers = {}
    FakeClient.instances = []
    FakeEnv.priority_sync = True
    FakeVod.started = 0
    return types.SimpleNamespace(settings=FAKE_SETTINGS, client=FAKE_CLIENT_MODULE, vod=FAKE_VOD_MODULE,
                                 Client=FakeClient, Env=FakeEnv, Vod=FakeVod)


# ---- child interpreters ------------------------------------------------------

def run_python(code, timeout=60, env=None):
    """Runs `code` in a fresh host interpreter with the built package on its
    path; returns the completed process (text output)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=full_env)


# ---- the service launcher ----------------------------------------------------

class Launched:
    def __init__(self, lines, still_running):
        self.lines = lines
        self.still_running = still_running


def run_launcher_until(condition, timeout=60, launcher=LAUNCHER, env=None):
    """Starts the service launcher (the build tree's, unless another is given)
    and reads its error output until `condition(lines)` holds (its workers loop
    for ever), then ends it. Returns the lines read and whether the service was
    still running."""
    process = subprocess.Popen([str(launcher)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=env)
    lines = []
    met = threading.Event()

    def read():
        for line in process.stderr:
            lines.append(line.rstrip("\n"))
            if condition(list(lines)):
                met.set()
        met.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    met.wait(timeout)
    still_running = process.poll() is None
    process.kill()
    process.wait()
    reader.join(5)
    return Launched(list(lines), still_running)
