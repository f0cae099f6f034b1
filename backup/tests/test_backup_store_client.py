"""The backup store client against a fake store on port 3001: what each
operation sends, what it returns for each kind of answer, and which failures
it reports itself (log records, standard output) or lets through."""
import email.parser
import email.policy
import socket
import time

import pytest

from nolu.vod.backup import FileTransferHelper

NO_CONNECTION = [
    ("ERROR", "[BACKUP] - Não foi possível estabelecer conexão com o host remoto."),
    ("ERROR", "[BACKUP] - Host Remoto: {host}"),
    ("ERROR", "[BACKUP] - Porta: 3001"),
]


def no_connection_lines(host):
    return [(level, text.format(host=host)) for level, text in NO_CONNECTION]


@pytest.fixture
def store(http_service):
    return http_service(3001)


@pytest.fixture
def archive(tmp_path):
    path = tmp_path / "vodBackup_170000000025.tar.gz"
    path.write_bytes(b"archive bytes \x00\xff")
    return path


def form_parts(recorded):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + recorded.headers["Content-Type"].encode() + b"\r\n\r\n" + recorded.body)
    return [(part.get_param("name", header="content-disposition"), part.get_filename(),
             part.get_content_type(), part.get_payload(decode=True)) for part in message.iter_parts()]


@pytest.mark.parametrize("answer, expected", [
    (dict(status=200, json_body=[]), []),
    (dict(status=200, json_body=["vodBackup_1.tar.gz", "vodBackup_2.tar.gz"]),
     ["vodBackup_1.tar.gz", "vodBackup_2.tar.gz"]),
    (dict(status=200, json_body={"files": 3}), {"files": 3}),
    (dict(status=404, json_body=["a"]), None),
    (dict(status=500, body="boom"), None),
    (dict(status=204), None),
])
def test_list_returns_the_reply_of_a_200_only_and_reports_nothing(store, logs, capsys, answer, expected):
    store.route("GET", "/backups", **answer)
    assert FileTransferHelper("127.0.0.1").listRemoteBackups() == expected
    assert [(r.method, r.target) for r in store.requests] == [("GET", "/backups")]
    assert logs.lines() == []
    assert capsys.readouterr().out == ""


def test_list_lets_an_unparsable_200_reply_through(store):
    store.route("GET", "/backups", status=200, body="not json")
    with pytest.raises(ValueError):
        FileTransferHelper("127.0.0.1").listRemoteBackups()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "no-such-host.invalid"])
@pytest.mark.parametrize("operation", ["list", "upload", "delete"])
def test_an_unreachable_store_gives_the_connection_message_and_none(logs, capsys, archive, host, operation):
    client = FileTransferHelper(host)
    call = {"list": lambda: client.listRemoteBackups(),
            "upload": lambda: client.upload(str(archive)),
            "delete": lambda: client.delete("vodBackup_1.tar.gz")}[operation]
    assert call() is None
    assert logs.lines() == no_connection_lines(host)
    assert capsys.readouterr().out == ""


def test_a_store_that_never_accepts_times_out_like_a_connection_failure(logs):
    # A listener whose queue is full drops further connection attempts, so the
    # connect wait runs into its time-out.
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 3001))
    listener.listen(0)
    queued = []
    try:
        for _ in range(2):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 3001))
            queued.append(s)
        time.sleep(0.2)
        started = time.monotonic()
        assert FileTransferHelper("127.0.0.1").listRemoteBackups() is None
        elapsed = time.monotonic() - started
    finally:
        for s in queued:
            s.close()
        listener.close()
    assert logs.lines() == no_connection_lines("127.0.0.1")
    assert 9 <= elapsed < 20


@pytest.mark.parametrize("answer, expected", [
    (dict(status=204), None),
    (dict(status=200, json_body={"deleted": "vodBackup_1.tar.gz"}),
     {"body": {"deleted": "vodBackup_1.tar.gz"}, "status": 200}),
    (dict(status=202, json_body=[1, 2]), {"body": [1, 2], "status": 202}),
])
def test_delete_returns_none_for_204_and_a_result_for_other_successes(store, capsys, answer, expected):
    store.route("DELETE", "/backups/vodBackup_1700000000.25.tar.gz", **answer)
    assert FileTransferHelper("127.0.0.1").delete("vodBackup_1700000000.25.tar.gz") == expected
    assert [(r.method, r.target) for r in store.requests] == [("DELETE", "/backups/vodBackup_1700000000.25.tar.gz")]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("status", [409, 500])
def test_delete_reports_an_error_status_on_stdout_and_returns_the_failure(store, logs, capsys, status):
    store.route("DELETE", "/backups/vodBackup_1.tar.gz", status=status, body="no")
    result = FileTransferHelper("127.0.0.1").delete("vodBackup_1.tar.gz")
    assert list(result) == ["body", "status"]
    assert result["status"] == status
    failure = result["body"]
    assert isinstance(failure, OSError) and failure.response.status_code == status
    assert failure.response.text == "no"
    out = capsys.readouterr().out
    assert out == str(failure) + "\n"
    assert out.startswith(f"{status} ") and "http://127.0.0.1:3001/backups/vodBackup_1.tar.gz" in out
    assert logs.lines() == []


def test_delete_lets_an_unparsable_reply_through(store):
    store.route("DELETE", "/backups/x.tar.gz", status=200, body="<html>")
    with pytest.raises(ValueError):
        FileTransferHelper("127.0.0.1").delete("x.tar.gz")


def test_delete_sends_the_name_as_one_escaped_path_segment(store):
    store.route("DELETE", "/backups/a%20b%2F..%2Fc", status=204)
    assert FileTransferHelper("127.0.0.1").delete("a b/../c") is None
    assert [r.target for r in store.requests] == ["/backups/a%20b%2F..%2Fc"]


def test_upload_sends_destination_then_the_file_part(store, archive):
    store.route("POST", "/backups", status=200, json_body={"saved": True})
    result = FileTransferHelper("127.0.0.1").upload(str(archive))
    assert result == {"body": {"saved": True}, "status": 200}
    (request,) = store.requests
    assert (request.method, request.target) == ("POST", "/backups")
    assert request.headers["Content-Type"].startswith("multipart/form-data; boundary=")
    assert form_parts(request) == [
        ("destination", None, "text/plain", b""),
        ("file", "vodBackup_170000000025.tar.gz", "application/octet-stream", b"archive bytes \x00\xff"),
    ]


def test_upload_sends_a_given_destination_and_a_bare_file_name(store, archive, monkeypatch):
    monkeypatch.chdir(archive.parent)
    store.route("POST", "/backups", status=201, json_body="created")
    result = FileTransferHelper("127.0.0.1").upload(archive.name, "node-7")
    assert result == {"body": "created", "status": 201}
    parts = form_parts(store.requests[0])
    assert parts[0][3] == b"node-7"
    assert parts[1][1] == archive.name


@pytest.mark.parametrize("status", [400, 413, 503])
def test_upload_reports_an_error_status_on_stdout_and_returns_the_failure(store, archive, capsys, status):
    store.route("POST", "/backups", status=status, body="{}")
    result = FileTransferHelper("127.0.0.1").upload(str(archive))
    assert result["status"] == status
    assert result["body"].response.status_code == status
    assert capsys.readouterr().out == str(result["body"]) + "\n"


def test_upload_of_a_missing_file_sends_nothing_and_answers_404(store, logs, capsys):
    result = FileTransferHelper("127.0.0.1").upload("/var/backups/vod/gone.tar.gz")
    assert result == {"body": "/var/backups/vod/gone.tar.gz not exists", "status": 404}
    assert capsys.readouterr().out == "[Errno 2] No such file or directory: '/var/backups/vod/gone.tar.gz'\n"
    assert store.requests == []
    assert logs.lines() == []


@pytest.mark.parametrize("path, failure", [
    (None, AttributeError),
    ("/var/backups/vod/", IsADirectoryError),
])
def test_upload_lets_a_path_that_names_no_readable_file_through(store, path, failure):
    with pytest.raises(failure):
        FileTransferHelper("127.0.0.1").upload(path)
    assert store.requests == []


def test_upload_lets_an_unparsable_success_reply_through(store, archive):
    store.route("POST", "/backups", status=200, body="saved")
    with pytest.raises(ValueError):
        FileTransferHelper("127.0.0.1").upload(str(archive))


@pytest.mark.parametrize("host, name", [(None, "x.tar.gz"), (3001, "x.tar.gz"), ("127.0.0.1", None),
                                        ("127.0.0.1", 7)])
def test_a_host_or_name_that_is_no_text_fails_before_anything_is_sent(store, logs, archive, host, name):
    store.route("DELETE", "/backups/None", status=204)
    store.route("DELETE", "/backups/7", status=204)
    client = FileTransferHelper(host)
    calls = [lambda: client.delete(name)]
    if name is not None and not isinstance(host, str):
        calls += [client.listRemoteBackups, lambda: client.upload(str(archive))]
    for call in calls:
        with pytest.raises(TypeError, match="can only concatenate str"):
            call()
    assert store.requests == []
    assert logs.lines() == []
