"""A real browser (headless Chromium driven by playwright-core) through the
single sign-on and the cookie and cross-origin rules that protect it: the
tokens end in cookies the page cannot read, the page's own API calls carry
them, and a form on another site cannot post to the API.

Needs /usr/bin/chromium, node, nats-server and `npm install` in
tests/browser; skipped with the reason when any is missing."""
import http.server
import json
import os
import shutil
import socketserver
import subprocess
import threading
import time

import pytest

import support
from mock_gateway import Answer, MockGateway
from sso_env import NATS_SERVER, MockIdP, NatsServer, Pelrin

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "browser")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
NODE = shutil.which("node")

_missing = [what for what, ok in (
    ("chromium (Debian package chromium)", os.path.exists(CHROMIUM)),
    ("node", NODE is not None),
    ("nats-server", os.path.exists(NATS_SERVER)),
    ("tests/browser/node_modules (run npm install in tests/browser)",
     os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core"))),
) if not ok]
pytestmark = pytest.mark.skipif(bool(_missing), reason="browser test needs: " + ", ".join(_missing))

TOKENS = (b'{"accessToken":"AT-1","refreshToken":"RT-1","accessExpire":%d,"refreshExpire":%d}'
          % (int(time.time()) + 3600, int(time.time()) + 86400))


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"<!DOCTYPE html><title>another site</title><p>not the application</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class _BrowserTimeout(AssertionError):
    """The browser gave up waiting for an answer (seen once on a heavily loaded machine)."""


def test_sign_on_in_a_real_browser():
    # A browser step that times out is tried once more, from fresh peers, and
    # the first failure is printed: a hang that repeats still fails the test.
    try:
        _sign_on_flow()
    except _BrowserTimeout as first:
        print("browser step timed out, trying the whole flow once more:\n%s" % first)
        _sign_on_flow()


def _sign_on_flow():
    started = time.time()
    bus, idp, gw = NatsServer(), MockIdP(), MockGateway()
    other = _Server(("127.0.0.1", 0), _Quiet)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    pelrin = proc = None
    try:
        def gateway(req):
            if req.target.startswith("/api/v1/orgs/7/callback?"):
                return Answer(200, TOKENS)
            return Answer(200, b'{"things":[]}')
        gw.handler = gateway
        # The identity provider lives on a site of its own ("idp.test"), as it
        # does in real life, so the sign-on cookies cross sites on the way back.
        pelrin = Pelrin(bus.port, lambda req: {
            "orgId": 7, "hasIdp": True, "stateToken": "st:1",
            "loginURL": idp.login_url(req, "st:1", host="idp.test")})
        proc, port = support.start(["-log", "debug", "-enable-nats", "-nats-server", bus.url,
                                    "-api-hosts", gw.url])
        proc.wait_for("Connected to NATS")
        ui = "http://127.0.0.1:%d" % port
        cfg = {"ui": ui, "org": "blue", "attacker": "http://attacker.test:%d" % other.server_address[1],
               "resolve": "MAP idp.test 127.0.0.1, MAP attacker.test 127.0.0.1"}
        run = subprocess.run([NODE, os.path.join(BROWSER_DIR, "sso_flow.mjs")], cwd=BROWSER_DIR,
                             env=dict(os.environ, SSO_BROWSER_CONFIG=json.dumps(cfg), CHROMIUM=CHROMIUM),
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        facts = json.loads(run.stdout.strip().splitlines()[-1])
        if "error" in facts and "Timeout" in facts["error"]:
            raise _BrowserTimeout(facts["error"] + "\n" + proc.stdout())
        assert "error" not in facts, facts["error"] + "\n" + proc.stdout()

        assert facts["app"]["status"] == 200
        # /sso → identity provider → /sso/callback → /login/sso, the application.
        chain = facts["chain"]
        assert [c.split("?")[0] for c in chain] == [
            ui + "/sso", "http://idp.test:%d/authorize" % idp.port, ui + "/sso/callback", ui + "/login/sso"]
        assert facts["finalURL"] == ui + "/login/sso" and facts["finalStatus"] == 200
        assert pelrin.requests == [{"org": "blue", "callback": ui + "/sso/callback"}]

        # The tokens are HttpOnly: the page's script sees only zk-logged-in
        # (and the timeout cookie of the application).
        seen = dict(kv.split("=", 1) for kv in facts["documentCookie"].split("; ") if kv)
        assert "zk-logged-in" in seen
        assert "zk-at" not in seen and "zk-rt" not in seen
        assert not any(n.startswith("zk-sso-") for n in seen)
        cookies = {c["name"]: c for c in facts["cookies"]}
        assert cookies["zk-at"]["httpOnly"] and cookies["zk-rt"]["httpOnly"]
        assert not cookies["zk-logged-in"]["httpOnly"]
        assert "zk-sso-state" not in cookies and "zk-sso-tried" not in cookies

        # The page's own API call reaches the gateway with the token.
        assert facts["api"] == {"status": 200, "body": '{"things":[]}'}
        things = [r for r in gw.requests if r.target == "/api/v1/things"]
        assert things[0].method == "GET"
        assert things[0].header("Authorization") == "bearer AT-1"

        # A form on another site posting to the API is stopped by the guard;
        # the same form on the application's page goes through.
        assert facts["crossSitePost"] == {"status": 403, "body": "cross-origin request forbidden\n"}
        proc.wait_for("Rejected cross-origin request: method=POST path=/api/v1/things origin=\"http://attacker.test:%d\" "
                      "sec-fetch-site=\"cross-site\"" % other.server_address[1])
        assert facts["sameOriginPost"] == {"status": 200, "body": '{"things":[]}'}
        posts = [r for r in gw.requests if r.target == "/api/v1/things" and r.method == "POST"]
        assert len(posts) == 1
        assert posts[0].header("Authorization") == "bearer AT-1"
    finally:
        if proc:
            proc.stop()
        if pelrin:
            pelrin.close()
        other.shutdown()
        other.server_close()
        gw.stop()
        idp.stop()
        bus.stop()
        print("browser sign-on test took %.1f s" % (time.time() - started))
