"""The image requeue's environment and its client of the VOD API on
localhost:6000 and the central VOD API on port 5124, against fake services."""
import json
import os
import pathlib
import textwrap
import time

import pytest

from testing import engine_documents
from testing.fixtures import CENTRAL_VOD_API_HOST, run_python

import nolu.vod.title_requeue as title_requeue

ENGINE = pathlib.Path("/usr/local/etc/vod/engine.yml")
IDENTITY = pathlib.Path("/etc/nolu/node.uuid")


def write_node_files(engine="origin: origin.node\n", identity="node-1\n"):
    if engine is not None:
        ENGINE.write_text(engine)
    if identity is not None:
        IDENTITY.write_text(identity)


@pytest.fixture
def client():
    write_node_files()
    return title_requeue.VodClientAPI(title_requeue.Env())


def errors(logs):
    return [message for level, message in logs.lines() if level == "ERROR"]


def http_failure_kind(exc):
    """The name of the shared HTTP failure class of `exc`."""
    assert type(exc).__module__ == "_nolu_vod_http_errors", type(exc)
    return type(exc).__name__


# ---- Env -----------------------------------------------------------------------

def test_env_gathers_its_five_fields_and_the_whole_configuration():
    write_node_files(engine="origin: origin.node\nports: [1, 2]\n", identity="abc-123 \nsecond line\n")
    env = title_requeue.Env()
    host = os.uname().nodename
    assert (env.origin_host, env.vod_host, env.hostname, env.uuid, env.vod_api) == (
        "origin.node", "localhost", host, "abc-123", CENTRAL_VOD_API_HOST + ":5124")
    assert env.conf == {"origin": "origin.node", "ports": [1, 2]}
    assert repr(env) == (f"Env(origin_host='origin.node', vod_host='localhost', hostname={host!r}, "
                         f"uuid='abc-123', vod_api='{CENTRAL_VOD_API_HOST}:5124')")
    other = title_requeue.Env()
    other.conf = {"origin": "origin.node", "something": "else"}
    assert env == other
    other.uuid = "another"
    assert env != other


@pytest.mark.parametrize("identity, uuid", [
    ("abc-123 \nsecond line\n", "abc-123"),
    ("", ""),
    ("\t id-2\r\n", "id-2"),
    ("id-3", "id-3"),
    ("\nid-on-the-second-line\n", ""),
])
def test_env_takes_the_identity_files_first_line_stripped(identity, uuid):
    write_node_files(identity=identity)
    assert title_requeue.Env().uuid == uuid


@pytest.mark.parametrize("engine, identity, failure", [
    (None, "id\n", FileNotFoundError),
    ("origin: o\n", None, FileNotFoundError),
    ("", "id\n", TypeError),
    ("other: o\n", "id\n", KeyError),
    ("- origin\n", "id\n", TypeError),
    ("origin: [unclosed\n", "id\n", ValueError),
])
def test_env_construction_fails_without_its_files_or_an_origin(engine, identity, failure):
    write_node_files(engine=engine, identity=identity)
    with pytest.raises(failure):
        title_requeue.Env()


@pytest.mark.parametrize("engine, origin", engine_documents.TAKEN, ids=engine_documents.TAKEN_IDS)
def test_env_takes_the_origin_through_merges_and_beside_long_values(engine, origin):
    write_node_files(engine=engine)
    assert title_requeue.Env().origin_host == origin


def test_env_with_an_integer_longer_than_the_host_allows():
    write_node_files(engine=engine_documents.LONG_INTEGER)
    with pytest.raises(ValueError, match="^/usr/local/etc/vod/engine.yml: line 2, column 6: .*60000 digits"):
        title_requeue.Env()
    with engine_documents.int_digits_unlimited():
        assert title_requeue.Env().conf["big"] == int(engine_documents.DIGITS)


@pytest.mark.parametrize("engine, conf", [case[1:] for case in engine_documents.READ],
                         ids=engine_documents.READ_IDS)
def test_env_reads_the_configuration_as_the_nodes_yaml_library_does(engine, conf):
    write_node_files(engine=engine)
    env = title_requeue.Env()
    # By repr: 1, 1.0 and True are equal, and must not pass for each other.
    assert repr(env.conf) == repr(conf)
    assert repr(env.origin_host) == repr(conf["origin"])
    if engine_documents.reference:
        assert repr(engine_documents.reference_reading(engine)) == repr(conf)


@pytest.mark.parametrize("engine, failure", [case[1:] for case in engine_documents.REFUSED],
                         ids=engine_documents.REFUSED_IDS)
def test_env_refuses_what_the_nodes_yaml_library_refuses(engine, failure):
    write_node_files(engine=engine)
    with pytest.raises(failure, match="^/usr/local/etc/vod/engine.yml: line "):
        title_requeue.Env()
    if engine_documents.reference:
        assert issubclass(engine_documents.reference_reading(engine), Exception)


@pytest.mark.parametrize("engine", [case[1] for case in engine_documents.DEEP], ids=engine_documents.DEEP_IDS)
def test_env_of_a_configuration_deeper_than_any_reader_goes_is_a_recursion_error(engine):
    write_node_files(engine=engine)
    # In a host of its own, so that a crash shows as one.
    result = run_python(textwrap.dedent("""
        import nolu.vod.title_requeue as title_requeue
        try:
            title_requeue.Env()
        except RecursionError as failure:
            print(str(failure).split(": ")[0])
    """))
    assert (result.returncode, result.stdout) == (0, "/usr/local/etc/vod/engine.yml\n"), result.stderr
    if engine_documents.reference:
        assert engine_documents.reference_reading(engine) is RecursionError


def test_env_shares_each_anchored_value_at_its_aliases():
    write_node_files(engine=engine_documents.nested_aliases())
    start = time.monotonic()
    conf = title_requeue.Env().conf
    assert time.monotonic() - start < 3
    assert all(below is conf["l5"] for below in conf["l6"])
    assert conf["l0"] == ["x"] * 10


# ---- catalogue and missing images ---------------------------------------------------

def test_all_returns_the_catalogue_unchanged(http_service, client, logs):
    vod_api = http_service(6000)
    catalogue = [{"name": "A", "status": "Ready", "extra": {"k": [1]}}, {"name": "B"}]
    vod_api.route("GET", "/files", json_body=catalogue)
    assert client.all() == catalogue
    (request,) = vod_api.requests
    assert (request.method, request.target) == ("GET", "/files")
    assert errors(logs) == []


@pytest.mark.parametrize("answer, line", [
    (dict(status=500, body="boom"),
     "Error fetching global vods in VodClientAPI.all: "
     "500 Server Error: Internal Server Error for url: http://localhost:6000/files"),
    (dict(status=200, body="<html>"),
     "Error fetching global vods in VodClientAPI.all: Expecting value: line 1 column 1 (char 0)"),
])
def test_all_answers_an_empty_list_after_a_request_failure(http_service, client, logs, answer, line):
    http_service(6000).route("GET", "/files", **answer)
    assert client.all() == []
    assert errors(logs) == [line]


def test_all_and_missing_images_log_a_refused_connection(client, logs):
    assert client.all() == []
    assert client.missing_images() == []
    first, second = errors(logs)
    assert first.startswith("Error fetching global vods in VodClientAPI.all: GET http://localhost:6000/files: ")
    assert second.startswith("Error fetching missing images in VodClientAPI.missing_images: "
                             "GET http://localhost:6000/vods/verify/missing_images: ")


@pytest.mark.parametrize("answer, result", [
    ({"missing": ["A", "B"]}, ["A", "B"]),
    ({"missing": None}, None),
    ({"missing": [], "other": 1}, []),
])
def test_missing_images_returns_the_value_of_missing(http_service, client, logs, answer, result):
    vod_api = http_service(6000)
    vod_api.route("GET", "/vods/verify/missing_images", json_body=answer)
    assert client.missing_images() == result
    assert [r.target for r in vod_api.requests] == ["/vods/verify/missing_images"]
    assert errors(logs) == []


@pytest.mark.parametrize("answer, failure", [({}, KeyError), (["A"], TypeError)])
def test_missing_images_lets_a_wrong_answer_through_unlogged(http_service, client, logs, answer, failure):
    http_service(6000).route("GET", "/vods/verify/missing_images", json_body=answer)
    with pytest.raises(failure):
        client.missing_images()
    assert errors(logs) == []


def test_missing_images_answers_an_empty_list_after_an_error_status(http_service, client, logs):
    http_service(6000).route("GET", "/vods/verify/missing_images", status=404, body="{}")
    assert client.missing_images() == []
    assert errors(logs) == ["Error fetching missing images in VodClientAPI.missing_images: 404 Client Error: "
                            "Not Found for url: http://localhost:6000/vods/verify/missing_images"]


# ---- image-only schedules --------------------------------------------------------

def test_schedule_download_images_posts_one_entry_per_record_in_order(http_service, client):
    vod_api = http_service(6000)
    vod_api.route("POST", "/schedules", status=201, body="not read")
    vods = [{"name": "B", "titleMetadata": {"t": "b", "n": [1]}, "status": "Ready"},
            {"name": "A", "titleMetadata": None}]
    assert client.schedule_download_images(vods) is None
    (request,) = vod_api.requests
    assert (request.method, request.target) == ("POST", "/schedules?download_type=image-only")
    assert request.headers["Content-Type"] == "application/json"
    body = json.loads(request.body, object_pairs_hook=lambda pairs: pairs)
    assert body == [("schedules", [
        [("vod_id", "B"), ("title_metadata", [("t", "b"), ("n", [1])]), ("status", "WAITING")],
        [("vod_id", "A"), ("title_metadata", None), ("status", "WAITING")],
    ])]


def test_schedule_download_images_sends_an_empty_list_too(http_service, client):
    vod_api = http_service(6000)
    vod_api.route("POST", "/schedules", status=200)
    client.schedule_download_images([])
    (request,) = vod_api.requests
    assert request.json() == {"schedules": []}


@pytest.mark.parametrize("record", [{"titleMetadata": {}}, {"name": "A"}])
def test_schedule_download_images_needs_name_and_metadata_before_sending(http_service, client, logs, record):
    vod_api = http_service(6000)
    with pytest.raises(KeyError):
        client.schedule_download_images([{"name": "ok", "titleMetadata": 1}, record])
    assert vod_api.requests == []
    assert errors(logs) == []


def test_schedule_download_images_logs_and_lets_a_failure_through(http_service, client, logs):
    http_service(6000).route("POST", "/schedules", status=500)
    with pytest.raises(OSError) as raised:
        client.schedule_download_images([{"name": "A", "titleMetadata": {}}])
    assert http_failure_kind(raised.value) == "HTTPError"
    assert raised.value.response.status_code == 500
    assert errors(logs) == [
        "Error on scheduling vods in VodClientAPI.schedule_local: 500 Server Error: Internal Server Error "
        "for url: http://localhost:6000/schedules?download_type=image-only"]


# ---- central minimal catalogue -----------------------------------------------------

def test_minimal_asks_the_central_api_with_the_node_identity(http_service, client, logs):
    central = http_service(5124)
    minimal = [{"name": "A", "id_multimedia": 7}, {"name": "B", "id_multimedia": None}]
    central.route("GET", "/info/minimal", json_body=minimal)
    assert client.minimal() == minimal
    client.env.uuid = "changed-after-construction"
    client.minimal()
    first, second = central.requests
    assert first.path == "/info/minimal"
    assert first.headers["Host"] == CENTRAL_VOD_API_HOST + ":5124"
    names = list(first.headers)
    assert names.index("uuid") < names.index("hostname")
    assert (first.headers["uuid"], first.headers["hostname"]) == ("node-1", os.uname().nodename)
    assert second.headers["uuid"] == "changed-after-construction"
    assert errors(logs) == []


def test_minimal_sends_an_empty_uuid_header_for_an_empty_identity_file(http_service):
    write_node_files(identity="")
    central = http_service(5124)
    central.route("GET", "/info/minimal", json_body=[])
    title_requeue.VodClientAPI(title_requeue.Env()).minimal()
    (request,) = central.requests
    assert request.headers["uuid"] == ""


@pytest.mark.parametrize("answer, failure, line", [
    (dict(status=503), "HTTPError",
     "Error on scheduling vods in VodClientAPI.schedule_local: 503 Server Error: Service Unavailable "
     "for url: http://central.vod-api.nolu:5124/info/minimal"),
    (dict(status=200, body="[{"), "JSONDecodeError",
     "Error on scheduling vods in VodClientAPI.schedule_local: "
     "Expecting property name enclosed in double quotes: line 1 column 3 (char 2)"),
])
def test_minimal_logs_under_schedule_local_and_lets_the_failure_through(http_service, client, logs, answer,
                                                                        failure, line):
    http_service(5124).route("GET", "/info/minimal", **answer)
    with pytest.raises(Exception) as raised:
        client.minimal()
    assert type(raised.value).__name__ == failure
    assert errors(logs) == [line]


def test_minimal_without_a_central_api_raises_the_connection_failure(client, logs):
    with pytest.raises(OSError) as raised:
        client.minimal()
    assert http_failure_kind(raised.value) == "ConnectionError"
    (line,) = errors(logs)
    assert line.startswith("Error on scheduling vods in VodClientAPI.schedule_local: "
                           "GET http://central.vod-api.nolu:5124/info/minimal: ")
