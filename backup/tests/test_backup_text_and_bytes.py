"""An error status whose reason phrase is not ASCII takes the path of any
other error status in the store client's upload and delete."""
import pytest

from nolu.vod.backup import FileTransferHelper
from testing.fixtures import Answer

TEXT = "Serviço indisponível"
STORE = "http://127.0.0.1:3001"


@pytest.mark.parametrize("reason", [
    pytest.param(b"Servi\xe7o indispon\xedvel", id="iso-8859-1"),
    pytest.param(TEXT.encode(), id="utf-8"),
])
def test_an_error_status_with_a_non_ascii_reason_phrase_is_reported_and_returned(http_service, tmp_path, logs,
                                                                                 capsys, reason):
    archive = tmp_path / "vodBackup_1.tar.gz"
    archive.write_bytes(b"archive")
    store = http_service(3001)
    store.route("POST", "/backups", Answer(503, "full", reason=reason))
    store.route("DELETE", "/backups/vodBackup_0.tar.gz", Answer(503, "busy", reason=reason))
    client = FileTransferHelper("127.0.0.1")
    results = [client.upload(str(archive)), client.delete("vodBackup_0.tar.gz")]

    expected = [f"503 Server Error: {TEXT} for url: {STORE}/backups",
                f"503 Server Error: {TEXT} for url: {STORE}/backups/vodBackup_0.tar.gz"]
    assert [(r["status"], str(r["body"]), r["body"].response.reason, r["body"].response.text)
            for r in results] == [(503, expected[0], TEXT, "full"), (503, expected[1], TEXT, "busy")]
    assert capsys.readouterr().out == "".join(line + "\n" for line in expected)
    assert logs.lines() == []


def test_a_missing_archive_named_by_an_escaped_byte_is_reported_as_the_host_prints_it(http_service, logs, capsys):
    store = http_service(3001)
    path = "/var/backups/vod/gone\udcff.tar.gz"
    assert FileTransferHelper("127.0.0.1").upload(path) == {"body": path + " not exists", "status": 404}
    assert capsys.readouterr().out == str(FileNotFoundError(2, "No such file or directory", path)) + "\n"
    assert store.requests == [] and logs.lines() == []
