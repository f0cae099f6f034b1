"""The node around the cloud health worker in its tests: the local VOD API's
settings query on port 8000, the central peer list on port 80, the peer
metric service on port 5050, and the fake mount, ping, showmount and sudo."""
import functools
import json
import os

import pytest

from testing.fixtures import Answer

PEERS = [
    {"id": 1, "ip": "10.0.0.1", "name": "peer-a", "region": "north"},
    {"id": 2, "ip": "10.0.0.2", "name": "peer-b"},
    {"id": 3, "ip": "10.0.0.3", "name": "peer-c"},
]

HEADER_PEERING = "\n" + "=" * 27 + " [VOD-CLOUD-CHECK] " + "=" * 34 + "\n"
HEADER_NFS = "\n" + "=" * 27 + " [NFS-HEALTH-CHECK] " + "=" * 34 + "\n"
FOOTER = "\n" + "=" * 80 + "\n"
INACTIVE = "[VOD-CLOUD-CHECK] - Vod Cloud não está ativado. Nenhuma validação adicional será realizada"


def mount_line(server, peer_id):
    return f"{server}:/home/kastrel/vod on /home/kastrel/vod-cloud-{peer_id} type nfs4 (rw,relatime,vers=4.2)\n"


SYSTEM_MOUNTS = "proc on /proc type proc (rw,nosuid)\n/dev/sda1 on / type ext4 (rw,relatime)\n"


class Node:
    """Each service starts on first use; one never used is not listening."""

    def __init__(self, http_service, fake_commands):
        self._start = http_service
        self.commands = fake_commands

    @functools.cached_property
    def settings_api(self):
        return self._start(8000)

    @functools.cached_property
    def central(self):
        return self._start(80)

    @functools.cached_property
    def metric(self):
        return self._start(5050)

    def setting(self, key, *values, status=200):
        """The settings query for `key` answers {key: value} for each value in turn."""
        answers = [Answer(status, json_body={key: value}) for value in values]
        self.settings_api.route("GET", f"/settings?key={key}", *answers)

    def active(self, *values):
        self.setting("isVodCloudActive", *values)

    def manual(self, *values):
        self.setting("isNfsPeerManualSet", *values)

    def peers(self, peers=PEERS, status=200):
        self.central.route("GET", "/vod-cdns", status=status, json_body=peers)

    def ranking(self, ids, status=200):
        self.metric.route("POST", "/metric/cdns", status=status, json_body=[{"id": i, "score": 1} for i in ids])

    def mounts(self, table):
        self.commands.answer("mount", {"stdout": table})

    def showmount(self, *statuses):
        self.commands.answer("showmount", *[{"status": s} for s in statuses])

    def ping(self, received):
        line = "1 packets transmitted, 1 received, 0% packet loss" if received else \
            "1 packets transmitted, 0 received, 100% packet loss"
        self.commands.answer("ping", {"stdout": f"PING x\n{line}\n", "status": 0 if received else 1})

    def remount(self, status=0, output="nfs share mounted\n"):
        self.commands.answer("sudo", {"stdout": output, "status": status})

    def probed(self):
        """Addresses given to showmount, in order."""
        return [call[-1] for call in self.commands.calls("showmount")]

    def remounts(self):
        return self.commands.calls("sudo")

    def setting_queries(self):
        return [r.target for r in self.settings_api.requests]


@pytest.fixture
def node(http_service, fake_commands):
    return Node(http_service, fake_commands)


# Stands in front of the fake sudo on PATH. mkdir either makes the marker or
# finds it there, atomically: a remount that starts while another one still
# runs is noted, with no clock and no timing margin involved.
REMOUNT_WATCH = """#!/bin/bash
state=$NOLU_VOD_FAKE_STATE
if ! mkdir "$state/remount.running" 2>/dev/null; then
  echo "$*" >> "$state/remount.overlaps"
fi
"$NOLU_VOD_FAKE_BIN/sudo" "$@"
status=$?
rmdir "$state/remount.running" 2>/dev/null
exit $status
"""


@pytest.fixture
def remount_overlaps(fake_commands, tmp_path, monkeypatch):
    """Watches the remounts; call it for the argument lines of each remount
    that started while another one was running."""
    bin_dir = tmp_path / "remount-watch"
    bin_dir.mkdir()
    watch = bin_dir / "sudo"
    watch.write_text(REMOUNT_WATCH)
    watch.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    overlaps = fake_commands.state / "remount.overlaps"
    return lambda: overlaps.read_text().splitlines() if overlaps.exists() else []


@pytest.fixture
def cloud_module(node_modules):
    import nolu.vod.cloud as module
    return module


@pytest.fixture
def cloud(cloud_module, logs):
    return cloud_module.VODCloud()


def ranking_body(request):
    return json.loads(request.body)
