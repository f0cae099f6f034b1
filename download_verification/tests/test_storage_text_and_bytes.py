"""Any text the host can hold and any reason phrase a peer sends: names with
lone surrogates (the file-system encoding's escapes) and an error status whose
reason phrase is not ASCII."""
import os
import pathlib
import urllib.parse

import pytest

from testing.fixtures import Answer, LoopEnded

TAG = "[VOD-CONDUCTOR] - "
BEGIN = TAG + "Begin of verification task - %s"
END = TAG + "End of verification task - %s"
URL = "http://127.0.0.1:8000"


@pytest.fixture
def downloads(node_modules):
    path = pathlib.Path(node_modules.settings.path_download)
    path.mkdir(parents=True)
    return path


def host_failure_text(call):
    try:
        call()
    except Exception as failure:
        return str(failure)
    raise AssertionError("no failure")


def test_a_name_with_an_escaped_byte_names_that_byte_on_disk(downloads, verifier):
    # What the node's API sends for a directory whose name holds the byte 0xff.
    os.mkdir(os.fsencode(downloads) + b"/T\xff")
    (downloads / "T\udcff" / "video.mp4").write_bytes(b"")
    assert verifier.check_vod_folder("T\udcff") is True
    assert verifier.check_vod_folder("T\xff") is False


def test_a_pass_judges_names_with_lone_surrogates_like_any_other(api, downloads, verifier, logs, sleeps):
    os.mkdir(os.fsencode(downloads) + b"/T\xff")
    (downloads / "T\udcff" / "video.mp4").write_bytes(b"")
    names = ["T\udcff", "\ud800", "Missing"]
    api.route("GET", "/schedules?status=COMPLETED", json_body=[{"vod_id": name} for name in names])
    api.route("GET", "/vods", json_body=[{"name": name} for name in names])
    api.route("PATCH", "/schedule/Missing", status=200)

    sleeps.end_after(1)
    with pytest.raises(LoopEnded):
        verifier.verify_complete_list()

    messages = [r.msg for r in logs.records]
    assert messages.count(BEGIN) == 1 and messages.count(END) == 1, messages
    lines = [r.getMessage() for r in logs.records[messages.index(BEGIN) + 1:messages.index(END)]]
    # "\ud800" can name no file, and cannot be put into a URL: its status
    # change fails as the host's encoding fails, and is caught there.
    assert lines == [
        TAG + "Rescheduling \ud800: missing local files or directory",
        host_failure_text(lambda: "\ud800".encode("utf-8")),
        TAG + "Rescheduling Missing: missing local files or directory",
    ]
    assert [(urllib.parse.unquote(r.path), r.json()) for r in api.requests if r.method == "PATCH"] == [
        ("/schedule/Missing", {"status": "WAITING", "alert_message": "Rescheduled due to missing local files or directory"})]


def test_a_failing_schedule_is_reported_with_its_name_as_the_host_prints_it(api, verifier, logs, sleeps):
    api.route("GET", "/schedules?status=COMPLETED",
              json_body=[{"vod_id": "S\udcff", "id_multimedia": [7]}, {"vod_id": "Missing"}])
    api.route("GET", "/vods", json_body=[])
    api.route("PATCH", "/schedule/Missing", status=200)
    sleeps.end_after(1)
    with pytest.raises(LoopEnded):
        verifier.verify_complete_list()
    reported = [r.getMessage() for r in logs.records if r.getMessage().startswith(TAG + "Erro")]
    assert reported == [TAG + "Erro processando schedule S\udcff: unhashable type: 'list'"]
    assert [r.method for r in api.requests][-1] == "PATCH" and logs.records[-1].msg == END


REASONS = [
    pytest.param(b"Servi\xe7o indispon\xedvel", id="iso-8859-1"),
    pytest.param("Serviço indisponível".encode(), id="utf-8"),
]


@pytest.mark.parametrize("reason", REASONS)
def test_an_error_status_with_a_non_ascii_reason_phrase_is_an_ordinary_failure(api, verifier, logs, reason):
    operations = [
        # (call, its route, its neutral result, the warning's start)
        (lambda: verifier.get_vods_in_database(), "GET", "/vods", [], "Error on get info from vod database: "),
        (lambda: verifier.get_completed_schedules(), "GET", "/schedules?status=COMPLETED", [], ""),
        (lambda: verifier.get_series_episode_names(7), "GET", "/vods/multimedia/7", [],
         "Error fetching episodes for id_multimedia=7: "),
        (lambda: verifier.change_status("T", "WAITING", "x"), "PATCH", "/schedule/T", False, ""),
    ]
    for _, method, path, _, _ in operations:
        api.route(method, path, Answer(503, reason=reason))
    assert [call() for call, *_ in operations] == [neutral for _, _, _, neutral, _ in operations]
    assert logs.lines() == [
        ("WARNING", f"{start}503 Server Error: Serviço indisponível for url: {URL}{path}")
        for _, _, path, _, start in operations]
