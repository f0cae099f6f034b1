"""What the guarded steps of the cloud health worker catch: every ordinary
failure (an Exception) turns into the step's own answer, while a
KeyboardInterrupt or a SystemExit raised inside the same step goes on to the
caller, as host code's `except Exception` lets it."""
import json

import pytest

from cloud_node import PEERS, cloud, cloud_module, node  # noqa: F401 (fixtures)
from testing.fixtures import Answer

FALLBACK = "Error in choosing the cdn,the first available will be used peer-a"


def raising(kind):
    def raiser(*args, **kwargs):
        raise kind("injected")
    return raiser


class Untextable:
    """A value whose text form raises."""

    def __init__(self, kind):
        self.kind = kind

    def __str__(self):
        raise self.kind("injected")


# Each row arranges one step so that `kind` is raised inside its guarded
# block, and gives the call and what the step answers to an ordinary failure.

def setting_reply_decoded(node, cloud, monkeypatch, kind):
    node.setting("isVodCloudActive", True)
    monkeypatch.setattr(json, "loads", raising(kind))
    return lambda: cloud.get_setting("isVodCloudActive")


def peer_list_decoded(node, cloud, monkeypatch, kind):
    node.peers()
    monkeypatch.setattr(json, "loads", raising(kind))
    return cloud.get_available_peers


def refusal_detail_decoded(node, cloud, monkeypatch, kind):
    node.central.route("GET", "/vod-cdns", Answer(404, '{"detail": "gone"}'))
    monkeypatch.setattr(json, "loads", raising(kind))
    return cloud.get_available_peers


def ranking_body_encoded(node, cloud, monkeypatch, kind):
    node.ranking([1])
    monkeypatch.setattr(json, "dumps", raising(kind))
    return lambda: cloud.get_peer_ranks(PEERS)


def ranking_matched(node, cloud, monkeypatch, kind):
    cloud.get_available_peers = lambda: PEERS
    cloud.get_peer_ranks = raising(kind)
    return cloud.get_best_peer


def ping_address(node, cloud, monkeypatch, kind):
    return lambda: cloud.check_ip_accessibility(Untextable(kind))


def showmount_time_limit(node, cloud, monkeypatch, kind):
    return lambda: cloud.check_nfs_server_connection("10.0.0.1", timeout_sec=Untextable(kind))


STEPS = [
    pytest.param(setting_reply_decoded, {"status": "error", "message": "injected"},
                 [("INFO", "injected")], id="get_setting"),
    pytest.param(peer_list_decoded, False, [("WARNING", "injected")], id="get_available_peers"),
    pytest.param(refusal_detail_decoded, False, [("WARNING", 'response 404 detail: {"detail": "gone"}')],
                 id="refusal-detail"),
    pytest.param(ranking_body_encoded, False, [("WARNING", "injected")], id="get_peer_ranks"),
    pytest.param(ranking_matched, PEERS[0], [("WARNING", FALLBACK)], id="get_best_peer"),
    pytest.param(ping_address, False, [("INFO", "[NFS-DIAG] - Erro ao verificar a acessibilidade do IP: injected")],
                 id="check_ip_accessibility"),
    pytest.param(showmount_time_limit, None,
                 [("INFO", "[NFS-DIAG] - Erro ao executar o comando 'showmount': injected")],
                 id="check_nfs_server_connection"),
]


@pytest.mark.parametrize("arrange, answer, lines", STEPS)
def test_an_ordinary_failure_gives_the_steps_answer(node, cloud, logs, monkeypatch, arrange, answer, lines):
    call = arrange(node, cloud, monkeypatch, RuntimeError)
    assert call() == answer
    assert logs.lines() == lines


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("arrange, answer, lines", STEPS)
def test_an_interrupt_or_exit_goes_through(node, cloud, logs, monkeypatch, arrange, answer, lines, kind):
    call = arrange(node, cloud, monkeypatch, kind)
    with pytest.raises(kind, match="injected"):
        call()
    assert logs.lines() == []
