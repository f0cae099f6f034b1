"""The bulk scheduling worker against a fake local VOD API: how the setting's
reply steers a pass, the cleanup's and the schedule-all's outcomes, the
addresses each request goes to, and the named logger's output."""
import json
import logging
import socket
import threading
import time

import pytest

from testing.fixtures import Answer, LoopEnded

SETTING = "/settings?key=automatic_vods_download"
CLEANUP = "/schedules/cleanup?status=FAILED"
SCHEDULE_ALL = "/schedule-all?location=cloud"

DISABLED = ("WARNING", "Automatic schedule all disabled. Skipping for 1 hour.")
FINISHED = [("INFO", "Automatic schedule all has been finished sucessfully."),
            ("INFO", "Next check will be run in 7 days.")]
CLEANUP_START = ("INFO", "[Cleanup] Starting cleanup for schedules with status 'FAILED'...")
SENDING = ("INFO", "Sending schedule all as cloud request")
WEEK, HOUR = 604800, 3600


def run_passes(scheduler, sleeps, passes=1):
    sleeps.end_after(passes)
    with pytest.raises(LoopEnded):
        scheduler.execute()


def targets(service):
    return [(r.method, r.target) for r in service.requests]


def route_pass(api, setting=True, cleanup=None, schedule_all=None):
    api.route("GET", SETTING, json_body={"automatic_vods_download": setting})
    api.route("DELETE", CLEANUP, cleanup or Answer(json_body={"message": "2 schedules removed"}))
    api.route("POST", SCHEDULE_ALL, schedule_all or Answer(json_body={"message": "scheduled"}))


# ---- construction ---------------------------------------------------------------

def test_constructor_reads_the_address_after_init_and_sets_up_its_logger(scheduler_module, scheduler_logs,
                                                                         node_modules, monkeypatch):
    settings = node_modules.settings

    def init():
        settings.init_calls += 1
        settings.api_vod_ip = "10.1.2.3"
        settings.api_vod_port = 8123

    monkeypatch.setattr(settings, "init", init)
    logger = logging.getLogger("vod.scheduler")
    before = len(logger.handlers)
    scheduler = scheduler_module.BulkScheduler()
    assert settings.init_calls == 1
    assert scheduler.base_url == "http://10.1.2.3:8123"
    assert scheduler.logger is logger
    assert logger.level == logging.INFO and logger.propagate is False
    assert len(logger.handlers) == before + 1
    assert scheduler_module.settings is settings


@pytest.mark.parametrize("instances", [1, 2])
def test_each_instance_adds_one_stderr_line_per_record(scheduler_module, scheduler_logs, api, sleeps, capsys,
                                                       instances):
    api.route("GET", SETTING, json_body={"automatic_vods_download": False})
    schedulers = [scheduler_module.BulkScheduler() for _ in range(instances)]
    run_passes(schedulers[0], sleeps)
    line = "[AUTO-SCHEDULE] WARNING:vod.scheduler: Automatic schedule all disabled. Skipping for 1 hour."
    assert capsys.readouterr().err.splitlines() == [line] * instances


# ---- the setting and the pass ---------------------------------------------------

@pytest.mark.parametrize("member, runs", [
    pytest.param(True, True, id="true"),
    pytest.param(False, False, id="false"),
    pytest.param(None, True, id="null"),
    pytest.param(0, True, id="zero"),
    pytest.param("", True, id="empty-text"),
    pytest.param("false", True, id="text-false"),
    pytest.param([], True, id="empty-list"),
    pytest.param({}, True, id="empty-map"),
])
def test_only_an_exact_false_skips_the_pass(scheduler, scheduler_logs, api, sleeps, member, runs):
    route_pass(api, setting=member)
    value = scheduler._should_download()
    assert value == member and type(value) is type(member)
    api.requests.clear()

    run_passes(scheduler, sleeps)
    if runs:
        assert targets(api) == [("GET", SETTING), ("DELETE", CLEANUP), ("POST", SCHEDULE_ALL)]
        assert scheduler_logs.lines("vod.scheduler") == [
            CLEANUP_START, ("INFO", "[Cleanup] 2 schedules removed"), SENDING, ("INFO", "scheduled"), *FINISHED]
        assert sleeps.periods == [WEEK]
    else:
        assert targets(api) == [("GET", SETTING)]
        assert scheduler_logs.lines("vod.scheduler") == [DISABLED]
        assert sleeps.periods == [HOUR]


@pytest.mark.parametrize("answer, failure_start", [
    pytest.param(Answer(json_body={"other": True}), None, id="member-absent"),
    pytest.param(Answer(500, "boom"), "500 Server Error", id="status-500"),
    pytest.param(Answer(404, "{}"), "404 Client Error", id="status-404"),
    pytest.param(Answer(body="not json"), "Expecting value", id="undecodable"),
    pytest.param(Answer(json_body=[True]), "expected a JSON object", id="not-an-object"),
    pytest.param(Answer(json_body={"automatic_vods_download": True}, delay=3.6),
                 "GET http://127.0.0.1:8000/settings?key=automatic_vods_download: Operation too slow",
                 id="no-answer-in-3s"),
])
def test_an_unreadable_setting_is_false_and_skips_for_an_hour(scheduler, scheduler_logs, api, sleeps,
                                                              answer, failure_start):
    api.route("GET", SETTING, answer)
    run_passes(scheduler, sleeps)
    lines = scheduler_logs.lines("vod.scheduler")
    if failure_start is None:
        assert lines == [DISABLED]
    else:
        assert len(lines) == 2 and lines[1] == DISABLED
        level, message = lines[0]
        prefix = "Error on get automatic download setting: "
        assert level == "WARNING" and message.startswith(prefix + failure_start), message
    assert sleeps.periods == [HOUR]
    assert targets(api) == [("GET", SETTING)]


def test_no_service_at_all_skips_for_an_hour(scheduler, scheduler_logs, sleeps):
    run_passes(scheduler, sleeps)
    (level, message), disabled = scheduler_logs.lines("vod.scheduler")
    assert level == "WARNING" and message.startswith("Error on get automatic download setting: GET ")
    assert disabled == DISABLED and sleeps.periods == [HOUR]


# ---- cleanup --------------------------------------------------------------------

@pytest.mark.parametrize("answer, line, traceback", [
    pytest.param(Answer(404, '{"detail": "Not Found"}'),
                 ("INFO", "[Cleanup] Schedule Cleanup resource not found. Update 'vod' service and try again."),
                 False, id="404"),
    pytest.param(Answer(json_body={"count": 3}), ("INFO", "[Cleanup] No message returned"), False,
                 id="200-without-message"),
    pytest.param(Answer(json_body={"message": 3}), ("INFO", "[Cleanup] 3"), False, id="200-number-message"),
    pytest.param(Answer(204), ("ERROR", "[Cleanup] HTTP 204: "), False, id="204-empty"),
    pytest.param(Answer(202, "queued"), ("ERROR", "[Cleanup] HTTP 202: queued"), False, id="202"),
    pytest.param(Answer(500, "db down"), ("ERROR", "[Cleanup] HTTP error 500: db down"), False, id="500"),
    pytest.param(Answer(body="<html>"),
                 ("ERROR", "[Cleanup] Request error while cleaning schedules with status 'FAILED': "
                           "Expecting value: line 1 column 1 (char 0)"),
                 True, id="200-undecodable"),
])
def test_cleanup_outcomes_are_logged_and_the_pass_goes_on(scheduler, scheduler_logs, api, sleeps,
                                                          answer, line, traceback):
    route_pass(api, cleanup=answer)
    run_passes(scheduler, sleeps)
    assert scheduler_logs.lines("vod.scheduler") == [CLEANUP_START, line, SENDING, ("INFO", "scheduled"), *FINISHED]
    cleanup_record = scheduler_logs.records[1]
    assert (cleanup_record.exc_info is not None) == traceback
    assert targets(api) == [("GET", SETTING), ("DELETE", CLEANUP), ("POST", SCHEDULE_ALL)]
    assert sleeps.periods == [WEEK]


def test_cleanup_answer_that_is_not_an_object_ends_the_thread(scheduler, scheduler_logs, api, sleeps):
    route_pass(api, cleanup=Answer(json_body=["a"]))
    with pytest.raises(TypeError, match="expected a JSON object"):
        scheduler.execute()
    assert targets(api) == [("GET", SETTING), ("DELETE", CLEANUP)]
    assert scheduler_logs.lines("vod.scheduler") == [CLEANUP_START]
    assert sleeps.periods == []


@pytest.fixture
def unanswered_port():
    """A port whose listen queue is full: connecting to it never completes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    yield port
    for sock in fillers + [listener]:
        sock.close()


def test_cleanup_follows_a_settings_change_the_other_requests_keep_their_address(
        scheduler, scheduler_logs, api, http_service, sleeps, node_modules):
    route_pass(api)
    moved = http_service(8001, host="127.0.0.2")
    moved.route("DELETE", CLEANUP, json_body={"message": "moved"})
    node_modules.settings.api_vod_ip = "127.0.0.2"
    node_modules.settings.api_vod_port = 8001
    run_passes(scheduler, sleeps)
    assert targets(api) == [("GET", SETTING), ("POST", SCHEDULE_ALL)]
    assert targets(moved) == [("DELETE", CLEANUP)]
    assert ("INFO", "[Cleanup] moved") in scheduler_logs.lines("vod.scheduler")
    assert scheduler.base_url == "http://127.0.0.1:8000"


@pytest.mark.parametrize("target, expected, traceback", [
    pytest.param("refused", "[Cleanup] Request error while cleaning schedules with status 'FAILED': DELETE ", True,
                 id="connection-refused"),
    pytest.param("unanswered",
                 "[Cleanup] TIMEOUT while cleaning schedules with status 'FAILED' (waited up to 5 minutes)", False,
                 id="no-connection-in-10s"),
])
def test_cleanup_request_failures(scheduler, scheduler_logs, api, sleeps, node_modules, unanswered_port,
                                  target, expected, traceback):
    route_pass(api)
    node_modules.settings.api_vod_port = unanswered_port if target == "unanswered" else 8009
    started = time.monotonic()
    run_passes(scheduler, sleeps)
    if target == "unanswered":
        assert 9.5 < time.monotonic() - started < 15  # the connection is given 10 s
    lines = scheduler_logs.lines("vod.scheduler")
    assert lines[0] == CLEANUP_START
    level, message = lines[1]
    assert level == "ERROR" and message.startswith(expected), message
    assert (scheduler_logs.records[1].exc_info is not None) == traceback
    assert lines[2:] == [SENDING, ("INFO", "scheduled"), *FINISHED]
    assert sleeps.periods == [WEEK]


# ---- schedule-all ---------------------------------------------------------------

@pytest.mark.parametrize("answer, result, line", [
    pytest.param(Answer(json_body={"message": "42 vods scheduled"}), True, ("INFO", "42 vods scheduled"),
                 id="200"),
    pytest.param(Answer(json_body={"count": 1}), True, ("INFO", "None"), id="200-without-message"),
    pytest.param(Answer(201, "created"), None, ("INFO", "Schedule all request sent."), id="201"),
    pytest.param(Answer(409, json_body={"message": "already running"}), None,
                 ("WARNING", "schedule_all HTTP already running"), id="409-message"),
    pytest.param(Answer(404, json_body={"detail": "Not Found"}), None,
                 ("WARNING", "schedule_all HTTP {'detail': 'Not Found'}"), id="404-without-message"),
    pytest.param(Answer(409, "busy, try later"), None, ("WARNING", "schedule_all HTTP 409: busy, try later"),
                 id="409-not-json"),
    pytest.param(Answer(404, "[1, 2]"), None, ("WARNING", "schedule_all HTTP 404: [1, 2]"),
                 id="404-not-an-object"),
    pytest.param(Answer(body="oops"), None,
                 ("WARNING", "Error on schedule vods: Expecting value: line 1 column 1 (char 0)"),
                 id="200-undecodable"),
    pytest.param(Answer(json_body="done"), None,
                 ("WARNING", "Error on schedule vods: expected a JSON object, got str"), id="200-not-an-object"),
])
def test_schedule_all_outcomes(scheduler, scheduler_logs, api, answer, result, line):
    api.route("POST", SCHEDULE_ALL, answer)
    assert scheduler._schedule_all() is result
    assert scheduler_logs.lines("vod.scheduler") == [SENDING, line]
    (request,) = api.requests
    assert (request.method, request.target, request.body) == ("POST", SCHEDULE_ALL, b"")


def test_the_requests_of_a_pass_carry_no_content_type(scheduler, api, sleeps):
    route_pass(api)
    run_passes(scheduler, sleeps)
    sent = [(r.method, r.body, [name for name in r.headers if name.lower() == "content-type"])
            for r in api.requests]
    assert sent == [("GET", b"", []), ("DELETE", b"", []), ("POST", b"", [])]


def test_schedule_all_error_status_ends_the_thread_before_the_closing_lines(scheduler, scheduler_logs, api,
                                                                           sleeps, monkeypatch):
    route_pass(api, schedule_all=Answer(500, "internal"))
    ended = []
    monkeypatch.setattr(threading, "excepthook", ended.append)
    scheduler.start()
    for _ in range(1000):  # time.sleep is the recorder here
        if ended:
            break
        threading.Event().wait(0.01)
    (args,) = ended
    assert type(args.exc_value).__name__ == "HTTPError"
    assert args.exc_value.response.status_code == 500
    assert args.thread.daemon is False
    assert scheduler_logs.lines("vod.scheduler") == [CLEANUP_START, ("INFO", "[Cleanup] 2 schedules removed"),
                                                      SENDING]
    assert sleeps.periods == []


@pytest.fixture
def dropping_api():
    """Port 8000 answers the setting and the cleanup, and drops the
    schedule-all request without an answer."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8000))
    listener.listen(8)
    seen = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                request_line = data.split(b"\r\n", 1)[0].decode()
                seen.append(request_line)
                if request_line.startswith("POST"):
                    continue
                body = b'{"automatic_vods_download": true, "message": "ok"}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                             % (len(body), body))

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield seen
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()


def test_schedule_all_without_answer_is_a_warning_then_the_week(scheduler, scheduler_logs, dropping_api,
                                                               sleeps):
    run_passes(scheduler, sleeps)
    lines = scheduler_logs.lines("vod.scheduler")
    assert lines[:3] == [CLEANUP_START, ("INFO", "[Cleanup] ok"), SENDING]
    level, message = lines[3]
    assert level == "WARNING"
    assert message.startswith("Error on schedule vods: POST http://127.0.0.1:8000/schedule-all?location=cloud: ")
    assert lines[4:] == FINISHED
    assert sleeps.periods == [WEEK]
    assert [line.split(" ")[0] for line in dropping_api] == ["GET", "DELETE", "POST"]


# ---- what the guarded steps catch ---------------------------------------------------

def raising(kind):
    def raiser(*args, **kwargs):
        raise kind("injected")
    return raiser


# A decoding that raises, in each step that catches any ordinary failure.
GUARDED = [
    pytest.param("GET", SETTING, Answer(json_body={"automatic_vods_download": True}), "_should_download", False,
                 [("WARNING", "Error on get automatic download setting: injected")], id="setting"),
    pytest.param("POST", SCHEDULE_ALL, Answer(json_body={"message": "m"}), "_schedule_all", None,
                 [SENDING, ("WARNING", "Error on schedule vods: injected")], id="schedule-all"),
    pytest.param("POST", SCHEDULE_ALL, Answer(409, '{"message": "m"}'), "_schedule_all", None,
                 [SENDING, ("WARNING", 'schedule_all HTTP 409: {"message": "m"}')], id="schedule-all-refused"),
]


@pytest.mark.parametrize("method, path, answer, operation, result, lines", GUARDED)
def test_an_ordinary_failure_gives_the_steps_answer(scheduler, scheduler_logs, api, monkeypatch, method, path,
                                                    answer, operation, result, lines):
    api.route(method, path, answer)
    monkeypatch.setattr(json, "loads", raising(RuntimeError))
    assert getattr(scheduler, operation)() is result
    assert scheduler_logs.lines("vod.scheduler") == lines


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("method, path, answer, operation, result, lines", GUARDED)
def test_an_interrupt_or_exit_goes_through(scheduler, scheduler_logs, api, monkeypatch, method, path, answer,
                                           operation, result, lines, kind):
    api.route(method, path, answer)
    monkeypatch.setattr(json, "loads", raising(kind))
    with pytest.raises(kind, match="injected"):
        getattr(scheduler, operation)()
    assert scheduler_logs.lines("vod.scheduler") == lines[:-1]


@pytest.mark.parametrize("kind", [RuntimeError, KeyboardInterrupt])
def test_the_cleanup_catches_only_request_failures(scheduler, scheduler_logs, api, monkeypatch, kind):
    api.route("DELETE", CLEANUP, json_body={"message": "m"})
    monkeypatch.setattr(json, "loads", raising(kind))
    with pytest.raises(kind, match="injected"):
        scheduler._cleanup_schedules("FAILED")
    assert scheduler_logs.lines("vod.scheduler") == [CLEANUP_START]
