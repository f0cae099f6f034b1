#!/usr/bin/python3
"""Runs the whole service on a machine that is not a node: inside the node
sandbox (testing/sandbox, which it enters by itself), on a small seeded node
(engine configuration, node identity, settings, a few titles, download
folders, database files), against stand-ins of the node's services built
from the fakes the tests use. Every request a stand-in answers shows as one
line beside the service's own output. Ctrl-C (or SIGTERM) stops the service
and the stand-ins; nothing outside the sandbox is written.

Usage: demo_node.py   (the build tree is $NOLU_VOD_BUILD_DIR, else build/)
"""
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from testing.fake_node import CENTRAL_VOD_API_HOST, Answer, FakeService  # noqa: E402

SANDBOX = ROOT / "testing" / "sandbox"
BUILD_DIR = pathlib.Path(os.environ.get("NOLU_VOD_BUILD_DIR", ROOT / "build"))
LAUNCHER = BUILD_DIR / "bin" / "nolu-vod-conductor"
DOWNLOADS = "/var/www/vod/downloads/"

# The local VOD API's title database and catalogue: movies, and the series
# "Ondas" (multimedia id 7) of two episodes.
TITLES = [
    {"name": "Aurora", "size": 1200, "idMultimedia": None},
    {"name": "Borealis", "size": 900, "idMultimedia": None},
    {"name": "Cascata", "size": 700, "idMultimedia": None},
    {"name": "Delta", "size": 1500, "idMultimedia": None},
    {"name": "Estrela", "size": 1000, "idMultimedia": None},
    {"name": "Ondas-E1", "size": 300, "idMultimedia": 7},
    {"name": "Ondas-E2", "size": 300, "idMultimedia": 7},
]
# Held by the node: Cascata is withdrawn; Delta's download folder is missing,
# and so is that of the second episode of Ondas.
LOCAL_TITLES = [
    {"name": "Aurora", "size": 1200},
    {"name": "Cascata", "size": 700, "available": False},
    {"name": "Delta", "size": 1500},
    {"name": "Ondas-E1", "size": 300},
]
DOWNLOADED = {"Aurora": ["Aurora.mp4"], "Ondas-E1": ["Ondas-E1.mp4"]}
# Files the backup worker packs.
NODE_FILES = {
    "/var/db/vod-am/media.db": "media (am)\n",
    "/var/db/vod-am/core.db": "core (am)\n",
    "/var/db/vod/media.db": "media\n",
    "/var/db/vod/core.db": "core\n",
    "/usr/local/etc/vod/edges.json": "[]\n",
    "/usr/local/etc/vod/vod.json": "{}\n",
    "/usr/local/etc/vod/broker.yml": "broker: 127.0.0.1\n",
}


def say(text):
    with OUTPUT:
        sys.stdout.write("demo node: " + text + "\n")
        sys.stdout.flush()


OUTPUT = threading.Lock()


def seed():
    """The node's files, on the sandbox's fresh node paths."""
    files = dict(NODE_FILES)
    files["/usr/local/etc/vod/engine.yml"] = "origin: 127.0.0.1\nport: 80\n"
    files["/etc/nolu/node.uuid"] = "0d3c5e9a-demo-node\n"
    files["/usr/local/etc/vod/settings.json"] = json.dumps({
        "api_vod_ip": "127.0.0.1", "api_vod_port": 8000, "api_peer_vod_ip": "127.0.0.1",
        "path_download": DOWNLOADS, "priority_sync": True}) + "\n"
    for title, names in DOWNLOADED.items():
        for name in names:
            files[DOWNLOADS + title + "/" + name] = "frames of " + title + "\n"
    for path, content in files.items():
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    pathlib.Path("/var/backups/vod").mkdir(parents=True, exist_ok=True)


def local_vod_api():
    """The node's local VOD API: what the node client, the verification, the
    bulk scheduler and the settings queries ask for."""
    api = FakeService("127.0.0.1", 8000)
    api.route("GET", "/vods", json_body=TITLES)
    api.route("GET", "/vods/priority", json_body=[{"id": 1, "name_vod": "Aurora"}, {"id": 2, "name_vod": "Borealis"},
                                                  {"id": 3, "name_vod": "Estrela"}])
    api.route("GET", "/vods/locations", json_body=[{"name": "Aurora", "location": "local"},
                                                   {"name": "Cascata", "location": "cloud"}])
    api.route("GET", "/vods/local", json_body=LOCAL_TITLES)
    api.route("GET", "/vods/minimal", json_body=[{"name": title["name"]} for title in TITLES])
    api.route("GET", "/vods/availables", json_body=True)
    api.route("POST", "/schedules", json_body={"scheduled": 2})
    api.route("POST", "/schedule-all", json_body={"message": "every title scheduled in the cloud"})
    api.route("DELETE", "/vods", json_body={"deleted": 1})
    api.route("GET", "/schedules?status=COMPLETED", json_body=[
        {"vod_id": "Aurora"}, {"vod_id": "Delta"}, {"vod_id": "Ondas", "id_multimedia": 7}])
    api.route("GET", "/vods/multimedia/7", json_body=[{"name": "Ondas-E1"}, {"name": "Ondas-E2"}])
    api.route("PATCH", "/schedule/Delta", json_body={})
    api.route("PATCH", "/schedule/Ondas", json_body={})
    api.route("GET", "/settings?key=automatic_vods_download", json_body={"automatic_vods_download": True})
    api.route("DELETE", "/schedules/cleanup", json_body={"message": "1 failed schedule removed"})
    return api


def vod_api():
    """The VOD API on localhost port 6000 that the image requeue asks."""
    api = FakeService("127.0.0.1", 6000)
    api.route("GET", "/vods/verify/missing_images", json_body={"missing": ["Borealis", "Ondas-E2"]})
    api.route("GET", "/files", json_body=[
        {"name": title["name"], "status": "Completed", "id_multimedia": title["idMultimedia"],
         "titleMetadata": {"title": title["name"]}} for title in TITLES])
    api.route("POST", "/schedules", Answer(201, json_body={"scheduled": True}))
    return api


def central_vod_api():
    api = FakeService("127.0.0.1", 5124)
    api.route("GET", "/info/minimal", json_body=[
        {"name": title["name"], "id_multimedia": title["idMultimedia"]} for title in TITLES])
    return api


def backup_store():
    """The origin server's backup store (port 3001 of the engine's origin)."""
    store = FakeService("127.0.0.1", 3001)
    store.route("GET", "/backups", json_body=[])
    store.route("POST", "/backups", json_body={"saved": True})
    return store


def show_requests(service, name):
    def answered(record, answer):
        say(f"{name} answered {record.method} {record.target}: {answer.status}")
    service.on_answered = answered


class Stop(Exception):
    pass


def on_term(signum, frame):
    raise Stop()


def main():
    if os.environ.get("NOLU_VOD_IN_SANDBOX") != "1":
        os.execv(str(SANDBOX), [str(SANDBOX), sys.executable, str(pathlib.Path(__file__).resolve())] + sys.argv[1:])
    if not LAUNCHER.exists():
        sys.exit(f"demo node: {LAUNCHER} is missing; build first (scripts/build)")
    # Ctrl-C ends the demo also where it was started with SIGINT ignored (in
    # the background of a script).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_term)
    seed()
    services = []
    for start, name in [(local_vod_api, "local VOD API 127.0.0.1:8000"), (vod_api, "VOD API localhost:6000"),
                        (central_vod_api, f"central VOD API {CENTRAL_VOD_API_HOST}:5124"),
                        (backup_store, "backup store 127.0.0.1:3001")]:
        service = start()
        show_requests(service, name)
        services.append(service)
    say("stand-ins of the node's services listen; starting the service " + str(LAUNCHER))
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    # Its own session, so that Ctrl-C reaches the demo, which stops it; and
    # it goes with the demo should the demo be killed.
    service = subprocess.Popen(["/usr/bin/setpriv", "--pdeathsig", "KILL", "--", str(LAUNCHER)],
                               start_new_session=True, env=env)
    status = 0
    try:
        status = service.wait()
        say(f"the service ended by itself, status {status}")
    except (KeyboardInterrupt, Stop) as stop:
        status = 130 if isinstance(stop, KeyboardInterrupt) else 143
        say("stopping the service and the stand-ins")
        service.terminate()
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
    for stand_in in services:
        stand_in.close()
    say("stopped")
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
