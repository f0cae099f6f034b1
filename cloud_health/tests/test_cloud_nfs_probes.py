"""Mount-table readers, ping and showmount probes, the remount and the search
for an answering peer, with the fake programs of the node sandbox."""
import os
import pathlib
import threading
import time

import pytest

from cloud_node import (PEERS, SYSTEM_MOUNTS, cloud, cloud_module, mount_line, node,  # noqa: F401 (fixtures)
                        remount_overlaps)
from testing.fixtures import Ticker

FAKE_PROGRAM = pathlib.Path(__file__).resolve().parents[2] / "testing" / "fakes" / "fake_command.py"


@pytest.mark.parametrize("table, mountpoint, server, peer_id", [
    ("", None, None, False),
    (SYSTEM_MOUNTS, None, None, False),
    (SYSTEM_MOUNTS + mount_line("10.0.0.7", 7), "/home/kastrel/vod-cloud-7", "10.0.0.7", "7"),
    (mount_line("10.0.0.7", "007"), "/home/kastrel/vod-cloud-007", "10.0.0.7", "007"),
    # Two shares: each reader takes its own first match, here from different lines.
    (mount_line("nfs-3.example", 3) + mount_line("10.0.0.4", 4), "/home/kastrel/vod-cloud-3", "10.0.0.4", "3"),
    # Digits followed by a letter or an underscore are no mount point; the search goes on across lines.
    ("x on /home/kastrel/vod-cloud-7a type nfs\ny on /home/kastrel/vod-cloud-8 type nfs\n",
     "/home/kastrel/vod-cloud-8", None, "8"),
    ("x on /home/kastrel/vod-cloud-7_old type nfs\n", None, None, False),
    # A letter is a letter beyond ASCII too.
    ("x on /home/kastrel/vod-cloud-7é type nfs\n", None, None, False),
    ("x on /home/kastrel/vod-cloud-7é type nfs\ny on /home/kastrel/vod-cloud-9 type nfs\n",
     "/home/kastrel/vod-cloud-9", None, "9"),
    ("x on /home/kastrel/vod-cloud-12/sub type nfs\n", "/home/kastrel/vod-cloud-12", None, "12"),
    ("x on /home/kastrel/vod-cloud-5", "/home/kastrel/vod-cloud-5", None, "5"),
    # The server as a host name: no address.
    (mount_line("nfs-7.example", 7), "/home/kastrel/vod-cloud-7", None, "7"),
    ("999.1.2.3:/home/kastrel/vod-x on /mnt type nfs\n", None, "999.1.2.3", False),
])
def test_mount_table_readers(node, cloud, table, mountpoint, server, peer_id):
    node.mounts(table)
    assert cloud.get_mountpoint() == mountpoint
    assert cloud.get_mountpoint_ip() == server
    current = cloud.get_current_peer_id()
    assert current == peer_id and type(current) is type(peer_id)
    # Every reading runs `mount` anew, with no arguments.
    assert node.commands.calls("mount") == [[]] * 3


def test_failing_mount_reads_as_nothing(node, cloud):
    node.commands.answer("mount", {"stdout": "", "stderr": "mount: failed\n", "status": 1})
    assert cloud.get_mountpoint() is None
    assert cloud.get_mountpoint_ip() is None
    assert cloud.get_current_peer_id() is False


def test_mount_that_cannot_start_goes_to_the_caller(cloud, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        cloud.get_mountpoint()
    with pytest.raises(FileNotFoundError):
        cloud.get_current_peer_id()


@pytest.mark.parametrize("stdout, status, expected", [
    ("1 packets transmitted, 1 received, 0% packet loss\n", 1, True),
    ("1 packets transmitted, 1 received, 0% packet loss\n", 0, True),
    ("1 packets transmitted, 0 received, 100% packet loss\n", 0, False),
    ("", 2, False),
])
def test_ping_probe(node, cloud, logs, stdout, status, expected):
    node.commands.answer("ping", {"stdout": stdout, "status": status})
    assert cloud.check_ip_accessibility("10.0.0.7") is expected
    assert node.commands.calls("ping") == [["-c", "1", "10.0.0.7"]]
    assert logs.lines() == []


BAD_ADDRESSES = [
    (None, "the address is not a text: None"),
    (7, "the address is not a text: 7"),
    ("", "not a plain IPv4 address or host name: ''"),
    ("-f", "not a plain IPv4 address or host name: '-f'"),
    ("--help", "not a plain IPv4 address or host name: '--help'"),
    ("10.0.0.1 -x", "not a plain IPv4 address or host name: '10.0.0.1 -x'"),
    ("10.0.0.1;reboot", "not a plain IPv4 address or host name: '10.0.0.1;reboot'"),
    ("256.0.0.1", "not a plain IPv4 address or host name: '256.0.0.1'"),
    ("1.2.3.4.5", "not a plain IPv4 address or host name: '1.2.3.4.5'"),
    ("nfs-.example", "not a plain IPv4 address or host name: 'nfs-.example'"),
]


@pytest.mark.parametrize("address, failure", BAD_ADDRESSES)
def test_probes_refuse_what_is_no_plain_address(node, cloud, logs, address, failure):
    assert cloud.check_ip_accessibility(address) is False
    assert cloud.check_nfs_server_connection(address) is None
    assert node.commands.calls("ping") == []
    assert node.commands.calls("showmount") == []
    assert logs.lines() == [
        ("INFO", "[NFS-DIAG] - Erro ao verificar a acessibilidade do IP: " + failure),
        ("INFO", "[NFS-DIAG] - Erro ao executar o comando 'showmount': " + failure),
    ]


@pytest.mark.parametrize("address", ["10.0.0.7", "255.255.255.255", "nfs-1.example", "localhost", "a1.b-2.c3"])
def test_probes_pass_plain_addresses(node, cloud, address):
    cloud.check_ip_accessibility(address)
    assert cloud.check_nfs_server_connection(address) is True
    assert node.commands.calls("ping") == [["-c", "1", address]]
    assert node.commands.calls("showmount") == [["-e", address]]


@pytest.fixture
def fake_timeout(tmp_path, monkeypatch):
    """A fake `timeout` leading PATH, to see its whole argument vector."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "timeout").symlink_to(FAKE_PROGRAM)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")


def test_showmount_argument_vector(node, cloud, fake_timeout):
    assert cloud.check_nfs_server_connection("10.0.0.7") is True
    cloud.check_nfs_server_connection("10.0.0.8", 2, 9)
    assert node.commands.calls("timeout") == [
        ["-k", "4", "1", "showmount", "-e", "10.0.0.7"],
        ["-k", "9", "2", "showmount", "-e", "10.0.0.8"],
    ]


@pytest.mark.parametrize("answer, expected", [
    ({"status": 0, "stdout": "Export list for 10.0.0.7:\n/home/kastrel/vod *\n"}, True),
    ({"status": 1, "stderr": "clnt_create: RPC: Program not registered\n"}, None),
    ({"status": 0, "delay": 3}, None),  # no answer within 1 s: timeout stops it
])
def test_showmount_probe(node, cloud, logs, answer, expected):
    node.commands.answer("showmount", answer)
    started = time.monotonic()
    assert cloud.check_nfs_server_connection("10.0.0.7") is expected
    assert time.monotonic() - started < 2.5
    assert logs.lines() == []


def test_probes_without_their_programs(cloud, logs, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert cloud.check_ip_accessibility("10.0.0.7") is False
    assert cloud.check_nfs_server_connection("10.0.0.7") is None
    assert logs.lines() == [
        ("INFO", "[NFS-DIAG] - Erro ao verificar a acessibilidade do IP: [Errno 2] No such file or directory: 'ping'"),
        ("INFO", "[NFS-DIAG] - Erro ao executar o comando 'showmount': "
                 "[Errno 2] No such file or directory: 'timeout'"),
    ]


def test_remount_success_logs_its_output_as_one_record(node, cloud, logs):
    node.commands.answer("sudo", {"stdout": "mounting peer 3\ndone\n", "stderr": "warning: slow\n"})
    assert cloud.vod_nfs_automount() is True
    assert node.remounts() == [["vod", "nfs", "mount"]]
    [(level, message)] = logs.lines()
    assert level == "INFO"
    assert "mounting peer 3\ndone\n" in message and "warning: slow\n" in message
    assert len(message) == len("mounting peer 3\ndone\nwarning: slow\n")


@pytest.mark.parametrize("status", [1, 32])
def test_remount_failure(node, cloud, logs, status):
    node.commands.answer("sudo", {"stdout": "secret output", "stderr": "mount failed", "status": status})
    assert cloud.vod_nfs_automount() is False
    assert logs.lines() == [("INFO", f"Erro: command 'sudo vod nfs mount' ended with exit status {status}")]


def test_remounts_run_one_at_a_time_and_leave_the_gil_free(node, cloud, logs, remount_overlaps):
    node.commands.answer("sudo", {"stdout": "ok\n", "delay": 1.0})
    results = []
    callers = [threading.Thread(target=lambda: results.append(cloud.vod_nfs_automount())) for _ in range(2)]
    started = time.monotonic()
    with Ticker() as ticker:
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join(10)
    elapsed = time.monotonic() - started
    assert results == [True, True]
    assert remount_overlaps() == []
    assert elapsed >= 2.0  # the second remount waited for the first
    assert ticker.longest_gap() < 0.3


def test_search_gives_false_without_peers(node, cloud, logs):
    node.mounts(mount_line("10.0.0.2", 2))
    node.peers([])
    assert cloud.get_first_responsing_nfs_peer() is False
    node.central.close()
    assert cloud.get_first_responsing_nfs_peer() is False
    assert node.commands.calls("showmount") == []


@pytest.mark.parametrize("table, peers, answers, expected, probed", [
    # The mounted peer is skipped as integers: id 2 (number) against "2" (text).
    (mount_line("10.0.0.2", 2), PEERS, [1, 0], PEERS[2], ["10.0.0.1", "10.0.0.3"]),
    (mount_line("10.0.0.2", "02"), [{"id": "2", "ip": "10.0.0.2", "name": "b"}, PEERS[0]], [0],
     PEERS[0], ["10.0.0.1"]),
    (mount_line("10.0.0.2", 2), PEERS, [1], None, ["10.0.0.1", "10.0.0.3"]),
    (mount_line("10.0.0.2", 2), [PEERS[1]], [0], None, []),
    # Nothing mounted: only a peer with id 0 is left out.
    (SYSTEM_MOUNTS, [{"id": 0, "ip": "10.0.0.9", "name": "zero"}, PEERS[1]], [0], PEERS[1], ["10.0.0.2"]),
])
def test_search_for_an_answering_peer(node, cloud, table, peers, answers, expected, probed):
    node.mounts(table)
    node.peers(peers)
    node.showmount(*answers)
    assert cloud.get_first_responsing_nfs_peer() == expected
    assert node.probed() == probed


@pytest.mark.parametrize("peers, failure", [
    ([PEERS[0], {"ip": "10.0.0.5"}], KeyError),
    ([{"id": "x", "ip": "10.0.0.5"}], ValueError),
    ([{"id": 5, "name": "no-ip"}], KeyError),
])
def test_search_lets_bad_records_through(node, cloud, peers, failure):
    node.mounts(mount_line("10.0.0.2", 2))
    node.peers(peers)
    node.showmount(1)
    with pytest.raises(failure):
        cloud.get_first_responsing_nfs_peer()
