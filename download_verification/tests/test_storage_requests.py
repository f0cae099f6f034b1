"""The verification worker's requests to the local VOD API: the reads answer
an empty list for a false-like reply or after a warning, the set operations
let every failure through, and the status change answers true or false."""
import time

import pytest

from testing.fixtures import Answer, Ticker

READS = {
    # operation name: (arguments, path requested, warning prefix on failure)
    "get_vods_in_database": ((), "/vods", "Error on get info from vod database: "),
    "get_completed_schedules": ((), "/schedules?status=COMPLETED", ""),
    "get_series_episode_names": ((5,), "/vods/multimedia/5", "Error fetching episodes for id_multimedia=5: "),
}


def warnings(logs):
    return [message for level, message in logs.lines() if level == "WARNING"]


def test_constructor_initialises_the_settings(node_modules):
    from nolu.vod.storage import VerifyTitle
    VerifyTitle()
    VerifyTitle()
    assert node_modules.settings.init_calls == 2


@pytest.mark.parametrize("reply", ["null", "false", "0", "0.0", '""', "[]", "{}"])
def test_a_false_like_reply_gives_an_empty_list_without_a_warning(api, verifier, logs, reply):
    for name, (args, path, _) in READS.items():
        api.route("GET", path, Answer(200, reply))
        assert getattr(verifier, name)(*args) == [], name
    assert [(r.method, r.target) for r in api.requests] == [("GET", path) for _, path, _ in READS.values()]
    assert logs.lines() == []


def test_a_true_like_reply_is_returned_as_decoded(api, verifier):
    api.route("GET", "/vods", json_body=[{"name": "a", "idMultimedia": None}])
    api.route("GET", "/schedules?status=COMPLETED", json_body={"not": "a list"})
    assert verifier.get_vods_in_database() == [{"name": "a", "idMultimedia": None}]
    assert verifier.get_completed_schedules() == {"not": "a list"}


@pytest.mark.parametrize("name", list(READS))
@pytest.mark.parametrize("failure", ["status 500", "not json", "no service"])
def test_a_failed_read_warns_and_gives_an_empty_list(api, node_modules, verifier, logs, name, failure):
    args, path, prefix = READS[name]
    if failure == "status 500":
        api.route("GET", path, Answer(500, "boom"))
    elif failure == "not json":
        api.route("GET", path, Answer(200, "<html>"))
    else:
        node_modules.settings.api_vod_port = 8009
    assert getattr(verifier, name)(*args) == []
    [warning] = warnings(logs)
    assert warning.startswith(prefix)
    detail = warning[len(prefix):]
    assert detail
    if failure == "status 500":
        assert "500" in detail
    elif failure == "no service":
        assert "8009" in detail


def test_episode_names_skip_false_like_names_and_keep_duplicates(api, verifier, logs):
    api.route("GET", "/vods/multimedia/7",
              json_body=[{"name": "A"}, {"name": ""}, {"name": None}, {"name": "B"}, {"name": "A"}, {"id": 1}])
    assert verifier.get_series_episode_names(7) == ["A", "B", "A"]
    assert logs.lines() == []


@pytest.mark.parametrize("reply", [[5], [{"name": "A"}, 5], [{"name": "A"}, "B"]])
def test_an_episode_element_that_is_not_a_map_fails_the_whole_read(api, verifier, logs, reply):
    api.route("GET", "/vods/multimedia/7", json_body=reply)
    assert verifier.get_series_episode_names(7) == []
    [warning] = warnings(logs)
    assert warning.startswith("Error fetching episodes for id_multimedia=7: ")
    assert len(warning) > len("Error fetching episodes for id_multimedia=7: ")


@pytest.mark.parametrize("series_id, path", [
    (0, "/vods/multimedia/0"),
    ("a/b?c", "/vods/multimedia/a%2Fb%3Fc"),
])
def test_the_series_id_is_one_path_segment(api, verifier, series_id, path):
    api.route("GET", path, json_body=[{"name": "E1"}])
    assert verifier.get_series_episode_names(series_id) == ["E1"]
    assert api.requests[0].target == path


@pytest.mark.parametrize("series_id", ["", ".", ".."])
def test_a_series_id_that_cannot_be_a_path_segment_is_refused(api, verifier, series_id):
    with pytest.raises(ValueError, match="cannot form one path segment"):
        verifier.get_series_episode_names(series_id)
    assert api.requests == []


def test_the_id_set_leaves_out_only_absent_and_null_ids(api, verifier):
    api.route("GET", "/vods", json_body=[
        {"name": "a", "idMultimedia": 0}, {"name": "b", "idMultimedia": 7}, {"name": "c", "idMultimedia": None},
        {"name": "d", "idMultimedia": 7}, {"name": "e"}, {"name": "f", "idMultimedia": "7"},
        {"name": "g", "idMultimedia": False}, {"name": "h", "idMultimedia": ""}])
    ids = verifier.get_series_ids_in_database()
    assert ids == {0, 7, "7", ""}  # False equals 0 in a set
    assert verifier.get_vods_names_in_database() == set("abcdefgh")
    assert [r.path for r in api.requests] == ["/vods", "/vods"]


def test_a_record_without_name_fails_the_name_set_only(api, verifier):
    api.route("GET", "/vods", json_body=[{"name": "a", "idMultimedia": 3}, {"idMultimedia": 4}])
    with pytest.raises(KeyError, match="name"):
        verifier.get_vods_names_in_database()
    assert verifier.get_series_ids_in_database() == {3, 4}


@pytest.mark.parametrize("reply", [[5], ["a"], {"x": 1}, 5, True, [{"name": ["a"], "idMultimedia": [1]}]])
def test_a_database_reply_that_is_not_a_list_of_maps_reaches_the_caller(api, verifier, reply):
    api.route("GET", "/vods", json_body=reply)
    for operation in (verifier.get_vods_names_in_database, verifier.get_series_ids_in_database):
        with pytest.raises(TypeError):
            operation()


def test_a_failed_database_read_gives_empty_sets_after_one_warning_each(api, verifier, logs):
    api.route("GET", "/vods", Answer(500, "down"))
    assert verifier.get_vods_names_in_database() == set()
    assert verifier.get_series_ids_in_database() == set()
    assert len(api.requests) == 2
    messages = warnings(logs)
    assert len(messages) == 2
    assert all(m.startswith("Error on get info from vod database: ") and "500" in m for m in messages)


def test_change_status_patches_the_schedule_with_an_ascii_json_body(api, verifier, logs):
    api.route("PATCH", "/schedule/Filme", status=200, body="not read")
    assert verifier.change_status("Filme", "WAITING", "Reagendado: épisode") is True
    [request] = api.requests
    assert (request.method, request.target) == ("PATCH", "/schedule/Filme")
    assert request.headers["Content-Type"] == "application/json"
    assert request.body == b'{"status": "WAITING", "alert_message": "Reagendado: \\u00e9pisode"}'
    assert logs.lines() == []


def test_change_status_without_alert_message_sends_an_empty_one(api, verifier):
    api.route("PATCH", "/schedule/Filme", status=204)
    assert verifier.change_status("Filme", "WAITING") is True
    assert api.requests[0].body == b'{"status": "WAITING", "alert_message": ""}'


def test_change_status_sends_the_name_as_one_path_segment(api, verifier):
    api.route("PATCH", "/schedule/Show%2FEp%201%3Fx", status=200)
    assert verifier.change_status(name_vod="Show/Ep 1?x", status="WAITING", alert_message="m") is True
    assert api.requests[0].target == "/schedule/Show%2FEp%201%3Fx"


@pytest.mark.parametrize("failure", ["status 404", "no service"])
def test_a_failed_status_change_warns_with_the_failure_alone_and_gives_false(api, node_modules, verifier, logs,
                                                                             failure):
    if failure == "no service":
        node_modules.settings.api_vod_port = 8009
    assert verifier.change_status("Filme", "WAITING", "m") is False
    [warning] = warnings(logs)
    assert ("404" if failure == "status 404" else "8009") in warning
    assert not warning.startswith("Error")


@pytest.mark.parametrize("name", ["", ".", ".."])
def test_a_title_name_that_cannot_be_a_path_segment_sends_nothing(api, verifier, logs, name):
    assert verifier.change_status(name, "WAITING", "m") is False
    assert api.requests == []
    [warning] = warnings(logs)
    assert "cannot form one path segment" in warning


def test_a_settings_value_that_cannot_be_printed_is_caught_by_change_status_only(api, node_modules, verifier, logs):
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no port")

    node_modules.settings.api_vod_port = Unprintable()
    assert verifier.change_status("Filme", "WAITING") is False
    assert warnings(logs) == ["no port"]
    with pytest.raises(RuntimeError, match="no port"):
        verifier.get_completed_schedules()


def test_the_settings_are_read_at_every_request(http_service, node_modules, verifier):
    first, second = http_service(8000), http_service(8001)
    for service in (first, second):
        service.route("GET", "/schedules?status=COMPLETED", json_body=[{"vod_id": "a"}])
    assert verifier._api_base() == "http://127.0.0.1:8000"
    assert verifier.get_completed_schedules() == [{"vod_id": "a"}]
    node_modules.settings.api_vod_port = 8001
    assert verifier._api_base() == "http://127.0.0.1:8001"
    assert verifier.get_completed_schedules() == [{"vod_id": "a"}]
    assert len(first.requests) == 1 and len(second.requests) == 1


@pytest.mark.parametrize("operation", ["get_vods_names_in_database", "get_series_ids_in_database"])
def test_a_walk_of_the_whole_database_lets_other_host_threads_run(verifier, operation):
    records = [{"name": f"t{i}", "idMultimedia": i} for i in range(1000)]
    database = [records[i % 1000] for i in range(10_000_000)]
    verifier.get_vods_in_database = lambda: database
    with Ticker() as ticker:
        start = time.monotonic()
        found = getattr(verifier, operation)()
        end = time.monotonic()
    assert len(found) == 1000
    # Without a hand-over the ticker would wait for the whole walk.
    assert end - start > 0.1
    assert ticker.longest_gap() < (end - start) / 3
