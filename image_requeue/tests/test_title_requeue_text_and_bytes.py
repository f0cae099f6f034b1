"""An error status whose reason phrase is not ASCII takes the path of any
other error status in every request of the requeue's client."""
import pathlib

import pytest

import nolu.vod.title_requeue as title_requeue
from testing.fixtures import Answer

TEXT = "Serviço indisponível"
LOCAL = "http://localhost:6000"
CENTRAL = "http://central.vod-api.nolu:5124"


@pytest.fixture
def client():
    pathlib.Path("/usr/local/etc/vod/engine.yml").write_text("origin: origin.node\n")
    pathlib.Path("/etc/nolu/node.uuid").write_text("node-1\n")
    return title_requeue.VodClientAPI(title_requeue.Env())


def outcome(call):
    try:
        return call()
    except Exception as failure:
        return type(failure).__name__, failure.response.status_code, failure.response.reason


@pytest.mark.parametrize("reason", [
    pytest.param(b"Servi\xe7o indispon\xedvel", id="iso-8859-1"),
    pytest.param(TEXT.encode(), id="utf-8"),
])
def test_an_error_status_with_a_non_ascii_reason_phrase_takes_its_usual_path(http_service, client, logs, reason):
    local, central = http_service(6000), http_service(5124)
    operations = [
        # (call, service, route, outcome, log line's start)
        (client.all, local, "/files", [], "Error fetching global vods in VodClientAPI.all: "),
        (client.missing_images, local, "/vods/verify/missing_images", [],
         "Error fetching missing images in VodClientAPI.missing_images: "),
        (lambda: client.schedule_download_images([{"name": "A", "titleMetadata": {}}]), local,
         "/schedules?download_type=image-only", ("HTTPError", 503, TEXT),
         "Error on scheduling vods in VodClientAPI.schedule_local: "),
        (client.minimal, central, "/info/minimal", ("HTTPError", 503, TEXT),
         "Error on scheduling vods in VodClientAPI.schedule_local: "),
    ]
    for _, service, route, _, _ in operations:
        service.route("POST" if route.startswith("/schedules") else "GET", route.split("?")[0],
                      Answer(503, reason=reason))
    assert [outcome(call) for call, *_ in operations] == [expected for _, _, _, expected, _ in operations]
    base = {id(local): LOCAL, id(central): CENTRAL}
    assert logs.lines() == [("ERROR", f"{start}503 Server Error: {TEXT} for url: {base[id(service)]}{route}")
                            for _, service, route, _, start in operations]
