"""Any text the host can hold in a reply, and a reason phrase that is not
ASCII: the pass treats them like any other reply."""
import pytest

from testing.fixtures import Answer, LoopEnded

SETTING = "/settings?key=automatic_vods_download"
CLEANUP = "/schedules/cleanup?status=FAILED"
SCHEDULE_ALL = "/schedule-all?location=cloud"
URL = "http://127.0.0.1:8000"


def test_reply_messages_with_lone_surrogates_are_logged_as_they_are(scheduler, scheduler_logs, api, sleeps):
    api.route("GET", SETTING, json_body={"automatic_vods_download": True})
    api.route("DELETE", CLEANUP, json_body={"message": "removed T\udcff"})
    api.route("POST", SCHEDULE_ALL, json_body={"message": "\ud800 scheduled"})
    sleeps.end_after(1)
    with pytest.raises(LoopEnded):
        scheduler.execute()
    assert scheduler_logs.lines("vod.scheduler") == [
        ("INFO", "[Cleanup] Starting cleanup for schedules with status 'FAILED'..."),
        ("INFO", "[Cleanup] removed T\udcff"),
        ("INFO", "Sending schedule all as cloud request"),
        ("INFO", "\ud800 scheduled"),
        ("INFO", "Automatic schedule all has been finished sucessfully."),
        ("INFO", "Next check will be run in 7 days."),
    ]
    assert sleeps.periods == [604800]


@pytest.mark.parametrize("reason", [
    pytest.param(b"Servi\xe7o indispon\xedvel", id="iso-8859-1"),
    pytest.param("Serviço indisponível".encode(), id="utf-8"),
])
def test_an_error_status_with_a_non_ascii_reason_phrase_takes_its_usual_path(scheduler, scheduler_logs, api,
                                                                             reason):
    text = "Serviço indisponível"
    api.route("GET", SETTING, Answer(503, reason=reason))
    api.route("DELETE", CLEANUP, Answer(503, "down", reason=reason))
    api.route("POST", SCHEDULE_ALL, Answer(500, "boom", reason=reason))

    assert scheduler._should_download() is False
    assert scheduler._cleanup_schedules("FAILED") is None
    with pytest.raises(OSError) as raised:
        scheduler._schedule_all()
    failure = raised.value
    assert type(failure).__name__ == "HTTPError"
    assert str(failure) == f"500 Server Error: {text} for url: {URL}{SCHEDULE_ALL}"
    assert (failure.response.status_code, failure.response.reason, failure.response.text) == (500, text, "boom")
    assert scheduler_logs.lines("vod.scheduler") == [
        ("WARNING", f"Error on get automatic download setting: 503 Server Error: {text} for url: {URL}{SETTING}"),
        ("INFO", "[Cleanup] Starting cleanup for schedules with status 'FAILED'..."),
        ("ERROR", "[Cleanup] HTTP error 503: down"),
        ("INFO", "Sending schedule all as cloud request"),
    ]
