"""The verification worker's pass: each completed schedule is tested against
the download directory and the VOD database, and a broken one is put back to
"WAITING" with the alert message of the first reason that holds."""
import datetime
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

from testing.fixtures import Answer, LoopEnded

TAG = "[VOD-CONDUCTOR] - "
BEGIN = TAG + "Begin of verification task - %s"
END = TAG + "End of verification task - %s"
DB_UNREAD = TAG + ("The vod database could not be read: no title is rescheduled for missing database entries "
                   "in this pass")


@pytest.fixture
def downloads(node_modules):
    path = pathlib.Path(node_modules.settings.path_download)
    path.mkdir(parents=True)
    return path


def present(downloads, *names):
    for name in names:
        (downloads / name).mkdir(parents=True)
        (downloads / name / "video.mp4").write_bytes(b"")


def serve(api, schedules, vods=None, episodes=None):
    """Routes the pass's reads and a successful PATCH for every title name."""
    api.route("GET", "/schedules?status=COMPLETED", json_body=schedules)
    if vods is not None:
        api.route("GET", "/vods", json_body=vods)
    for series_id, names in (episodes or {}).items():
        api.route("GET", f"/vods/multimedia/{series_id}", json_body=[{"name": name} for name in names])
    for schedule in schedules if isinstance(schedules, list) else []:
        if isinstance(schedule, dict) and isinstance(schedule.get("vod_id"), str) and schedule["vod_id"]:
            api.route("PATCH", "/schedule/" + urllib.parse.quote(schedule["vod_id"], safe=""), status=200)


def run_one_pass(verifier, sleeps):
    sleeps.end_after(1)
    with pytest.raises(LoopEnded):
        verifier.verify_complete_list()
    assert sleeps.periods == [86400]


def patches(api):
    return [(urllib.parse.unquote(r.path[len("/schedule/"):]), r.json()) for r in api.requests if r.method == "PATCH"]


def waiting(name, alert):
    return (name, {"status": "WAITING", "alert_message": alert})


def pass_lines(logs):
    """The pass's own lines between its Begin and End records."""
    messages = [r.msg for r in logs.records]
    assert messages.count(BEGIN) == 1 and messages.count(END) == 1, messages
    records = logs.records[messages.index(BEGIN) + 1:messages.index(END)]
    return [r.getMessage() for r in records]


# ---- directory tests ---------------------------------------------------------------

def test_a_title_directory_must_exist_and_hold_an_entry(node_modules, downloads, verifier):
    present(downloads, "With file")
    (downloads / "With subdir" / "inner").mkdir(parents=True)
    (downloads / "Empty").mkdir()
    (downloads / "File").write_bytes(b"x")
    (downloads / "Link to full").symlink_to(downloads / "With file")
    cases = {"With file": True, "With subdir": True, "Link to full": True, "Empty": False, "File": False,
             "Missing": False, "With file\0x": False, "With file\ud800": False}
    assert {name: verifier.check_vod_folder(name) for name in cases} == cases
    assert verifier.check_series_on_disk(["Empty", "With file", "Missing", "Empty"]) == ["Empty", "Missing", "Empty"]
    with pytest.raises(TypeError):
        verifier.check_vod_folder(5)


def test_a_series_test_fails_on_a_name_that_cannot_form_a_path(node_modules, downloads, verifier):
    present(downloads, "With file")
    with pytest.raises(TypeError):
        verifier.check_series_on_disk(["With file", "Missing", 5])


ASKED = []


def kept_only(self, name):
    ASKED.append(name)
    return name == "Kept"


def by_instance(verifier):
    verifier.check_vod_folder = lambda name: kept_only(verifier, name)
    return verifier


def by_subclass(verifier):
    class Own(type(verifier)):
        check_vod_folder = kept_only
    return Own()


def by_class(verifier, monkeypatch):
    monkeypatch.setattr(type(verifier), "check_vod_folder", kept_only)
    return verifier


def same_method_in_subclass(verifier):
    class Same(type(verifier)):
        check_vod_folder = vars(type(verifier))["check_vod_folder"]
    return Same()


@pytest.mark.parametrize("make, overridden", [
    (by_instance, True), (by_subclass, True), (by_class, True), (same_method_in_subclass, False)])
def test_a_series_and_a_movie_ask_the_folder_test_the_worker_has(api, downloads, verifier, logs, sleeps,
                                                                 monkeypatch, make, overridden):
    present(downloads, "Gone")  # on disk, but the overriding test says otherwise
    ASKED.clear()
    worker = make(verifier, monkeypatch) if make is by_class else make(verifier)
    expected = ["Gone"] if overridden else ["Kept", "Kept"]
    assert worker.check_series_on_disk(["Kept", "Gone", "Kept"]) == expected
    assert ASKED == (["Kept", "Gone", "Kept"] if overridden else [])
    serve(api, [{"vod_id": "Gone"}], vods=[{"name": "Gone"}])
    run_one_pass(worker, sleeps)
    assert [name for name, _ in patches(api)] == (["Gone"] if overridden else [])


def test_the_download_directory_is_read_at_every_test(node_modules, downloads, verifier):
    present(downloads, "Title")
    assert verifier.check_vod_folder("Title") is True
    node_modules.settings.path_download = str(downloads / "Tit")
    assert verifier.check_vod_folder("le") is True
    node_modules.settings.path_download = "/var/www/elsewhere/"
    assert verifier.check_vod_folder("Title") is False



def deep_title(downloads, depth, leaf):
    """Makes <downloads>/ddd…/…/<leaf>/video.mp4 through directory
    descriptors (the whole path may exceed what the system takes) and
    returns its title name."""
    parts = ["d" * 250] * depth + [leaf]
    fd = os.open(downloads, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts:
            try:
                os.mkdir(part, dir_fd=fd)
            except FileExistsError:
                pass
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(os.open("video.mp4", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    finally:
        os.close(fd)
    return "/".join(parts)


def test_a_series_tests_each_name_as_the_single_test_does(node_modules, downloads, verifier):
    # A whole path of exactly the system's limit (one past what it takes, with
    # the terminating NUL), its parent well within it; and a sibling within it.
    limit, top = os.pathconf("/", "PC_PATH_MAX"), len(str(downloads)) + 1
    depth = (limit - top - 5) // 251
    too_long = deep_title(downloads, depth, "e" * (limit - top - depth * 251))
    within = deep_title(downloads, depth, "s")
    present(downloads, "Plain")
    names = [too_long, within, "Plain", "Missing", too_long]
    single = [name for name in names if not verifier.check_vod_folder(name)]
    assert single == [too_long, "Missing", too_long]
    assert verifier.check_series_on_disk(names) == single


def test_a_series_test_finds_its_directory_as_it_stands_at_each_name(node_modules, downloads, verifier):
    # Another host thread replaces the parent directory while the series is tested.
    present(downloads, "Season/Episode")
    names = ["Season/Episode"] * 200000
    started = threading.Event()

    def replace():
        started.wait(10)
        (downloads / "Season").rename(downloads / "Season.old")
        (downloads / "Season").mkdir()

    thread = threading.Thread(target=replace)
    thread.start()
    started.set()
    missing = verifier.check_series_on_disk(names)
    thread.join(10)
    assert not (downloads / "Season" / "Episode").exists()
    # Every test after the replacement finds the episode gone.
    assert 0 < len(missing) <= len(names)
    assert verifier.check_vod_folder("Season/Episode") is False


# ---- thread and pass -----------------------------------------------------------

def test_start_thread_runs_the_worker_on_a_plain_thread_and_returns_at_once(node_modules, verifier, monkeypatch):
    from nolu.vod.storage import VerifyTitle
    release, seen = threading.Event(), []

    def body(self):
        seen.append((self, threading.current_thread(), threading.current_thread().daemon))
        release.wait(10)

    monkeypatch.setattr(VerifyTitle, "verify_complete_list", body)
    assert verifier.start_thread() is None
    deadline = time.monotonic() + 10
    while not seen and time.monotonic() < deadline:
        time.sleep(0.01)
    release.set()
    [(worker, thread, daemon)] = seen
    assert worker is verifier and thread is not threading.main_thread() and daemon is False
    thread.join(10)


@pytest.fixture
def other_time_zone():
    old = os.environ.get("TZ")
    os.environ["TZ"] = "XYZ+3"  # three hours behind UTC, whatever the machine's zone
    time.tzset()
    yield
    if old is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = old
    time.tzset()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")  # the loop ends by an exception
def test_the_first_pass_starts_at_once_with_begin_and_end_in_local_time(api, verifier, logs, sleeps,
                                                                        other_time_zone):
    serve(api, [], vods=[])
    sleeps.end_after(1)
    verifier.start_thread()
    sleeps.wait()
    for thread in threading.enumerate():
        if "verify_complete_list" in thread.name:
            thread.join(10)
    assert sleeps.periods == [86400]
    assert [r.method + " " + r.target for r in api.requests] == [
        "GET /schedules?status=COMPLETED", "GET /vods", "GET /vods"]
    begin, end = logs.records
    now = datetime.datetime.now()  # local time of the zone set above
    for record, message in ((begin, BEGIN), (end, END)):
        assert (record.name, record.levelname, record.msg) == ("root", "WARNING", message)
        [stamp] = record.args
        assert abs(datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S") - now) < datetime.timedelta(seconds=5)


@pytest.mark.parametrize("reply", [Answer(200, "[]"), Answer(200, "null"), Answer(500, "down")])
def test_no_completed_schedules_logs_begin_and_end_and_sends_nothing(api, verifier, logs, sleeps, reply):
    api.route("GET", "/schedules?status=COMPLETED", reply)
    api.route("GET", "/vods", json_body=[{"name": "M"}])
    run_one_pass(verifier, sleeps)
    assert pass_lines(logs) == []
    assert [r.method for r in api.requests] == ["GET", "GET", "GET"]


# ---- the five reasons -------------------------------------------------------------

def test_movies_need_a_directory_with_an_entry_and_a_database_record(api, downloads, verifier, logs, sleeps):
    present(downloads, "Empty file", "Absent from db")
    (downloads / "Plain file").write_bytes(b"x")
    (downloads / "Empty dir").mkdir()
    (downloads / "Only a link").mkdir()
    (downloads / "Only a link" / "dangling").symlink_to("/nowhere")
    schedules = [{"vod_id": name} for name in
                 ("Empty file", "Missing", "Plain file", "Empty dir", "Absent from db", "Only a link")]
    schedules[0]["id_multimedia"] = None
    serve(api, schedules, vods=[{"name": n} for n in ("Empty file", "Missing", "Plain file", "Only a link")])
    run_one_pass(verifier, sleeps)

    missing = "Rescheduled due to missing local files or directory"
    assert pass_lines(logs) == [
        TAG + "Rescheduling Missing: missing local files or directory",
        TAG + "Rescheduling Plain file: missing local files or directory",
        TAG + "Rescheduling Empty dir: missing local files or directory",
        TAG + "Rescheduling  Absent from db: missing vod data on database",
    ]
    assert patches(api) == [waiting("Missing", missing), waiting("Plain file", missing),
                            waiting("Empty dir", missing),
                            waiting("Absent from db", "Rescheduled due to inconsistencies on database entries")]
    assert all((r.name, r.levelname) == ("root", "WARNING") for r in logs.records)


def test_series_are_judged_on_episodes_then_disk_then_database(api, downloads, verifier, logs, sleeps):
    present(downloads, "S0e1", "S2e1", "S3e1", "S4b", "S7e1")
    schedules = [
        {"vod_id": "S1", "id_multimedia": 1},    # no episodes, though known to the database
        {"vod_id": "S2", "id_multimedia": 2},    # an episode missing and unknown to the database
        {"vod_id": "S3", "id_multimedia": 3},    # sound on disk, unknown to the database
        {"vod_id": "S0", "id_multimedia": 0},    # id 0 is a series, sound
        {"vod_id": "S4", "id_multimedia": 4},    # duplicates counted
        {"vod_id": "S7", "id_multimedia": "7"},  # the database holds 7 as a number
    ]
    episodes = {1: [], 2: ["S2e1", "S2e2"], 3: ["S3e1"], 0: ["S0e1"], 4: ["S4a", "S4b", "S4a"], 7: ["S7e1"]}
    vods = [{"name": "x", "idMultimedia": i} for i in (0, 1, 4, 7)]
    serve(api, schedules, vods=vods, episodes=episodes)
    run_one_pass(verifier, sleeps)

    assert pass_lines(logs) == [
        TAG + "Rescheduling S1: id_multimedia=1 without any episodes on database",
        TAG + "Rescheduling serie S2 ",
        TAG + "Rescheduled S3: id_multimedia=3 not found on database",
        TAG + "Rescheduling serie S4 ",
        TAG + "Rescheduled S7: id_multimedia=7 not found on database",
    ]
    assert patches(api) == [
        waiting("S1", "Reagendado: id_multimedia=1 without any episodes on database"),
        waiting("S2", "Rescheduled due to 1 episode(s) missing on local disk"),
        waiting("S3", "Resc id_multimedia=3 not found on database"),
        waiting("S4", "Rescheduled due to 2 episode(s) missing on local disk"),
        waiting("S7", "Resc id_multimedia=7 not found on database"),
    ]
    assert [r.path for r in api.requests if r.path.startswith("/vods/multimedia/")] == [
        "/vods/multimedia/1", "/vods/multimedia/2", "/vods/multimedia/3", "/vods/multimedia/0",
        "/vods/multimedia/4", "/vods/multimedia/7"]


def test_each_series_is_read_once_per_pass_and_judged_as_a_whole(api, downloads, verifier, logs, sleeps):
    present(downloads, "E1")
    schedules = [{"vod_id": f"Ep{n}", "id_multimedia": 9} for n in (1, 2, 3)]
    serve(api, schedules, vods=[{"name": "E1", "idMultimedia": 9}], episodes={9: ["E1", "E2"]})
    run_one_pass(verifier, sleeps)
    assert [r.path for r in api.requests].count("/vods/multimedia/9") == 1
    assert patches(api) == [waiting(f"Ep{n}", "Rescheduled due to 1 episode(s) missing on local disk")
                            for n in (1, 2, 3)]


def test_a_failed_status_change_does_not_stop_the_pass(api, downloads, verifier, logs, sleeps):
    serve(api, [{"vod_id": "Gone"}, {"vod_id": "Also gone"}], vods=[])
    api.route("PATCH", "/schedule/Gone", status=500)
    run_one_pass(verifier, sleeps)
    assert [name for name, _ in patches(api)] == ["Gone", "Also gone"]
    assert any("500" in line for line in pass_lines(logs))


# ---- failures ---------------------------------------------------------------------

def test_a_broken_schedule_costs_one_warning_with_its_traceback(api, downloads, verifier, logs, sleeps):
    schedules = [["a list"], {"id_multimedia": None}, {"vod_id": 42}, {"vod_id": None, "id_multimedia": 5},
                 {"vod_id": "..", "id_multimedia": 5}, {"vod_id": "S", "id_multimedia": [1]}, {"vod_id": "Gone"}]
    serve(api, schedules, vods=[{"name": "Gone"}], episodes={5: []})
    run_one_pass(verifier, sleeps)

    prefix = TAG + "Erro processando schedule "
    failures = [r for r in logs.records if r.getMessage().startswith(prefix)]
    assert [r.getMessage().split(": ")[0][len(prefix):] for r in failures] == [
        "<schedule invalido>", "<sem vod_id>", "42", "None", "..", "S"]
    assert failures[1].getMessage() == TAG + "Erro processando schedule <sem vod_id>: 'vod_id'"
    assert all(r.exc_info and r.exc_info[2] is not None for r in failures)
    assert all(r.levelname == "WARNING" for r in failures)
    assert patches(api) == [waiting("Gone", "Rescheduled due to missing local files or directory")]


@pytest.mark.parametrize("reply, handled", [({"ab": 1, "c": 2}, 2), ("xy", 2)])
def test_a_reply_of_another_form_is_walked_as_decoded(api, verifier, logs, sleeps, reply, handled):
    serve(api, reply, vods=[])
    run_one_pass(verifier, sleeps)
    assert [line.split(":")[0] for line in pass_lines(logs)] == [
        TAG + "Erro processando schedule <schedule invalido>"] * handled
    assert patches(api) == []


@pytest.mark.parametrize("schedules, vods, error", [
    (5, [], TypeError),
    (True, [], TypeError),
    ([{"vod_id": "M"}], [{"name": "A"}, {"idMultimedia": 3}], KeyError),
    ([{"vod_id": "M"}], {"not": "a list"}, TypeError),
])
def test_a_failure_outside_the_schedule_step_ends_the_thread(api, verifier, logs, sleeps, schedules, vods, error):
    serve(api, schedules, vods=vods)
    sleeps.end_after(1)
    with pytest.raises(error):
        verifier.verify_complete_list()
    assert sleeps.periods == []
    messages = [r.msg for r in logs.records]
    assert END not in messages
    assert (BEGIN in messages) == (vods == [])  # a bad database reply ends it before the Begin line
    assert patches(api) == []


SOUND_BUT_UNREADABLE = textwrap.dedent("""
    import os, sys, types, logging
    settings = types.ModuleType("nolu.vod.settings")
    settings.init = lambda: None
    settings.api_vod_ip, settings.api_vod_port, settings.path_download = "127.0.0.1", 8000, sys.argv[1]
    import nolu.vod
    sys.modules["nolu.vod.settings"] = nolu.vod.settings = settings
    logging.basicConfig(format="%(levelname)s:%(message)s")
    from nolu.vod.storage import VerifyTitle
    verifier = VerifyTitle()
    try:
        verifier.check_vod_folder("Locked")
    except PermissionError as failure:
        print("check:", type(failure).__name__, failure.filename)
    try:
        verifier.check_series_on_disk(["Open", "Locked", "Open"])
    except PermissionError as failure:
        print("series:", type(failure).__name__, failure.filename)
    print("sound:", verifier.check_vod_folder("Open"))
    import time
    def stop(seconds):
        raise SystemExit(0)
    time.sleep = stop
    verifier.verify_complete_list()
""")


def test_a_directory_that_may_not_be_listed_is_not_rescheduled(api, downloads):
    present(downloads, "Locked", "Open")
    os.chmod(downloads / "Locked", 0o300)  # searchable by its owner, not readable
    serve(api, [{"vod_id": "Locked"}, {"vod_id": "Open"}], vods=[{"name": "Locked"}])
    result = subprocess_run(SOUND_BUT_UNREADABLE, str(downloads) + "/")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"check: PermissionError {downloads}/Locked",
                                          f"series: PermissionError {downloads}/Locked", "sound: True"]
    assert f"WARNING:{TAG}Erro processando schedule Locked: [Errno 13] Permission denied: " in result.stderr
    assert "Traceback" in result.stderr
    assert f"WARNING:{TAG}Rescheduling  Open: missing vod data on database" in result.stderr
    assert [name for name, _ in patches(api)] == ["Open"]


def subprocess_run(code, *args):
    """Runs `code` in a host process whose root may not bypass file permissions."""
    no_override = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]
    return subprocess.run([*no_override, sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=60)


# ---- failed reads are not taken for empty answers -------------------------------------

MIXED = [
    {"vod_id": "Sound movie"},
    {"vod_id": "Gone movie"},
    {"vod_id": "Sound serie", "id_multimedia": 1},
    {"vod_id": "Torn serie", "id_multimedia": 2},
    {"vod_id": "Empty serie", "id_multimedia": 3},
]
GOOD_DB = [{"name": "Sound movie"}, {"name": "Gone movie"}] + [{"name": "e", "idMultimedia": i} for i in (1, 2, 3)]
ON_DISK_ONLY = [
    waiting("Gone movie", "Rescheduled due to missing local files or directory"),
    waiting("Torn serie", "Rescheduled due to 1 episode(s) missing on local disk"),
    waiting("Empty serie", "Reagendado: id_multimedia=3 without any episodes on database"),
]


@pytest.mark.parametrize("vods_answers, expected, unread", [
    ([Answer(500, "down")], ON_DISK_ONLY, True),
    ([Answer(200, "<html>"), Answer(200, "[]")], ON_DISK_ONLY, True),
    ([Answer(200, "[]"), Answer(503, "busy")], ON_DISK_ONLY, True),
    ([Answer(200, "[]")], [
        waiting("Sound movie", "Rescheduled due to inconsistencies on database entries"),
        ON_DISK_ONLY[0],
        waiting("Sound serie", "Resc id_multimedia=1 not found on database"),
        ON_DISK_ONLY[1], ON_DISK_ONLY[2]], False),
])
def test_a_failed_database_read_reschedules_only_on_disk_evidence(api, downloads, verifier, logs, sleeps,
                                                                   vods_answers, expected, unread):
    present(downloads, "Sound movie", "S1e1", "S2e1")
    serve(api, MIXED, episodes={1: ["S1e1"], 2: ["S2e1", "S2e2"], 3: []})
    api.route("GET", "/vods", *vods_answers)
    run_one_pass(verifier, sleeps)
    assert patches(api) == expected
    lines = pass_lines(logs)
    assert (lines[:1] == [DB_UNREAD]) is unread
    assert lines.count(DB_UNREAD) == (1 if unread else 0)


def test_a_failed_episode_read_leaves_the_series_to_its_database_id(api, downloads, verifier, logs, sleeps):
    schedules = [{"vod_id": f"Known{n}", "id_multimedia": 7} for n in (1, 2, 3)] + [
        {"vod_id": "Unknown", "id_multimedia": 8}, {"vod_id": "Empty", "id_multimedia": 9}]
    serve(api, schedules, vods=[{"name": "x", "idMultimedia": 7}, {"name": "y", "idMultimedia": 9}],
          episodes={9: []})
    api.route("GET", "/vods/multimedia/7", Answer(500, "down"))
    api.route("GET", "/vods/multimedia/8", json_body=[{"name": "ok"}, 8])
    run_one_pass(verifier, sleeps)

    assert [r.path for r in api.requests if r.path.startswith("/vods/multimedia/")] == [
        "/vods/multimedia/7", "/vods/multimedia/8", "/vods/multimedia/9"]
    assert patches(api) == [waiting("Unknown", "Resc id_multimedia=8 not found on database"),
                            waiting("Empty", "Reagendado: id_multimedia=9 without any episodes on database")]
    read_warnings = [line for line in pass_lines(logs) if line.startswith("Error fetching episodes")]
    assert [line.split(":")[0] for line in read_warnings] == [
        "Error fetching episodes for id_multimedia=7", "Error fetching episodes for id_multimedia=8"]
