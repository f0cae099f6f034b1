"""Settings queries, the CDN peer list, the ranking and the choice of the best
peer, against fake services on the node's ports."""
import textwrap

import pytest

from cloud_node import PEERS, cloud, cloud_module, node  # noqa: F401 (fixtures)
from testing.fixtures import Answer, run_python


def test_module_and_constructor(cloud_module, node_modules, logs):
    assert cloud_module.settings is node_modules.settings
    assert cloud_module.VODCloud.__module__ == "nolu.vod.cloud"
    node_modules.settings.api_vod_ip = "10.1.2.3"
    node_modules.settings.api_vod_port = 8123
    worker = cloud_module.VODCloud()
    assert node_modules.settings.init_calls == 1
    assert worker.API_BASE_URL == "http://10.1.2.3:8123/settings"
    assert worker.PEER_METRIC_PORT == "5050"
    # Read once: a later change of the settings does not reach the field.
    node_modules.settings.api_vod_ip = "10.9.9.9"
    assert worker.API_BASE_URL == "http://10.1.2.3:8123/settings"


def test_constructor_configures_the_log_without_a_level():
    result = run_python(textwrap.dedent("""
        import logging, sys, types
        settings = types.ModuleType("nolu.vod.settings")
        settings.init = lambda: None
        settings.api_vod_ip, settings.api_vod_port = "127.0.0.1", 8000
        import nolu.vod
        sys.modules["nolu.vod.settings"] = nolu.vod.settings = settings
        import nolu.vod.cloud as cloud
        root = logging.getLogger()
        before = len(root.handlers)
        cloud.VODCloud()
        print(before, len(root.handlers), root.level == logging.WARNING)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "1", "True"]


@pytest.mark.parametrize("answer, expected", [
    (Answer(200, json_body={"isVodCloudActive": True}), True),
    (Answer(200, json_body={"isVodCloudActive": False}), False),
    (Answer(200, json_body={"isVodCloudActive": None}), None),
])
def test_setting_value_is_returned_unchanged(node, cloud, logs, answer, expected):
    node.settings_api.route("GET", "/settings?key=isVodCloudActive", answer)
    assert cloud.check_vod_cloud_active() is expected
    assert node.setting_queries() == ["/settings?key=isVodCloudActive"]
    assert logs.lines() == []


@pytest.mark.parametrize("answer, failure_part", [
    (Answer(200, json_body={"other": True}), "'isNfsPeerManualSet'"),
    (Answer(500, json_body={"isNfsPeerManualSet": False}), "500 Server Error"),
    (Answer(200, body="not json"), "Expecting value"),
    (Answer(200, json_body=[{"isNfsPeerManualSet": False}]), "list indices"),
])
def test_failed_setting_query_gives_the_error_record(node, cloud, logs, answer, failure_part):
    node.settings_api.route("GET", "/settings?key=isNfsPeerManualSet", answer)
    result = cloud.check_nfs_peering_manual()
    assert list(result) == ["status", "message"]
    assert result["status"] == "error"
    assert failure_part in result["message"]
    assert bool(result) is True
    assert logs.lines() == [("INFO", result["message"])]
    assert len(node.settings_api.requests) == 1  # no retry


def test_setting_key_is_inserted_unchanged(node, cloud):
    node.settings_api.route("GET", "/settings?key=a&b=c", Answer(200, json_body={"a&b=c": 5}))
    assert cloud.get_setting("a&b=c") == 5


def test_setting_query_without_service(cloud, logs):
    result = cloud.get_setting("isVodCloudActive")
    assert result["status"] == "error"
    assert "http://127.0.0.1:8000/settings?key=isVodCloudActive" in result["message"]
    assert logs.lines() == [("INFO", result["message"])]


def test_peer_list_is_returned_unchanged(node, cloud, logs):
    node.peers()
    assert cloud.get_available_peers() == PEERS
    request = node.central.requests[0]
    assert (request.method, request.target) == ("GET", "/vod-cdns")
    assert request.headers["Host"] == "central.vod-api.nolu"
    assert logs.lines() == []


@pytest.mark.parametrize("status, body, detail", [
    (404, '{"detail": "no cdn for this node"}', "no cdn for this node"),
    (404, '{"detail": ""}', '{"detail": ""}'),
    (404, '{"reason": "x"}', '{"reason": "x"}'),
    (404, "<html>gone</html>", "<html>gone</html>"),
    (404, '["detail"]', '["detail"]'),
    (503, '{"detail": ["busy", 3]}', "['busy', 3]"),
])
def test_refused_peer_list_warns_with_detail_or_body(node, cloud, logs, status, body, detail):
    node.central.route("GET", "/vod-cdns", Answer(status, body))
    assert cloud.get_available_peers() is False
    assert logs.lines() == [("WARNING", f"response {status} detail: {detail}")]


def test_peer_list_failures_without_status(node, cloud, logs):
    node.central.route("GET", "/vod-cdns", Answer(200, "not json"))
    assert cloud.get_available_peers() is False
    node.central.close()
    assert cloud.get_available_peers() is False
    (level1, decode), (level2, connect) = logs.lines()
    assert (level1, level2) == ("WARNING", "WARNING")
    assert "Expecting value" in decode
    assert "http://central.vod-api.nolu/vod-cdns" in connect


def test_ranking_request(node, cloud, node_modules, logs):
    node.ranking([2, 1])
    assert cloud.get_peer_ranks(PEERS) == [{"id": 2, "score": 1}, {"id": 1, "score": 1}]
    # The peer metric host is read from the settings at every call.
    node_modules.settings.api_peer_vod_ip = "localhost"
    cloud.get_peer_ranks(PEERS[:1])
    first, second = node.metric.requests
    assert (first.method, first.target) == ("POST", "/metric/cdns")
    assert first.headers["Content-Type"] == "application/json"
    assert first.body == (b'{"cdns": [{"oid": 1, "host": "10.0.0.1"}, {"oid": 2, "host": "10.0.0.2"}, '
                          b'{"oid": 3, "host": "10.0.0.3"}]}')
    assert first.headers["Host"] == "127.0.0.1:5050"
    assert second.headers["Host"] == "localhost:5050"
    assert logs.lines() == []


@pytest.mark.parametrize("peers, failure_part", [
    ([{"id": 1, "name": "no-ip"}], "'ip'"),
    ([{"ip": "10.0.0.1"}], "'id'"),
    (False, "not iterable"),
])
def test_ranking_request_that_cannot_be_built(node, cloud, logs, peers, failure_part):
    node.ranking([1])
    assert cloud.get_peer_ranks(peers) is False
    assert node.metric.requests == []
    [(level, message)] = logs.lines()
    assert level == "WARNING" and failure_part in message


def test_refused_ranking_warns_like_the_peer_list(node, cloud, logs):
    node.metric.route("POST", "/metric/cdns", Answer(422, '{"detail": "bad cdns"}'))
    assert cloud.get_peer_ranks(PEERS) is False
    assert logs.lines() == [("WARNING", "response 422 detail: bad cdns")]


FALLBACK = "Error in choosing the cdn,the first available will be used peer-a"


@pytest.mark.parametrize("ranking, expected, fallback", [
    ([{"id": 2}, {"id": 1}], PEERS[1], False),          # ranking order decides
    ([{"id": 9}, {"id": 3}, {"id": 1}], PEERS[2], False),
    ([{"id": "1"}, {"id": "2"}], None, False),          # ids of another kind never match
    ([{"id": 9}], None, False),
    ([], PEERS[0], True),
    ([{"score": 1}, {"id": 1}], PEERS[0], True),        # an entry without id reached
    ({"id": 2}, PEERS[0], True),                        # not a list
])
def test_best_peer(node, cloud, logs, ranking, expected, fallback):
    node.peers()
    node.metric.route("POST", "/metric/cdns", json_body=ranking)
    assert cloud.get_best_peer() == expected
    assert logs.lines() == ([("WARNING", FALLBACK)] if fallback else [])


def test_best_peer_with_a_peer_record_without_id(node, cloud, logs):
    node.peers([{"ip": "10.0.0.5", "name": "first"}, PEERS[1]])
    node.ranking([2])
    # The ranking request itself fails on the missing id, then the fallback.
    assert cloud.get_best_peer() == {"ip": "10.0.0.5", "name": "first"}
    assert logs.lines()[-1] == ("WARNING", "Error in choosing the cdn,the first available will be used first")


def test_best_peer_falls_back_when_ranking_fails(node, cloud, logs):
    node.peers()
    node.metric.close()  # nothing answers on the metric port
    assert cloud.get_best_peer() == PEERS[0]
    (level, failure), fallback = logs.lines()
    assert level == "WARNING" and "http://127.0.0.1:5050/metric/cdns" in failure
    assert fallback == ("WARNING", FALLBACK)


def test_best_peer_falls_back_on_a_record_without_ip(node, cloud, logs):
    peers = [{"id": 1, "name": "peer-a"}, PEERS[1]]
    node.peers(peers)
    node.ranking([2])
    assert cloud.get_best_peer() == peers[0]
    assert node.metric.requests == []
    assert [level for level, _ in logs.lines()] == ["WARNING", "WARNING"]
    assert logs.lines()[1] == ("WARNING", FALLBACK)


def test_best_peer_with_an_empty_peer_list(node, cloud, logs):
    node.peers([])
    node.ranking([1])
    assert cloud.get_best_peer() is None
    node.ranking([])
    with pytest.raises(IndexError):
        cloud.get_best_peer()
    assert logs.lines() == []


def test_best_peer_fails_when_the_peer_list_fails(node, cloud, logs):
    node.central.route("GET", "/vod-cdns", Answer(404, '{"detail": "unknown node"}'))
    node.ranking([1])
    with pytest.raises(TypeError):
        cloud.get_best_peer()
    (first, second) = logs.lines()
    assert first == ("WARNING", "response 404 detail: unknown node")
    assert second[0] == "WARNING" and "not iterable" in second[1]
    assert node.metric.requests == []


def test_fallback_on_a_first_peer_without_name_fails(node, cloud, logs):
    node.peers([{"id": 1, "ip": "10.0.0.1"}])
    node.ranking([])
    with pytest.raises(KeyError):
        cloud.get_best_peer()
    assert logs.lines() == []
