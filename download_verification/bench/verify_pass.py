"""One verification pass over 2 000 / 20 000 / 200 000 completed schedules
against a fake local VOD API, beside a plain host version of the same pass and
the pass's floor.

Per size n: n / 5 movies, the rest series of 20 episodes; every 100th movie
has no directory and the first series lacks one episode directory. "ours" is
VerifyTitle's pass; "plain" the same pass in plain host code (http.client,
os.path, os.scandir); "floor" what no pass can avoid: json.loads of every
reply, each tested directory listed to its first entry (os.scandir and one
next: open, fstat, getdents64, close) and one bare HTTP exchange (connect,
send, read to the end, close) per request. Only the worker process is
measured (the fake API is another process). Each run is a child process of
its own; medians of five.

Run inside the node sandbox from the repository root:
    ./testing/sandbox env PYTHONPATH=build/python /usr/bin/python3 download_verification/bench/verify_pass.py [--repeat N] [--sizes 2000]
"""
import http.client
import http.server
import json
import logging
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "bench"))
import harness  # noqa: E402
from harness import decoding  # noqa: E402

PORT = 8000
DOWNLOADS = "/var/www/vod/downloads/"
EPISODES = 20
TAG = "[VOD-CONDUCTOR] - "


def shape(n):
    movies = n // 5
    return movies, (n - movies) // EPISODES


def movie(k):
    return f"Movie {k:06d}"


def episode(series, k):
    return f"Serie {series:05d} E{k:02d}"


def series_id(series):
    return 1000 + series


def schedules(n):
    movies, series = shape(n)
    return ([{"vod_id": movie(k), "id_multimedia": None} for k in range(movies)] +
            [{"vod_id": episode(s, e), "id_multimedia": series_id(s)} for s in range(series) for e in range(EPISODES)])


def database(n):
    movies, series = shape(n)
    return ([{"name": movie(k)} for k in range(movies)] +
            [{"name": episode(s, e), "idMultimedia": series_id(s)} for s in range(series) for e in range(EPISODES)])


def serve(n):
    movies, series = shape(n)
    answers = {
        "/schedules?status=COMPLETED": json.dumps(schedules(n)).encode(),
        "/vods": json.dumps(database(n)).encode(),
    }
    for s in range(series):
        answers[f"/vods/multimedia/{series_id(s)}"] = json.dumps([{"name": episode(s, e)} for e in range(EPISODES)]).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            body = answers.get(self.path)
            self.answer(200 if body is not None else 404, body or b"{}")

        def do_PATCH(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.answer(200 if self.path.startswith("/schedule/") else 404, b"{}")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.request_queue_size = 128
    server.serve_forever()


def make_downloads(n):
    movies, series = shape(n)
    root = pathlib.Path(DOWNLOADS)
    shutil.rmtree(root, ignore_errors=True)
    names = [movie(k) for k in range(movies) if k % 100 != 0]
    names += [episode(s, e) for s in range(series) for e in range(EPISODES) if not (s == 0 and e == 0)]
    for name in names:
        (root / name).mkdir(parents=True)
        (root / name / "video.mp4").write_bytes(b"")


def wait_for_service():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("fake VOD API did not start")


def setup(n):
    make_downloads(n)
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(n)])
    wait_for_service()

    def teardown():
        server.terminate()
        server.wait()
    return teardown


class PassEnded(BaseException):
    pass


class Count(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = 0

    def emit(self, record):
        self.lines += "Reschedul" in record.getMessage()


def decoding_json_module():
    """json.loads as the worker calls it, noted as a decoding window."""
    loads = json.loads

    def noted(*args, **kwargs):
        return decoding(loads, *args, **kwargs)
    json.loads = noted


# ---- the plain pass --------------------------------------------------------------

def plain_pass(n):
    """The verification pass written in plain host code from the same rules."""
    logger = logging.getLogger()
    base = ("127.0.0.1", PORT)

    def request(method, path, body=None):
        connection = http.client.HTTPConnection(*base, timeout=1800)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read()
            if response.status >= 400:
                raise OSError(f"{response.status} for {path}")
            return json.loads(data)
        finally:
            connection.close()

    def get_list(path):
        try:
            return request("GET", path) or []
        except Exception as failure:
            logger.warning("%s", failure)
            return []

    def check_vod_folder(vod_id):
        path = DOWNLOADS + vod_id
        if not os.path.exists(path) or not os.path.isdir(path):
            return False
        with os.scandir(path) as listing:
            return next(listing, None) is not None

    def change_status(name, alert):
        try:
            request("PATCH", "/schedule/" + name.replace(" ", "%20"),
                    json.dumps({"status": "WAITING", "alert_message": alert}))
        except Exception as failure:
            logger.warning("%s", failure)

    completed = get_list("/schedules?status=COMPLETED")
    names = {vod["name"] for vod in get_list("/vods")}
    ids = {vod["idMultimedia"] for vod in get_list("/vods") if vod.get("idMultimedia") is not None}
    episodes_of = {}
    for schedule in completed:
        vod_id, series = schedule["vod_id"], schedule.get("id_multimedia")
        if series is None:
            if not check_vod_folder(vod_id):
                logger.warning(TAG + "Rescheduling %s: missing local files or directory", vod_id)
                change_status(vod_id, "Rescheduled due to missing local files or directory")
            elif vod_id not in names:
                logger.warning(TAG + "Rescheduling  %s: missing vod data on database", vod_id)
                change_status(vod_id, "Rescheduled due to inconsistencies on database entries")
            continue
        if series not in episodes_of:
            episodes_of[series] = [e["name"] for e in get_list(f"/vods/multimedia/{series}") if e.get("name")]
        episode_names = episodes_of[series]
        if not episode_names:
            logger.warning(TAG + "Rescheduling %s: id_multimedia=%s without any episodes on database", vod_id, series)
            change_status(vod_id, f"Reagendado: id_multimedia={series} without any episodes on database")
            continue
        missing = [name for name in episode_names if not check_vod_folder(name)]
        if missing:
            logger.warning(TAG + "Rescheduling serie %s ", vod_id)
            change_status(vod_id, f"Rescheduled due to {len(missing)} episode(s) missing on local disk")
        elif series not in ids:
            logger.warning(TAG + "Rescheduled %s: id_multimedia=%s not found on database", vod_id, series)
            change_status(vod_id, f"Resc id_multimedia={series} not found on database")


# ---- the floor -------------------------------------------------------------------

def bare_exchange(method, path, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=1800) as connection:
        connection.sendall(head + body)
        chunks = []
        while True:
            chunk = connection.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    reply = b"".join(chunks)
    return reply[reply.index(b"\r\n\r\n") + 4:]


def lists_an_entry(path):
    try:
        with os.scandir(path) as listing:
            return next(listing, None) is not None
    except FileNotFoundError:
        return False


def floor_pass(n):
    movies, series = shape(n)
    loads = json.loads
    completed = decoding(loads, bare_exchange("GET", "/schedules?status=COMPLETED"))
    decoding(loads, bare_exchange("GET", "/vods"))
    decoding(loads, bare_exchange("GET", "/vods"))
    episodes_of = {}
    patches = 0
    for schedule in completed:
        series_key = schedule["id_multimedia"]
        if series_key is None:
            patches += not lists_an_entry(DOWNLOADS + schedule["vod_id"])
            continue
        if series_key not in episodes_of:
            episodes_of[series_key] = [e["name"] for e in decoding(loads, bare_exchange("GET", f"/vods/multimedia/{series_key}"))]
        torn = False
        for name in episodes_of[series_key]:
            torn |= not lists_an_entry(DOWNLOADS + name)
        patches += torn
    body = json.dumps({"status": "WAITING", "alert_message": "Rescheduled"}).encode()
    for _ in range(patches):
        decoding(loads, bare_exchange("PATCH", "/schedule/x", body))
    return patches


def run_one(n, variant, measure):
    settings = types.ModuleType("nolu.vod.settings")
    settings.init = lambda: None
    settings.api_vod_ip, settings.api_vod_port, settings.path_download = "127.0.0.1", PORT, DOWNLOADS
    import nolu.vod
    sys.modules["nolu.vod.settings"] = nolu.vod.settings = settings
    count = Count()
    logging.getLogger().addHandler(count)
    if variant == "ours":
        from nolu.vod.storage import VerifyTitle
        decoding_json_module()

        def end_pass(seconds):
            raise PassEnded(seconds)
        time.sleep = end_pass
        worker = VerifyTitle()

        def run():
            try:
                worker.verify_complete_list()
            except PassEnded:
                pass
        figures, _ = measure(run)
        rescheduled = count.lines
    elif variant == "plain":
        decoding_json_module()
        figures, _ = measure(lambda: plain_pass(n))
        rescheduled = count.lines
    else:
        figures, rescheduled = measure(lambda: floor_pass(n))
    figures["rescheduled"] = rescheduled
    return figures


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(int(sys.argv[2]))
    else:
        if os.environ.get("NOLU_VOD_IN_SANDBOX") != "1":
            raise SystemExit("run inside testing/sandbox")
        harness.main(("ours", "plain", "floor"), (2000, 20000, 200000), run_one,
                     ratios=(("ours / plain", "ours", "plain"), ("ours / floor", "ours", "floor")), setup=setup)
