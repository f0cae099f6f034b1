"""Any text the host can hold in a reply, and a reason phrase that is not
ASCII: the peer choice lets no failure through and the settings query gives
its error record."""
import pytest

from cloud_node import PEERS, cloud, cloud_module, node  # noqa: F401 (fixtures)
from testing.fixtures import Answer

TEXT = "Serviço indisponível"


def test_texts_with_lone_surrogates_make_no_step_fail_that_lets_no_failure_through(node, cloud, logs):
    node.central.route("GET", "/vod-cdns", Answer(503, json_body={"detail": "busy \udcff"}))
    assert cloud.get_available_peers() is False
    peers = [{"id": 1, "ip": "10.0.0.1", "name": "peer-\ud800"}, PEERS[1]]
    node.peers(peers)
    node.ranking([])
    assert cloud.get_best_peer() == peers[0]
    # A key that cannot go into a URL fails the query as the host's encoding fails.
    try:
        "\ud800".encode("utf-8")
    except UnicodeEncodeError as failure:
        unencodable = str(failure)
    assert cloud.get_setting("\ud800") == {"status": "error", "message": unencodable}
    assert node.setting_queries() == []
    assert logs.lines() == [
        ("WARNING", "response 503 detail: busy \udcff"),
        ("WARNING", "Error in choosing the cdn,the first available will be used peer-\ud800"),
        ("INFO", unencodable),
    ]


@pytest.mark.parametrize("reason", [
    pytest.param(b"Servi\xe7o indispon\xedvel", id="iso-8859-1"),
    pytest.param(TEXT.encode(), id="utf-8"),
])
def test_an_error_status_with_a_non_ascii_reason_phrase_takes_its_usual_path(node, cloud, logs, reason):
    node.settings_api.route("GET", "/settings?key=isVodCloudActive", Answer(503, reason=reason))
    node.central.route("GET", "/vod-cdns", Answer(503, "central down", reason=reason))
    node.metric.route("POST", "/metric/cdns", Answer(503, "metric down", reason=reason))

    failure = f"503 Server Error: {TEXT} for url: http://127.0.0.1:8000/settings?key=isVodCloudActive"
    assert cloud.check_vod_cloud_active() == {"status": "error", "message": failure}
    assert cloud.get_available_peers() is False
    assert cloud.get_peer_ranks(PEERS) is False
    assert logs.lines() == [
        ("INFO", failure),
        ("WARNING", "response 503 detail: central down"),
        ("WARNING", "response 503 detail: metric down"),
    ]
