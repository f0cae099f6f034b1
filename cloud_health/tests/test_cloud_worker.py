"""The two loops of the cloud health worker, one pass at a time (the replaced
time.sleep ends a loop at its first sleep), and their start operations."""
import threading
import time

import pytest

from cloud_node import (FOOTER, HEADER_NFS, HEADER_PEERING, INACTIVE, PEERS, SYSTEM_MOUNTS,  # noqa: F401
                        cloud, cloud_module, mount_line, node, remount_overlaps)
from testing.fixtures import Answer, LoopEnded

NFS_CLOSING = ["\n[NFS-HEALTH] - Done.", FOOTER]
PEERING_CLOSING = ["\n[VOD-CLOUD-CHECK] -Done.", FOOTER]
NO_SHARE = "[NFS-HEALTH] - Vod Cloud está ativo, mas não há nenhum nfs-share sendo utilizado"
SHARE_FAILED = "[NFS-HEALTH] - NFS-SHARE [FALHOU]"
MANUAL_ADVICE = [
    "[NFS-HEALTH] - Servidor NFS ajustado de modo manual. Nenhuma alteração será realizada.",
    "[NFS-HEALTH] - Verifique a conectividade com o servidor, ou ajuste manualmente para outro servidor.",
]
SWITCHED = "[NFS-HEALTH] - Troca do NFS-SERVER finalizada com sucesso."
REMOUNT_FAILED = "Erro: command 'sudo vod nfs mount' ended with exit status 1"
ACTIVE_Q = "/settings?key=isVodCloudActive"
MANUAL_Q = "/settings?key=isNfsPeerManualSet"


def mounted_prefix(server="10.0.0.2", ping="OK"):
    return [
        HEADER_NFS,
        "[NFS-HEALTH] - Iniciada verificação do NFS Health",
        "[NFS-HEALTH] - Mountpoint: /home/kastrel/vod-cloud-2",
        f"[NFS-HEALTH] - Testando conectividade ao servidor - IP {server}",
        f"[NFS-HEALTH] - Ping check [{ping}]",
        "[NFS-HEALTH] - Testando conectividade ao NFS-SHARE...",
    ]


def one_pass(cloud, loop, sleeps, passes=1):
    sleeps.end_after(passes)
    with pytest.raises(LoopEnded):
        getattr(cloud, loop)()


@pytest.fixture
def active_node(node):
    """Cloud active, peering not manual, three peers with peer 3 ranked best."""
    node.active(True)
    node.manual(False)
    node.peers()
    node.ranking([3])
    node.remount()
    return node


# ---- NFS-health check ---------------------------------------------------------

@pytest.mark.parametrize("loop, period", [("threadCheckNFSHealth", 3600), ("threadCheckVodPeering", 21600)])
def test_inactive_passes_write_one_line_and_sleep_their_period(node, cloud, logs, sleeps, loop, period):
    node.active(False)
    one_pass(cloud, loop, sleeps, passes=2)
    assert logs.messages() == [INACTIVE, INACTIVE]
    assert sleeps.periods == [period, period]
    assert node.setting_queries() == [ACTIVE_Q, ACTIVE_Q]
    assert node.commands.calls("mount") == []


def test_setting_turned_off_between_the_two_queries(node, cloud, logs, sleeps):
    node.active(True, False)
    one_pass(cloud, "threadCheckNFSHealth", sleeps)
    assert logs.messages() == [
        HEADER_NFS, "[NFS-HEALTH] - Vod Cloud não está ativado. Nenhuma validação adicional será realizada",
    ] + NFS_CLOSING
    assert node.commands.calls("mount") == []
    assert sleeps.periods == [3600]


@pytest.mark.parametrize("showmount, remount_status, tail, remounts", [
    ([0], 0, ["nfs share mounted\n", "[NFS-HEALTH] - vod nfs mount executado com sucesso!"], 1),
    ([0], 1, [REMOUNT_FAILED], 1),
    ([1], 0, ["[NFS-HEALTH] - 'vod nfs mount falhou'. Execute o ajuste manualmente."], 0),
])
def test_no_share_mounted(active_node, cloud, logs, sleeps, showmount, remount_status, tail, remounts):
    active_node.mounts(SYSTEM_MOUNTS)
    active_node.showmount(*showmount)
    active_node.remount(remount_status)
    one_pass(cloud, "threadCheckNFSHealth", sleeps)
    assert logs.messages() == [HEADER_NFS, NO_SHARE] + tail + NFS_CLOSING
    assert active_node.probed() == ["10.0.0.3"]
    assert len(active_node.remounts()) == remounts
    # The manual setting is not asked on this path.
    assert active_node.setting_queries() == [ACTIVE_Q, ACTIVE_Q]
    assert sleeps.periods == [3600]


def test_ping_failing_while_the_share_answers(active_node, cloud, logs, sleeps):
    active_node.mounts(mount_line("10.0.0.2", 2))
    active_node.ping(False)
    active_node.showmount(0)
    one_pass(cloud, "threadCheckNFSHealth", sleeps)
    assert logs.messages() == mounted_prefix(ping="FALHOU") + [
        "[NFS-HEALTH] - Conectividade ao NFS-SHARE respondendo normalmente. Nenhuma alteração foi realizada.",
    ] + NFS_CLOSING
    assert active_node.commands.calls("ping") == [["-c", "1", "10.0.0.2"]]
    assert active_node.probed() == ["10.0.0.2"]
    assert active_node.setting_queries() == [ACTIVE_Q, ACTIVE_Q]
    assert active_node.remounts() == []


RESPONSIVE = "[NFS-HEALTH] - Peer responsivo encontrado. {'id': 3, 'ip': '10.0.0.3', 'name': 'peer-c'}"
SET_PEERING = ("[NFS-HEALTH] - Ajuste a mudança manualmente com o comando 'vod nfs set-peering' e escolha o peer "
               "adequado")


@pytest.mark.parametrize("manual, best, showmount, remount_status, tail, probed, remounts", [
    # Peering set by hand: advice only, no search.
    (True, 3, [1], 0, MANUAL_ADVICE, ["10.0.0.2"], 0),
    # Best peer another server that answers: remount, success line only on success.
    (False, 3, [1, 0], 0, ["nfs share mounted\n", SWITCHED], ["10.0.0.2", "10.0.0.3"], 1),
    (False, 3, [1, 0], 1, [REMOUNT_FAILED], ["10.0.0.2", "10.0.0.3"], 1),
    # Best peer on the mounted server: not probed again; the search names the answering peer.
    (False, 2, [1, 1, 0], 0, [RESPONSIVE, SET_PEERING], ["10.0.0.2", "10.0.0.1", "10.0.0.3"], 0),
    # Best peer not answering, nor any other: the search finds nothing, no line.
    (False, 3, [1], 0, [], ["10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.3"], 0),
])
def test_failing_share(active_node, cloud, logs, sleeps, manual, best, showmount, remount_status, tail, probed,
                       remounts):
    active_node.mounts(mount_line("10.0.0.2", 2))
    active_node.ping(True)
    active_node.manual(manual)
    active_node.ranking([best])
    active_node.showmount(*showmount)
    active_node.remount(remount_status)
    one_pass(cloud, "threadCheckNFSHealth", sleeps)
    assert logs.messages() == mounted_prefix() + [SHARE_FAILED] + tail + NFS_CLOSING
    assert active_node.probed() == probed
    assert len(active_node.remounts()) == remounts
    assert active_node.setting_queries() == [ACTIVE_Q, ACTIVE_Q, MANUAL_Q]
    assert sleeps.periods == [3600]


def test_failed_settings_queries_read_as_true(node, cloud, logs, sleeps):
    node.settings_api.route("GET", ACTIVE_Q, Answer(500, "down"))
    node.settings_api.route("GET", MANUAL_Q, Answer(500, "down"))
    node.peers()
    node.ranking([3])
    node.remount()
    # A failing share with the manual query failing: treated as set by hand.
    node.mounts(mount_line("10.0.0.2", 2))
    node.showmount(1, 0)
    one_pass(cloud, "threadCheckNFSHealth", sleeps)
    messages = [m for m in logs.messages() if "500 Server Error" not in m]
    assert messages[0] == HEADER_NFS
    assert messages[-5:] == [SHARE_FAILED] + MANUAL_ADVICE + NFS_CLOSING
    assert node.remounts() == []
    # A missing share is remounted all the same when the best peer answers.
    node.mounts(SYSTEM_MOUNTS)
    node.showmount(0)
    one_pass(cloud, "threadCheckNFSHealth", sleeps, passes=2)
    assert len(node.remounts()) == 1


def test_share_on_a_named_server_writes_none_for_its_address(active_node, cloud, logs, sleeps):
    active_node.mounts(mount_line("nfs-2.example", 2))
    active_node.manual(True)
    one_pass(cloud, "threadCheckNFSHealth", sleeps)
    refused = "the address is not a text: None"
    prefix = mounted_prefix(server="None", ping="FALHOU")
    assert logs.messages() == prefix[:4] + [
        "[NFS-DIAG] - Erro ao verificar a acessibilidade do IP: " + refused,
        prefix[4],
        prefix[5],
        "[NFS-DIAG] - Erro ao executar o comando 'showmount': " + refused,
        SHARE_FAILED,
    ] + MANUAL_ADVICE + NFS_CLOSING
    assert active_node.commands.calls("ping") == [] and active_node.probed() == []


# The peer list cannot be fetched: the pass ends at get_best_peer, also with a healthy share.
@pytest.mark.parametrize("table", [mount_line("10.0.0.2", 2), SYSTEM_MOUNTS])
def test_peer_list_failing_ends_the_nfs_thread(active_node, cloud, logs, sleeps, table):
    active_node.central.route("GET", "/vod-cdns", Answer(500, '{"detail": "down"}'))
    active_node.mounts(table)
    active_node.showmount(0)
    with pytest.raises(TypeError):
        cloud.threadCheckNFSHealth()
    assert sleeps.periods == []
    assert logs.messages()[:2] == [HEADER_NFS, "response 500 detail: down"]
    assert NFS_CLOSING[0] not in logs.messages()
    assert active_node.probed() == []


def test_no_matching_peer(active_node, cloud, logs, sleeps):
    active_node.ranking([9])  # names no listed peer: best is None
    active_node.mounts(mount_line("10.0.0.2", 2))
    active_node.showmount(0)
    one_pass(cloud, "threadCheckNFSHealth", sleeps)  # a healthy share never reads it
    active_node.mounts(SYSTEM_MOUNTS)
    with pytest.raises(TypeError):
        cloud.threadCheckNFSHealth()
    assert sleeps.periods == [3600]


# ---- peering check --------------------------------------------------------------

PEERING_START = [
    HEADER_PEERING,
    "[VOD-CLOUD-CHECK] - Iniciada verificação do Vod-Cloud-Peering",
    "[VOD-CLOUD-CHECK] - Verificando melhor peer NFS..",
]


@pytest.mark.parametrize("peer_id, mounted", [(7, "7"), ("07", "7"), (7, "007")])
def test_best_peer_already_in_use(node, cloud, logs, sleeps, peer_id, mounted):
    node.active(True)
    node.peers([{"id": peer_id, "ip": "10.0.0.7", "name": "seven"}])
    node.ranking([peer_id])
    node.mounts(mount_line("10.0.0.7", mounted))
    one_pass(cloud, "threadCheckVodPeering", sleeps)
    assert logs.messages() == PEERING_START + ["[VOD-CLOUD-CHECK] - A melhor opção NFS já está sendo utilizada."] + \
        PEERING_CLOSING
    assert node.probed() == []
    assert sleeps.periods == [21600]


PEER_3 = ["[VOD-CLOUD-CHECK] - Melhor peer: ID 3 - peer-c",
          "[VOD-CLOUD-CHECK] - Testando conectividade para o IP 10.0.0.3..."]
SWITCHING = "[VOD-CLOUD-CHECK] - Executando troca de peer para opção mais adequada...\n"


@pytest.mark.parametrize("table, showmount, manual, remount_status, tail, remounts", [
    # Nothing mounted: the current id reads as 0.
    (SYSTEM_MOUNTS, [0], False, 0,
     [SWITCHING, "nfs share mounted\n", "[VOD-CLOUD-CHECK] - Troca do NFS-SERVER finalizada com sucesso."], 1),
    (mount_line("10.0.0.2", 2), [0], False, 1, [SWITCHING, REMOUNT_FAILED], 1),
    (mount_line("10.0.0.2", 2), [0], True, 0,
     ["[VOD-CLOUD-CHECK] - O NFS Server foi ajustado manualmente. Nenhuma alteração será realizada."], 0),
    (mount_line("10.0.0.2", 2), [1], False, 0,
     ["[VOD-CLOUD-CHECK] - Peer não está acessível para uso do NFS. Nenhuma alteração será realizada."], 0),
])
def test_another_best_peer(active_node, cloud, logs, sleeps, table, showmount, manual, remount_status, tail,
                           remounts):
    active_node.mounts(table)
    active_node.showmount(*showmount)
    active_node.manual(manual)
    active_node.remount(remount_status)
    one_pass(cloud, "threadCheckVodPeering", sleeps)
    assert logs.messages() == PEERING_START + PEER_3 + tail + PEERING_CLOSING
    assert active_node.probed() == ["10.0.0.3"]
    assert len(active_node.remounts()) == remounts
    expected_queries = [ACTIVE_Q] + ([MANUAL_Q] if showmount == [0] else [])
    assert active_node.setting_queries() == expected_queries


def test_failed_manual_query_keeps_the_peer(active_node, cloud, logs, sleeps):
    active_node.settings_api.route("GET", MANUAL_Q, Answer(500, "down"))
    active_node.mounts(mount_line("10.0.0.2", 2))
    active_node.showmount(0)
    one_pass(cloud, "threadCheckVodPeering", sleeps)
    assert "[VOD-CLOUD-CHECK] - O NFS Server foi ajustado manualmente. Nenhuma alteração será realizada." in \
        logs.messages()
    assert active_node.remounts() == []


@pytest.mark.parametrize("peers, ranking, failure", [
    (None, [3], TypeError),                                           # peer list fails
    ([{"id": "abc", "ip": "10.0.0.9", "name": "x"}], ["abc"], ValueError),  # id not an integer
    (PEERS, [9], TypeError),                                          # no ranking entry matches: None
])
def test_failures_end_the_peering_thread(active_node, cloud, logs, sleeps, peers, ranking, failure):
    if peers is None:
        active_node.central.route("GET", "/vod-cdns", Answer(404, "{}"))
    else:
        active_node.peers(peers)
    active_node.ranking(ranking)
    active_node.mounts(SYSTEM_MOUNTS)
    with pytest.raises(failure):
        cloud.threadCheckVodPeering()
    assert sleeps.periods == []
    assert PEERING_CLOSING[0] not in logs.messages()


# ---- start operations -------------------------------------------------------------

def test_start_operations_start_plain_threads_on_the_loops(node, cloud, logs, sleeps, monkeypatch):
    started = []

    class Recording(threading.Thread):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.target = kwargs.get("target")
            if getattr(self.target, "__self__", None) is cloud:
                started.append(self)

        def run(self):
            try:
                super().run()
            except LoopEnded:
                pass

    monkeypatch.setattr(threading, "Thread", Recording)
    node.active(False)
    sleeps.end_after(1)
    assert cloud.iniciaThreadCheckNFS() is None
    assert cloud.iniciaThreadCheckVodPeering() is None
    for thread in started:
        thread.join(10)
    assert [t.target.__name__ for t in started] == ["threadCheckNFSHealth", "threadCheckVodPeering"]
    assert not any(t.daemon for t in started)
    assert sorted(sleeps.periods) == [3600, 21600]
    assert logs.messages() == [INACTIVE, INACTIVE]


def test_both_loops_never_remount_at_the_same_moment(active_node, cloud, logs, sleeps, remount_overlaps):
    # At start-up with no share both loops remount when the best peer answers.
    active_node.mounts(SYSTEM_MOUNTS)
    active_node.showmount(0)
    active_node.commands.answer("sudo", {"stdout": "mounted\n", "delay": 1.0})
    sleeps.end_after(1)
    # The loops reach the remount through the object, so both can be held
    # until each has asked: the real remount then starts from both at once,
    # however long either pass took to get there.
    asked, returned = [], []
    both_asked = threading.Barrier(2, action=lambda: asked.append(time.monotonic()), timeout=30)
    remount = cloud.vod_nfs_automount

    def remount_when_both_asked():
        both_asked.wait()
        try:
            return remount()
        finally:
            returned.append(time.monotonic())

    cloud.vod_nfs_automount = remount_when_both_asked
    ended = {}

    def until_ended(name):
        try:
            getattr(cloud, name)()
        except BaseException as failure:
            ended[name] = failure

    names = ("threadCheckNFSHealth", "threadCheckVodPeering")
    threads = [threading.Thread(target=until_ended, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert [thread.is_alive() for thread in threads] == [False, False]
    assert {name: type(failure) for name, failure in ended.items()} == dict.fromkeys(names, LoopEnded), ended
    assert remount_overlaps() == []
    assert len(active_node.remounts()) == 2
    assert max(returned) - asked[0] >= 2.0  # the second remount waited for the first
    assert logs.messages().count("mounted\n") == 2
