"""The node's surroundings as the tests and the demo node (testing/demo_node.py)
fake them: the node's fixed paths (fresh tmpfs inside testing/sandbox), the
central VOD API's host name (mapped to 127.0.0.1 there), and fake HTTP services.

A `FakeService` records each request and answers from a table keyed by
(method, path). Its server loop waits on the listening socket and on a pipe
that `close` writes to, so a service stops at once instead of at the next
poll."""
import http.server
import json
import os
import selectors
import threading
import time
import urllib.parse

NODE_PATHS = ["/usr/local/etc/vod", "/etc/nolu", "/var/backups/vod", "/var/www", "/var/db", "/home/kastrel"]
CENTRAL_VOD_API_HOST = "central.vod-api.nolu"

# Fake services wait with the real sleep, also while a test replaces it.
_real_sleep = time.sleep


class Answer:
    def __init__(self, status=200, body=b"", delay=0.0, headers=None, json_body=None, reason=None):
        self.status = status
        # The status line's reason phrase as raw bytes (HTTP allows any
        # ISO-8859-1 byte there); None gives the standard phrase.
        self.reason = reason
        if json_body is not None:
            body = json.dumps(json_body)
        self.body = body.encode() if isinstance(body, str) else body
        self.delay = delay
        self.headers = headers or {}


class Recorded:
    def __init__(self, method, target, headers, body):
        self.method = method
        parsed = urllib.parse.urlsplit(target)
        self.target = target
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.raw_query = parsed.query
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Recorded({self.method} {self.target})"


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler):
        super().__init__(address, handler)
        self._wake_read, self._wake_write = os.pipe()

    def serve_until_closed(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self, selectors.EVENT_READ)
            selector.register(self._wake_read, selectors.EVENT_READ)
            while True:
                ready = {key.fileobj for key, _ in selector.select()}
                if self._wake_read in ready:
                    return
                self._handle_request_noblock()

    def wake(self):
        os.write(self._wake_write, b"x")

    def server_close(self):
        super().server_close()
        os.close(self._wake_read)
        os.close(self._wake_write)


class FakeService:
    """Answers from a table keyed by (method, path); a list of answers is used
    in turn, its last one repeating. Unknown routes answer 404."""

    def __init__(self, host, port):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        # Called with (record, answer) once a request has been answered.
        self.on_answered = None
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                record = Recorded(self.command, self.path, dict(self.headers.items()), body)
                with service.lock:
                    service.requests.append(record)
                    answer = service._answer_for(record)
                if answer.delay:
                    _real_sleep(answer.delay)
                try:
                    if answer.reason is None:
                        self.send_response(answer.status)
                    else:
                        # The handler writes the phrase as ISO-8859-1: each byte as it is.
                        self.send_response(answer.status, answer.reason.decode("iso-8859-1"))
                    for name, value in answer.headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(answer.body)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(answer.body)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                if service.on_answered:
                    service.on_answered(record, answer)

            do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = _handle

        self.server = _Server((host, port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_until_closed, daemon=True)
        self.thread.start()

    def _answer_for(self, record):
        answers = self.routes.get((record.method, record.target)) or self.routes.get((record.method, record.path))
        if answers is None:
            return Answer(404, b'{"detail": "no route"}')
        if isinstance(answers, list):
            return answers.pop(0) if len(answers) > 1 else answers[0]
        return answers

    def route(self, method, path, *answers, **answer):
        """Answer `method path` (path alone, or with its query) with the given
        Answer objects in turn, or with one Answer(**answer)."""
        self.routes[(method, path)] = list(answers) if answers else [Answer(**answer)]

    def wait_for_requests(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.requests) >= count:
                    return list(self.requests)
            _real_sleep(0.01)
        raise AssertionError(f"expected {count} requests, got {self.requests}")

    def close(self):
        """Stops the service at once; requests being answered end on their own
        threads. A second call does nothing."""
        if self.thread.is_alive():
            self.server.wake()
            self.thread.join()
            self.server.server_close()
