"""Single sign-on through the real binary: a real nats-server with the test
answering for the controller, a mock identity provider and a mock gateway,
all on the loopback."""
import os
import re
import time

import pytest

import support
from mock_gateway import Answer, MockGateway
from sso_env import NATS_SERVER, Client, MockIdP, NatsServer, Pelrin, login_location

pytestmark = pytest.mark.skipif(not os.path.exists(NATS_SERVER), reason="nats-server not installed")

TOKENS = (b'{"accessToken":"AT-1","refreshToken":"RT-1","accessExpire":1781596993,'
          b'"refreshExpire":1782201793}')
SSO_COOKIE = re.compile(r"^(zk-sso-(?:tried|state))=([^;]*); Path=/; Expires=[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} "
                        r"\d{4} \d\d:\d\d:\d\d GMT; Max-Age=300; HttpOnly; SameSite=Lax$")
CLEARED = "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"
STAMP = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] ")


class World:
    """One ui-server on the bus with the controller, identity provider and
    gateway it talks to; `answer` decides the controller's replies."""

    def __init__(self, extra_args=()):
        self.bus = NatsServer()
        self.idp = MockIdP()
        self.gw = MockGateway()
        self.gw.handler = self._gateway
        self.gw_answer = lambda req: Answer(200, TOKENS)
        self.answer = self.default_answer
        self.pelrin = Pelrin(self.bus.port, lambda req: self.answer(req))
        self.proc, self.port = support.start(
            ["-log", "debug", "-enable-nats", "-nats-server", self.bus.url, "-nats-timeout", "3s",
             "-nats-reconnect-time", "200ms", "-api-hosts", self.gw.url, "-secure-cookies=false",
             "-sso-org-hosts", "portal.example=green"] + list(extra_args))
        self.proc.wait_for("Connected to NATS")

    def _gateway(self, req):
        return self.gw_answer(req)

    def default_answer(self, req):
        return {"orgId": 7, "hasIdp": True, "loginURL": self.idp.login_url(req, "st:ate:1"),
                "stateToken": "st:ate:1"}

    def client(self):
        return Client(self.port)

    def log_since(self, mark):
        """The log after `mark`, without timestamps."""
        return STAMP.sub("", self.proc.stdout()[mark:])

    def mark(self):
        return len(self.proc.stdout())

    def wait_log(self, mark, text, timeout=10.0):
        """Waits for `text` in what the server logged after `mark`; gives that part."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.log_since(mark)
            if text in got:
                return got
            time.sleep(0.02)
        raise AssertionError("%r not logged:\n%s" % (text, self.log_since(mark)))

    def stop(self):
        self.proc.stop()
        self.pelrin.close()
        self.gw.stop()
        self.idp.stop()
        self.bus.stop()


@pytest.fixture(scope="module")
def world():
    w = World()
    yield w
    w.stop()


@pytest.fixture
def fresh(world):
    """The shared world put back to its normal answers."""
    world.answer = world.default_answer
    world.gw_answer = lambda req: Answer(200, TOKENS)
    world.idp.deny = False
    world.idp.state_override = None
    return world


def test_round_trip_ends_logged_in(fresh):
    w = fresh
    b = w.client()
    asked, called = len(w.pelrin.requests), len(w.gw.requests)
    mark = w.mark()

    start = b.get("/sso?org=blue+team")
    assert start.status == 302
    assert start.location.startswith("http://127.0.0.1:%d/authorize?" % w.idp.port)
    assert start.msg.get("Cache-Control") == "no-store"
    lines = start.set_cookies()
    assert [SSO_COOKIE.match(l).group(1, 2) for l in lines] == [
        ("zk-sso-tried", "1"), ("zk-sso-state", "7:blue+team:st:ate:1")]
    assert w.pelrin.requests[asked:] == [
        {"org": "blue team", "callback": "http://127.0.0.1:%d/sso/callback" % w.port}]

    back = b.get(start.location)  # the identity provider sends the browser home
    assert back.status == 302
    assert back.location.startswith("http://127.0.0.1:%d/sso/callback?" % w.port)

    done = b.get(back.location)
    assert done.status == 302
    assert done.location == "/login/sso"
    assert done.msg.get("Cache-Control") == "no-store"
    assert done.body == b""
    lines = done.set_cookies()
    assert [l.split("=", 1)[0] for l in lines] == [
        "zk-sso-state", "zk-sso-tried", "zk-logged-in", "zk-at", "zk-rt"]
    assert lines[0] == "zk-sso-state" + CLEARED
    assert lines[1] == "zk-sso-tried" + CLEARED
    assert lines[2:] == [
        "zk-logged-in=1782201793; Path=/; Expires=Tue, 23 Jun 2026 08:03:13 GMT; SameSite=Strict",
        "zk-at=AT-1; Path=/; Expires=Tue, 16 Jun 2026 08:03:13 GMT; HttpOnly; SameSite=Strict",
        "zk-rt=RT-1; Path=/; Expires=Tue, 23 Jun 2026 08:03:13 GMT; HttpOnly; SameSite=Strict",
    ]
    assert sorted(b.cookies) == ["zk-at", "zk-logged-in", "zk-rt"]

    # The code went to the gateway with the callback and the state, keys in
    # order, and no credential.
    reqs = w.gw.requests[called:]
    assert len(reqs) == 1
    assert reqs[0].method == "GET"
    assert reqs[0].target == (
        "/api/v1/orgs/7/callback?callback=http%%3A%%2F%%2F127.0.0.1%%3A%d%%2Fsso%%2Fcallback"
        "&code=CODE-1&state=st%%3Aate%%3A1" % w.port)
    assert reqs[0].header("Authorization") is None
    assert reqs[0].header("X-Requested-With") == "Zelkor-Controller-UI-Server"
    assert reqs[0].header("X-Forwarded-For") == "127.0.0.1"

    # The logger writes behind the answer: wait for the line.
    log = w.wait_log(mark, "SSO login for org blue team(7) done, redirecting to /login/sso")
    assert "Starting SSO for org blue team(7)" in log

    # Logged in: an API call carries the token.
    w.gw_answer = lambda req: Answer(200, b"[]")
    assert b.get("/api/v1/things").status == 200
    assert w.gw.requests[-1].header("Authorization") == "bearer AT-1"


def run_to_callback(w, b, org="blue"):
    """Starts a sign-on and comes back from the identity provider; gives the
    identity provider's redirect (not yet followed)."""
    start = b.get("/sso?org=" + org)
    assert start.status == 302, start.location
    return b.get(start.location)


@pytest.mark.parametrize("case", ["idp error", "state mismatch", "code refused", "no tokens"])
def test_callback_failures_and_the_loop_guard(fresh, case):
    w = fresh
    b = w.client()
    if case == "idp error":
        w.idp.deny = True
        want, line = login_location("blue", "none"), (
            "DEBUG IDP did not authenticate a user for org blue: access_denied (The user said no)")
    elif case == "state mismatch":
        w.idp.state_override = "st:ate:2"
        want, line = login_location("blue", "none"), (
            "WARNING SSO callback for org blue with a state that does not match this browser")
    elif case == "code refused":
        w.gw_answer = lambda req: Answer(400, b'{"error":"invalid code"}')
        want, line = login_location("blue", "denied"), (
            "INFO SSO token exchange for org 7 produced no session (status 400)")
    else:
        w.gw_answer = lambda req: Answer(200, b'{"loginURL":"https://idp.example/again"}')
        want, line = login_location("blue", "denied"), (
            "INFO SSO token exchange for org 7 produced no session (status 302)")
    called = len(w.gw.requests)
    mark = w.mark()
    back = run_to_callback(w, b)
    end = b.get(back.location)
    assert (end.status, end.location) == (302, want)
    assert end.set_cookies() == ["zk-sso-state" + CLEARED]
    assert w.wait_log(mark, line).count(line) == 1
    assert len(w.gw.requests) - called == (1 if "denied" in want else 0)

    # The failed attempt keeps zk-sso-tried: the next /sso goes straight to
    # the login screen, without asking the controller.
    assert "zk-sso-tried" in b.cookies
    asked = len(w.pelrin.requests)
    mark = w.mark()
    again = b.get("/sso?org=blue")
    assert (again.status, again.location) == (302, "/login?org=blue&sso=none")
    assert again.set_cookies() == []
    assert len(w.pelrin.requests) == asked
    w.wait_log(mark, 'DEBUG SSO already attempted for org "blue", sending the user to the login screen')


def test_start_outcomes(fresh):
    w = fresh
    cases = [
        ("no identity provider", lambda req: {"orgId": 7, "hasIdp": False},
         login_location("blue"), 'DEBUG Org "blue" has no identity provider, sending the user to the login screen'),
        ("controller error", lambda req: {"error": "organization blue not found"},
         login_location("blue"), 'INFO Cannot start SSO for org "blue": organization blue not found'),
        ("javascript: URL", lambda req: {"orgId": 7, "hasIdp": True, "loginURL": "javascript:alert(1)",
                                         "stateToken": "s"},
         login_location("blue"), 'ERROR Refusing the authorization URL for org "blue": authorization url '
                                 '"javascript:alert(1)" is not http(s)'),
    ]
    for name, answer, want, line in cases:
        w.answer = answer
        mark = w.mark()
        hop = w.client().get("/sso?org=blue")
        assert (hop.status, hop.location) == (302, want), name
        assert hop.set_cookies() == [], name
        assert hop.msg.get("Cache-Control") == "no-store"
        w.wait_log(mark, line)

    # No org and no mapping for the host: the controller is not asked.
    asked, mark = len(w.pelrin.requests), w.mark()
    hop = w.client().get("/sso", host="other.example")
    assert (hop.status, hop.location) == (302, "/login")
    assert len(w.pelrin.requests) == asked
    w.wait_log(mark, 'DEBUG SSO request without an org and no organization mapped for host "other.example", '
                    'sending the user to the login screen')


def test_org_from_the_host(fresh):
    w = fresh
    asked = len(w.pelrin.requests)
    hop = w.client().get("/sso", host="PORTAL.Example:8443")
    assert hop.status == 302 and hop.location.startswith("http://127.0.0.1:%d/authorize?" % w.idp.port)
    assert w.pelrin.requests[asked:] == [{"org": "green", "callback": "http://PORTAL.Example:8443/sso/callback"}]
    assert SSO_COOKIE.match(hop.set_cookies()[1]).group(2) == "7:green:st:ate:1"


@pytest.mark.parametrize("value,reason", [
    (None, "no state cookie"),
    ("", "no state cookie"),
    ("0:blue:x", 'malformed org id in state cookie: "0"'),
    ("7:blue", "malformed state cookie"),
    ("7::x", "incomplete state cookie"),
    ("7:blue:", "incomplete state cookie"),
    ("7:%zz:x", 'malformed org in state cookie: "%zz"'),
])
def test_malformed_state_cookies(fresh, value, reason):
    w = fresh
    b = w.client()
    if value is not None:
        b.cookies["zk-sso-state"] = value
    called, mark = len(w.gw.requests), w.mark()
    hop = b.get("/sso/callback?code=c&state=x")
    assert (hop.status, hop.location) == (302, "/login?sso=none")
    assert hop.set_cookies() == ["zk-sso-state" + CLEARED]
    w.wait_log(mark, "INFO SSO callback without a usable state cookie: " + reason)
    assert len(w.gw.requests) == called


def test_only_get_and_head(fresh):
    w = fresh
    asked = len(w.pelrin.requests)
    for path in ("/sso?org=blue", "/sso/callback?code=c&state=s"):
        hop = w.client().get(path, method="POST", headers=[("Content-Length", "0")])
        assert hop.status == 405
        assert hop.msg.get("Allow") == "GET, HEAD"
        assert hop.msg.get("Cache-Control") == "no-store"
        assert hop.body == b"method not allowed\n"
    assert len(w.pelrin.requests) == asked


def test_bus_switched_off():
    gw = MockGateway()
    proc, port = support.start(["-log", "debug", "-api-hosts", gw.url])
    try:
        hop = Client(port).get("/sso?org=blue")
        assert (hop.status, hop.location) == (302, "/login?org=blue")
        assert hop.set_cookies() == []
        proc.wait_for('Cannot start SSO for org "blue": NATS is not enabled')
        assert re.search(r'^INFO (\[[^]]*\] )?Cannot start SSO for org "blue": NATS is not enabled$',
                         proc.stdout(), re.M)
    finally:
        proc.stop()
        gw.stop()
