"""One verification pass over 10 000 completed schedules (2 000 movies, the
rest 400 series of 20 episodes) against a fake local VOD API; prints the
pass's time and the worker process's peak memory.

Run inside the node sandbox from the repository root:
    ./testing/sandbox env PYTHONPATH=build/python /usr/bin/python3 download_verification/bench/verify_pass.py
"""
import http.server
import json
import logging
import os
import pathlib
import resource
import socket
import subprocess
import sys
import time
import types

PORT = 8000
DOWNLOADS = "/var/www/vod/downloads/"
MOVIES, SERIES, EPISODES = 2000, 400, 20
MISSING_MOVIES = 20       # every 100th movie has no directory
TORN_SERIES = 1           # the first series lacks one episode directory


def movie(n):
    return f"Movie {n:04d}"


def episode(series, n):
    return f"Serie {series:03d} E{n:02d}"


def series_id(series):
    return 1000 + series


def schedules():
    movies = [{"vod_id": movie(n), "id_multimedia": None} for n in range(MOVIES)]
    episodes = [{"vod_id": episode(s, e), "id_multimedia": series_id(s)}
                for s in range(SERIES) for e in range(EPISODES)]
    return movies + episodes


def database():
    return ([{"name": movie(n)} for n in range(MOVIES)] +
            [{"name": episode(s, e), "idMultimedia": series_id(s)} for s in range(SERIES) for e in range(EPISODES)])


def serve():
    answers = {
        "/schedules?status=COMPLETED": json.dumps(schedules()).encode(),
        "/vods": json.dumps(database()).encode(),
    }
    for s in range(SERIES):
        answers[f"/vods/multimedia/{series_id(s)}"] = json.dumps(
            [{"name": episode(s, e)} for e in range(EPISODES)]).encode()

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

    http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()


def make_downloads():
    root = pathlib.Path(DOWNLOADS)
    names = [movie(n) for n in range(MOVIES) if n % (MOVIES // MISSING_MOVIES) != 0]
    names += [episode(s, e) for s in range(SERIES) for e in range(EPISODES) if not (s < TORN_SERIES and e == 0)]
    for name in names:
        (root / name).mkdir(parents=True)
        (root / name / "video.mp4").write_bytes(b"")


def wait_for_service():
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("fake VOD API did not start")


class PassEnded(BaseException):
    pass


class Count(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record.getMessage())


def main():
    if os.environ.get("NOLU_VOD_IN_SANDBOX") != "1":
        raise SystemExit("run inside testing/sandbox")
    make_downloads()
    server = subprocess.Popen([sys.executable, __file__, "--serve"])
    try:
        wait_for_service()
        settings = types.ModuleType("nolu.vod.settings")
        settings.init = lambda: None
        settings.api_vod_ip, settings.api_vod_port, settings.path_download = "127.0.0.1", PORT, DOWNLOADS
        import nolu.vod
        sys.modules["nolu.vod.settings"] = nolu.vod.settings = settings
        records = Count()
        logging.getLogger().addHandler(records)
        from nolu.vod.storage import VerifyTitle

        def end_pass(seconds):
            raise PassEnded(seconds)

        time.sleep = end_pass
        worker = VerifyTitle()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        try:
            worker.verify_complete_list()
        except PassEnded:
            pass
        elapsed = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        rescheduled = sum("Rescheduling" in r or "Rescheduled" in r for r in records.records)
        print(f"schedules: {MOVIES + SERIES * EPISODES} ({MOVIES} movies, {SERIES} series of {EPISODES} episodes)")
        print(f"pass: {elapsed:.2f} s, rescheduled: {rescheduled}, records: {len(records.records)}")
        print(f"peak memory (max RSS) of the worker process: {peak / 1024:.1f} MiB "
              f"(before the pass: {before / 1024:.1f} MiB)")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    serve() if sys.argv[1:] == ["--serve"] else main()
