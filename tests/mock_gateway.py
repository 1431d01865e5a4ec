"""A scriptable stand-in for the API gateway, for black-box tests.

MockGateway listens on 127.0.0.1 (a free port), serves each connection on a
thread of its own with HTTP/1.1 keep-alive, records every request it gets
(method, request target, header lines in order, body with chunked framing
removed) and answers as the test scripts it:

    gw = MockGateway()
    gw.answer(200, b'{"ok":true}', {"X-Query-Count": "3"})   # every request
    gw.push(503, b'{}', delay=1.0)                              # next request only
    gw.handler = lambda req: Answer(200, req.body)              # computed answers
    ... gw.requests[-1].headers ...
    gw.stop()

An Answer with cut=True declares a longer body than it sends and closes the
connection, to play a gateway that dies in the middle of its answer.
"""
import http.server
import os
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time


class Answer:
    def __init__(self, status=200, body=b"{}", headers=None, delay=0.0, cut=False):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list((headers or {}).items()) if isinstance(headers, dict) else list(headers or [])
        self.delay = delay
        self.cut = cut


class Request:
    def __init__(self, method, target, headers, body, peer):
        self.method = method
        self.target = target
        self.headers = headers  # list of (name, value) as received
        self.body = body
        self.peer = peer

    def header_names(self):
        return [n.lower() for n, _ in self.headers]

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "Request(%s %s %r)" % (self.method, self.target, self.headers)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client (ui-server) that gave up on a slow answer is part of the
        # tests, not a failure of the mock.
        import sys
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output clean
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        gw = self.server.gateway
        body = self._read_body()
        req = Request(self.command, self.path, list(self.headers.items()), body, self.client_address)
        with gw.lock:
            gw.requests.append(req)
            gw.connections.add(self.client_address)
            if gw.queue:
                ans = gw.queue.pop(0)
            elif gw.handler is not None:
                ans = None
            else:
                ans = gw.default
        if ans is None:
            ans = gw.handler(req)
        if ans.delay:
            time.sleep(ans.delay)
        self.send_response_only(ans.status)
        names = set()
        for n, v in ans.headers:
            self.send_header(n, v)
            names.add(n.lower())
        if ans.cut:
            self.send_header("Content-Length", str(len(ans.body) + 100))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(ans.body)
            self.wfile.flush()
            self.close_connection = True
            return
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(ans.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(ans.body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


def _self_signed(directory):
    """A throw-away certificate for 127.0.0.1, made with the openssl tool."""
    cert, key = os.path.join(directory, "gw.crt"), os.path.join(directory, "gw.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class MockGateway:
    def __init__(self, tls=False):
        self.lock = threading.Lock()
        self.requests = []
        self.connections = set()  # peer addresses seen: one per gateway connection
        self.queue = []
        self.handler = None
        self.default = Answer()
        self._srv = _Server(("127.0.0.1", 0), _Handler)
        self._srv.gateway = self
        self.port = self._srv.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        if tls:
            self._dir = tempfile.mkdtemp(prefix="mock-gw-")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*_self_signed(self._dir))
            self._srv.socket = ctx.wrap_socket(self._srv.socket, server_side=True)
            self.url = "https://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, status=200, body=b"{}", headers=None, delay=0.0, cut=False):
        """Sets the answer to every request not otherwise scripted."""
        self.default = Answer(status, body, headers, delay, cut)

    def push(self, status=200, body=b"{}", headers=None, delay=0.0, cut=False):
        """Queues an answer for the next request only."""
        with self.lock:
            self.queue.append(Answer(status, body, headers, delay, cut))

    def wait_requests(self, n, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if len(self.requests) >= n:
                    return list(self.requests)
            time.sleep(0.01)
        raise AssertionError("gateway got %d requests, wanted %d" % (len(self.requests), n))

    def stop(self):
        self._srv.shutdown()
        self._srv.server_close()
