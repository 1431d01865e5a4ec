"""What a single sign-on test needs around ui-server: a nats-server, the
controller answering sign-on starts on the bus, a mock identity provider and
a tiny cookie-keeping client that follows redirects one hop at a time.

    bus = NatsServer()
    pelrin = Pelrin(bus.port, lambda req: {"orgId": 7, "hasIdp": True,
                                           "loginURL": idp.login_url(req), "stateToken": "tok"})
    idp = MockIdP()                      # sends the browser back with code and state
    b = Client()
    hop = b.get(url)                     # one request; cookies kept, no redirect followed
"""
import http.client
import http.server
import json
import os
import socketserver
import subprocess
import threading
import urllib.parse

import support
from nats_peer import Peer

NATS_SERVER = "/usr/sbin/nats-server"
SSO_SUBJECT = "v1.uiserver.sso"


class NatsServer:
    def __init__(self):
        self.port = support.free_port()
        self.p = subprocess.Popen([NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        support.wait_port(self.port)

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            self.p.wait(timeout=10)


class Pelrin:
    """Answers "v1.uiserver.sso" with whatever answer(request) gives (a dict,
    sent as JSON); records every request as the decoded JSON."""

    def __init__(self, port, answer):
        self.answer = answer
        self.requests = []
        self.peer = Peer(port, name="pelrin-test")
        self.peer.subscribe(SSO_SUBJECT, self._on)
        self.peer.flush()

    def _on(self, msg):
        req = json.loads(msg.data)
        self.requests.append(req)
        self.peer.publish(msg.reply, self.answer(req))

    def close(self):
        self.peer.close()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _IdPHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        idp = self.server.idp
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        idp.visits.append(self.path)
        if u.path != "/authorize" or "redirect_uri" not in q:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if idp.deny:
            back = {"error": "access_denied", "error_description": "The user said no",
                    "state": q.get("state", "")}
        else:
            back = {"code": idp.code, "state": idp.state_override or q.get("state", "")}
        self.send_response(302)
        self.send_header("Location", q["redirect_uri"] + "?" + urllib.parse.urlencode(back))
        self.send_header("Content-Length", "0")
        self.end_headers()


class MockIdP:
    """An identity provider on 127.0.0.1: GET /authorize?state=..&redirect_uri=..
    sends the browser back to redirect_uri with code and the same state (or,
    with deny set, with error and error_description)."""

    def __init__(self, code="CODE-1"):
        self.code = code
        self.deny = False
        self.state_override = None
        self.visits = []
        self._srv = _Server(("127.0.0.1", 0), _IdPHandler)
        self._srv.idp = self
        self.port = self._srv.server_address[1]
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)
        self._thread.start()

    def login_url(self, req, state, host="127.0.0.1"):
        """The authorization URL for a sign-on request of ui-server; `host` is
        the name the browser knows the identity provider by."""
        return "http://%s:%d/authorize?%s" % (host, self.port, urllib.parse.urlencode(
            {"client_id": "ui", "state": state, "redirect_uri": req["callback"]}))

    def stop(self):
        self._srv.shutdown()
        self._srv.server_close()


class Hop:
    def __init__(self, url, resp, body):
        self.url = url
        self.status = resp.status
        self.msg = resp.msg
        self.body = body

    @property
    def location(self):
        return self.msg.get("Location")

    def set_cookies(self):
        return self.msg.get_all("Set-Cookie") or []


class Client:
    """Keeps cookies by name (all hosts here are loopback and the tests use
    one ui-server per client) and sends them with every request to `ui_port`."""

    def __init__(self, ui_port):
        self.ui_port = ui_port
        self.cookies = {}

    def get(self, url, host=None, method="GET", headers=()):
        u = urllib.parse.urlsplit(url if "://" in url else "http://127.0.0.1:%d%s" % (self.ui_port, url))
        target = u.path + ("?" + u.query if u.query else "")
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        try:
            c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            c.putheader("Host", host or u.netloc)
            if u.port == self.ui_port and self.cookies:
                c.putheader("Cookie", "; ".join("%s=%s" % kv for kv in self.cookies.items()))
            for n, v in headers:
                c.putheader(n, v)
            c.endheaders()
            r = c.getresponse()
            hop = Hop(u.geturl(), r, r.read())
        finally:
            c.close()
        if u.port == self.ui_port:
            for line in hop.set_cookies():
                name, _, rest = line.partition("=")
                value = rest.split(";", 1)[0]
                if "Max-Age=0" in line:
                    self.cookies.pop(name, None)
                else:
                    self.cookies[name] = value
        return hop


def login_location(org=None, sso=None):
    q = [(k, v) for k, v in (("org", org), ("sso", sso)) if v]
    return "/login" + ("?" + urllib.parse.urlencode(q) if q else "")
