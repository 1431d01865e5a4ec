"""The API proxy, its token cookies and the browser guards, through the real
binary with mock gateways on the loopback."""
import gzip
import hashlib
import http.client
import os
import shutil
import socket
import subprocess

import pytest

import support
from mock_gateway import MockGateway

TOKENS = (b'{"accessToken":"AT-1","refreshToken":"RT-1","accessExpire":1781596993,'
          b'"refreshExpire":1782201793,"user":{"name":"x"}}')
LOGIN_COOKIES = [
    "zk-logged-in=1782201793; Path=/; Expires=Tue, 23 Jun 2026 08:03:13 GMT; Secure; SameSite=Strict",
    "zk-at=AT-1; Path=/; Expires=Tue, 16 Jun 2026 08:03:13 GMT; HttpOnly; Secure; SameSite=Strict",
    "zk-rt=RT-1; Path=/; Expires=Tue, 23 Jun 2026 08:03:13 GMT; HttpOnly; Secure; SameSite=Strict",
]
EXPIRED = "; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "
EXPIRED_COOKIES = [
    "zk-logged-in=0" + EXPIRED + "Secure; SameSite=Strict",
    "zk-at=" + EXPIRED + "HttpOnly; Secure; SameSite=Strict",
    "zk-rt=" + EXPIRED + "HttpOnly; Secure; SameSite=Strict",
]
INTERNAL = b'{"error":"Internal server error"}\n'


class Reply:
    def __init__(self, resp, body):
        self.status = resp.status
        self.msg = resp.msg
        self.body = body

    def header(self, name):
        return self.msg.get(name)

    def all(self, name):
        return self.msg.get_all(name) or []


def call(port, method, target, headers=(), body=None, host=None, addr="127.0.0.1"):
    """One request with exactly the given headers (plus Host and, with a body,
    Content-Length)."""
    c = http.client.HTTPConnection(addr, port, timeout=60)
    try:
        c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", host or "127.0.0.1:%d" % port)
        for n, v in headers:
            c.putheader(n, v)
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders()
        if body:
            c.send(body)
        r = c.getresponse()
        return Reply(r, r.read())
    finally:
        c.close()


AT = ("Cookie", "zk-at=TOKEN")


@pytest.fixture
def gateways():
    made = []

    def make(n=1):
        gws = [MockGateway() for _ in range(n)]
        made.extend(gws)
        return gws
    yield make
    for g in made:
        g.stop()


@pytest.fixture
def ui():
    procs = []

    def start(*args, env=None):
        p, port = support.start(["-log", "debug"] + list(args), env=env)
        procs.append(p)
        return p, port
    yield start
    for p in procs:
        p.stop()


def wait_log(proc, text, timeout=10):
    return proc.wait_for(text, timeout=timeout)


def test_gateway_gets_exactly_the_listed_headers(gateways, ui):
    gw, = gateways()
    gw.answer(201, b'{"id":1}', {"X-Query-Count": "12", "Set-Cookie": "gw=1", "Cache-Control": "max-age=60",
                                 "Content-Type": "text/plain", "ETag": '"x"'})
    p, port = ui("-api-hosts", gw.url)
    target = "/api/v1/items?z=%2f&a=2&a=1&q=%E2%9C%93&sp=a+b"
    body = b'{"name":"n\xc3\xa9"}'
    r = call(port, "POST", target, [
        ("Cookie", "zk-at=T0K; zk-rt=R0; other=1"), ("Content-Type", "application/json"),
        ("Accept", "application/json"), ("Accept-Encoding", "gzip, br"), ("User-Agent", "browser/1"),
        ("X-Forwarded-For", "6.6.6.6"), ("X-Requested-With", "XMLHttpRequest"), ("Origin", "http://127.0.0.1:%d" % port),
        ("Authorization", "bearer browser"), ("Referer", "http://x/")], body=body)
    assert r.status == 201
    assert r.body == b'{"id":1}'
    assert r.header("Content-Type") == "application/json"
    assert r.header("X-Query-Count") == "12"
    for h in ("Set-Cookie", "Cache-Control", "ETag"):
        assert r.header(h) is None, h
    req = gw.requests[-1]
    assert req.method == "POST"
    assert req.target == target
    assert req.body == body
    names = [n for n in req.header_names() if n not in ("host", "content-length")]
    assert names == ["x-requested-with", "x-forwarded-for", "authorization"], req.headers
    assert req.header("X-Requested-With") == "Zelkor-Controller-UI-Server"
    assert req.header("X-Forwarded-For") == "127.0.0.1"
    assert req.header("Authorization") == "bearer T0K"
    assert req.header("Host") == "127.0.0.1:%d" % gw.port
    wait_log(p, "Proxy start for: POST %s%s" % (gw.url, target))


def test_streams_a_large_upload_to_the_gateway(gateways, ui):
    gw, = gateways()
    gw.handler = lambda req: __import__("mock_gateway").Answer(
        200, ('{"sha":"%s","n":%d}' % (hashlib.sha256(req.body).hexdigest(), len(req.body))).encode())
    p, port = ui("-api-hosts", gw.url)
    data = os.urandom(1 << 20) * 24
    r = call(port, "PUT", "/api/v1/upload", [AT], body=data)
    assert r.status == 200
    assert r.body == ('{"sha":"%s","n":%d}' % (hashlib.sha256(data).hexdigest(), len(data))).encode()


def test_rotation_over_three_hosts(gateways, ui):
    gws = gateways(3)
    p, port = ui("-api-hosts", ", ".join(g.url for g in gws))
    for i in range(4):
        assert call(port, "GET", "/api/v1/n?i=%d" % i, [AT]).status == 200
    assert [len(g.requests) for g in gws] == [2, 1, 1]
    assert gws[0].requests[1].target == "/api/v1/n?i=3"
    wait_log(p, "Proxy start for: GET %s/api/v1/n?i=2" % gws[2].url)
    wait_log(p, "Proxy start for: GET %s/api/v1/n?i=3" % gws[0].url)
    # Keep-alive: each gateway saw one connection.
    assert [len(g.connections) for g in gws] == [1, 1, 1]


@pytest.mark.parametrize("size,compressed", [(1023, False), (1024, True)])
def test_gzip_from_1024_bytes(gateways, ui, size, compressed):
    gw, = gateways()
    payload = b'"' + b"x" * (size - 2) + b'"'
    gw.answer(200, payload)
    p, port = ui("-api-hosts", gw.url)
    r = call(port, "GET", "/api/v1/big", [AT, ("Accept-Encoding", "deflate, gzip")])
    assert r.status == 200
    if compressed:
        assert r.header("Content-Encoding") == "gzip"
        assert "Accept-Encoding" in r.all("Vary")
        assert gzip.decompress(r.body) == payload
    else:
        assert r.header("Content-Encoding") is None
        assert r.header("Vary") is None
        assert r.body == payload
    # No gzip without the browser asking, and the gateway is never asked for it.
    assert call(port, "GET", "/api/v1/big", [AT]).body == payload
    assert all(req.header("Accept-Encoding") is None for req in gw.requests)


def test_failure_table(gateways, ui):
    gw, = gateways()
    p, port = ui("-api-hosts", gw.url, "-trusted-proxy-cidrs", "10.0.0.0/8, 10.0.0.1")
    wait_log(p, 'Ignoring trusted-proxy-cidrs, X-Forwarded-For stays untrusted: "10.0.0.1"')

    # No login on a path that needs one: 401, gateway untouched.
    r = call(port, "GET", "/api/v1/things?a=1")
    assert (r.status, r.body) == (401, b'{"error":"Authentication required"}\n')
    assert r.header("Content-Type") == "application/json"
    wait_log(p, "API call without authentication: GET /api/v1/things?a=1")
    assert gw.requests == []

    # The gateway's own errors pass through.
    gw.push(404, b'{"error":"nope"}')
    r = call(port, "GET", "/api/v1/missing", [AT])
    assert (r.status, r.body) == (404, b'{"error":"nope"}')

    # The answer breaks off in the middle of the body.
    gw.push(200, b'{"partial":', cut=True)
    r = call(port, "GET", "/api/v1/cut", [AT])
    assert (r.status, r.body) == (500, INTERNAL)
    wait_log(p, "Failed to read proxy response body: ")

    # Token answers that are not token records.
    for target, line in [("/api/v1/auth/login", "Error handling token response: "),
                         ("/api/v1/auth/refresh", "Error handling refresh response: "),
                         ("/api/v1/orgs/5/callback?code=c", "Error handling IDP callback: ")]:
        gw.push(200, b"<html>oops</html>")
        r = call(port, "GET", target)
        assert (r.status, r.body) == (500, INTERNAL), target
        assert r.header("Content-Type") == "application/json"
        wait_log(p, line)


def test_failure_table_without_a_usable_gateway(ui):
    closed = support.free_port()
    p, port = ui("-api-hosts", "http://127.0.0.1:%d" % closed)
    r = call(port, "GET", "/api/v1/x", [AT])
    assert (r.status, r.body) == (500, INTERNAL)
    wait_log(p, "Proxy request failed for GET http://127.0.0.1:%d/api/v1/x: " % closed)
    p.stop()

    p, port = ui("-api-hosts", " , ")
    r = call(port, "GET", "/api/v1/x?y=1", [AT])
    assert (r.status, r.body) == (500, INTERNAL)
    wait_log(p, "No api-hosts configured; cannot proxy GET /api/v1/x?y=1")
    p.stop()

    p, port = ui("-api-hosts", "http://bad host:1")
    r = call(port, "GET", "/api/v1/x", [AT])
    assert (r.status, r.body) == (500, INTERNAL)
    wait_log(p, "Cannot create proxy request for GET http://bad host:1/api/v1/x: ")


def test_gateway_time_limit_is_compile_timeout_plus_5s(gateways, ui):
    gw, = gateways()
    p, port = ui("-api-hosts", gw.url, "-compile-timeout", "1s")
    # A gateway 4 s late is still waited for (the limit is 6 s, not 1 s)...
    gw.push(200, b'{"late":true}', delay=4)
    assert call(port, "GET", "/api/v1/late", [AT]).body == b'{"late":true}'
    # ...one 9 s late is not.
    gw.push(200, b"{}", delay=9)
    r = call(port, "GET", "/api/v1/slow", [AT])
    assert (r.status, r.body) == (504, b'{"error":"The API gateway did not answer in time"}\n')
    assert r.header("Content-Type") == "application/json"
    wait_log(p, "Proxy request failed for GET %s/api/v1/slow: " % gw.url)


def test_logout_with_the_gateway_down(ui):
    closed = support.free_port()
    p, port = ui("-api-hosts", "http://127.0.0.1:%d" % closed)
    r = call(port, "POST", "/api/v1/auth/logout", [AT], body=b"")
    assert (r.status, r.body) == (200, b"")
    assert r.header("Content-Type") == "application/json"
    assert r.all("Set-Cookie") == EXPIRED_COOKIES
    wait_log(p, "Proxy request failed for POST http://127.0.0.1:%d/api/v1/auth/logout" % closed)


def test_logout_answer_does_not_wait_for_the_gateway(gateways, ui):
    gw, = gateways()
    gw.answer(200, b"{}", delay=8)
    p, port = ui("-api-hosts", gw.url)
    r = call(port, "POST", "/api/v1/auth/logout", [AT], body=b"")
    assert (r.status, r.body) == (200, b"")
    assert r.all("Set-Cookie") == EXPIRED_COOKIES
    # The browser has its answer while the gateway is still busy.
    gw.wait_requests(1)
    assert "Logout response" not in p.stdout()
    wait_log(p, "Logout response: 200", timeout=20)


def test_refused_refresh_expires_the_cookies(gateways, ui):
    gw, = gateways()
    gw.answer(401, b'{"error":"refresh expired"}')
    p, port = ui("-api-hosts", gw.url)
    r = call(port, "POST", "/api/v1/auth/refresh", [("Cookie", "zk-rt=RT-9")], body=b"")
    assert (r.status, r.body) == (401, b'{"error":"refresh expired"}')
    assert r.all("Set-Cookie") == EXPIRED_COOKIES
    assert gw.requests[-1].header("Authorization") == "refresh RT-9"


def test_login_answer_becomes_cookies(gateways, ui):
    gw, = gateways()
    gw.answer(200, TOKENS)
    p, port = ui("-api-hosts", gw.url)
    r = call(port, "POST", "/api/v1/auth/login?b=2&a=1", [("Content-Type", "application/json")],
             body=b'{"user":"u","password":"p"}', host="ui.example.com:8080")
    assert r.status == 200
    assert r.body == b'{"accessExpire":1781596993,"refreshExpire":1782201793}'
    assert r.all("Set-Cookie") == LOGIN_COOKIES
    req = gw.requests[-1]
    assert req.header("Authorization") is None
    assert req.target == ("/api/v1/auth/login?a=1&b=2&callback=http%3A%2F%2Fui.example.com%3A8080%2Fapi%2Fv1"
                          "%2Forgs%2F_ID_%2Fcallback")
    assert req.body == b'{"user":"u","password":"p"}'


def test_identity_provider_callback_redirects(gateways, ui):
    gw, = gateways()
    p, port = ui("-api-hosts", gw.url, "-cookie-domain", ".example.com")
    gw.push(200, TOKENS)
    r = call(port, "GET", "/api/v1/orgs/42/callback?code=c&state=s", host="ui.example.com")
    assert r.status == 302
    assert r.header("Location") == "http://ui.example.com/login/idp"
    assert r.body == b""
    assert r.header("Content-Type") is None
    assert [c.split(";")[0] for c in r.all("Set-Cookie")] == ["zk-logged-in=1782201793", "zk-at=AT-1", "zk-rt=RT-1"]
    assert all("; Domain=example.com;" in c for c in r.all("Set-Cookie"))
    assert gw.requests[-1].header("Authorization") is None

    gw.push(200, b'{"loginURL":"https://idp.example/start"}')
    r = call(port, "GET", "/api/v1/cdn/orgs/42/callback?code=c", [("X-Forwarded-Proto", "https")],
             host="ui.example.com")
    assert r.status == 302
    assert r.header("Location") == "https://ui.example.com/login"
    assert r.all("Set-Cookie") == []
    wait_log(p, "IDP callback /api/v1/cdn/orgs/42/callback returned no tokens, sending the user to the login screen")


def test_guards_with_browser_headers(gateways, ui):
    gw, = gateways()
    trusted = "https://app.example.com"
    p, port = ui("-api-hosts", gw.url, "-trusted-origins", trusted + ", https://slash.example/",
                 "-browser-security-exclusions", "/api/v1/hook")
    same = "http://127.0.0.1:%d" % port

    cases = [
        # (method, headers, passes)
        ("POST", [("Sec-Fetch-Site", "same-origin"), ("Origin", same)], True),
        ("POST", [("Sec-Fetch-Site", "cross-site"), ("Origin", trusted)], True),
        ("POST", [("Sec-Fetch-Site", "cross-site"), ("Origin", "https://evil.example")], False),
        ("DELETE", [("Sec-Fetch-Site", "same-site"), ("Origin", "https://other.127.0.0.1.nip")], False),
        ("POST", [("Origin", same)], True),
        ("POST", [("Origin", "http://elsewhere:1")], False),
        ("POST", [], True),
        ("GET", [("Sec-Fetch-Site", "cross-site"), ("Origin", "https://evil.example")], True),
    ]
    for method, headers, passes in cases:
        n = len(gw.requests)
        r = call(port, method, "/api/v1/x", [AT] + headers, body=b"{}" if method != "GET" else None)
        assert r.header("X-Content-Type-Options") == "nosniff"
        assert r.header("X-Frame-Options") == "deny"
        if passes:
            assert r.status == 200, (method, headers)
            assert len(gw.requests) == n + 1
        else:
            assert (r.status, r.body) == (403, b"cross-origin request forbidden\n"), (method, headers)
            assert r.header("Content-Type") == "text/plain; charset=utf-8"
            assert len(gw.requests) == n
    wait_log(p, 'Rejected cross-origin request: method=POST path=/api/v1/x origin="https://evil.example" '
                'sec-fetch-site="cross-site"')
    wait_log(p, 'Ignoring invalid trusted origin "https://slash.example/": invalid origin '
                '"https://slash.example/": path, query, and fragment are not allowed')

    # An excluded path: no login needed, no guard, no security headers, no CORS.
    r = call(port, "POST", "/api/v1/hook", [("Sec-Fetch-Site", "cross-site"), ("Origin", trusted)], body=b"{}")
    assert r.status == 200
    assert r.header("X-Content-Type-Options") is None
    assert r.header("Access-Control-Allow-Origin") is None
    assert r.header("Server") is not None
    assert gw.requests[-1].header("Authorization") is None


def test_cors_and_preflights_on_api_only(gateways, ui):
    gw, = gateways()
    trusted = "https://app.example.com"
    p, port = ui("-api-hosts", gw.url, "-trusted-origins", trusted)
    r = call(port, "POST", "/api/v1/x", [AT, ("Sec-Fetch-Site", "cross-site"), ("Origin", trusted)], body=b"{}")
    assert r.status == 200
    assert r.header("Access-Control-Allow-Origin") == trusted
    assert r.header("Access-Control-Allow-Credentials") == "true"
    assert "Origin" in r.all("Vary")
    assert r.header("Access-Control-Expose-Headers") == "Set-Cookie, Content-Security-Policy, X-Frame-Options"

    n = len(gw.requests)
    pre = [("Origin", trusted), ("Access-Control-Request-Method", "DELETE"), ("Sec-Fetch-Site", "cross-site")]
    r = call(port, "OPTIONS", "/api/v1/x", pre)
    assert (r.status, r.body) == (204, b"")
    assert r.header("Access-Control-Allow-Origin") == trusted
    assert r.header("Access-Control-Allow-Methods") == "GET, POST, HEAD, DELETE, PUT, PATCH, OPTIONS"
    assert r.header("Access-Control-Allow-Headers") == "Origin, Accept, Content-Type, X-CSRF-Token, X-Requested-With"
    r = call(port, "OPTIONS", "/api/v1/x", [("Origin", "https://evil.example"), ("Access-Control-Request-Method", "PUT")])
    assert r.status == 204
    assert not [h for h in r.msg.keys() if h.lower().startswith("access-control-")]
    assert len(gw.requests) == n  # preflights never reach the gateway

    # Outside /api/ there is no CORS at all.
    r = call(port, "OPTIONS", "/index.html", pre)
    assert r.status != 204
    assert r.header("Access-Control-Allow-Origin") is None
    r = call(port, "GET", "/", [("Origin", trusted)])
    assert r.header("Access-Control-Allow-Origin") is None


def test_forwarded_for_trusted_and_untrusted_peers(gateways, ui):
    gw, = gateways()
    xff = [("X-Forwarded-For", "203.0.113.7, 127.0.0.9")]
    p, port = ui("-api-hosts", gw.url)
    call(port, "GET", "/api/v1/x", [AT] + xff)
    assert gw.requests[-1].header("X-Forwarded-For") == "127.0.0.1"
    p.stop()

    # The peer 127.0.0.1 is a trusted proxy: the rightmost untrusted hop counts.
    p, port = ui("-api-hosts", gw.url, "-trusted-proxy-cidrs", "127.0.0.0/8")
    call(port, "GET", "/api/v1/x", [AT] + xff)
    assert gw.requests[-1].header("X-Forwarded-For") == "203.0.113.7"
    call(port, "GET", "/api/v1/x", [AT, ("X-Forwarded-For", "127.0.0.2, bogus, 1.2.3.4:80")])
    assert gw.requests[-1].header("X-Forwarded-For") == "127.0.0.1"
    p.stop()

    p, port = ui("-api-hosts", gw.url, "-trusted-proxy-cidrs", "10.0.0.0/8")
    call(port, "GET", "/api/v1/x", [AT] + xff)
    assert gw.requests[-1].header("X-Forwarded-For") == "127.0.0.1"


def _mapped_loopback_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::ffff:127.0.0.1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not _mapped_loopback_available(), reason="no IPv4-mapped IPv6 on this host")
def test_forwarded_for_from_an_ipv4_mapped_peer(gateways, ui):
    # Listening on the IPv4-mapped loopback address makes IPv4 clients appear
    # as ::ffff:127.0.0.1 while nothing outside the machine can connect.
    gw, = gateways()
    p, port = ui("-api-hosts", gw.url, "-trusted-proxy-cidrs", "127.0.0.0/8", "-http-host", "::ffff:127.0.0.1")
    call(port, "GET", "/api/v1/x", [AT, ("X-Forwarded-For", "198.51.100.4")])
    assert gw.requests[-1].header("X-Forwarded-For") == "198.51.100.4"


def test_browser_leaving_cancels_the_gateway_call(gateways, ui):
    gw, = gateways()
    gw.answer(200, b"{}", delay=5)
    p, port = ui("-api-hosts", gw.url)
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/v1/slow HTTP/1.1\r\nHost: x\r\nCookie: zk-at=T\r\n\r\n")
    gw.wait_requests(1)
    s.close()
    wait_log(p, "Proxy request failed for GET %s/api/v1/slow: " % gw.url)
    assert "request canceled" in p.stdout()
    # The server carries on.
    gw.answer(200, b'{"ok":1}')
    assert call(port, "GET", "/api/v1/next", [AT]).body == b'{"ok":1}'


def test_tls_gateway_verified_or_not(gateways, ui):
    gw = MockGateway(tls=True)
    try:
        gw.answer(200, b'{"tls":true}')
        p, port = ui("-api-hosts", gw.url)
        r = call(port, "GET", "/api/v1/x", [AT])
        assert (r.status, r.body) == (500, INTERNAL)
        wait_log(p, "Proxy request failed for GET %s/api/v1/x: " % gw.url)
        assert gw.requests == []
        p.stop()

        p, port = ui("-api-hosts", gw.url, "-api-tls-allow-insecure")
        r = call(port, "GET", "/api/v1/x", [AT])
        assert (r.status, r.body) == (200, b'{"tls":true}')
        assert gw.requests[-1].header("Authorization") == "bearer TOKEN"
        p.stop()

        # Verified against a trusted authority (here the gateway's own
        # certificate, named by the usual OpenSSL variable).
        ca = os.path.join(support.make_dir_for_nobody(), "gw.crt")
        shutil.copy(os.path.join(gw._dir, "gw.crt"), ca)
        os.chmod(ca, 0o644)
        p, port = ui("-api-hosts", gw.url, env={"SSL_CERT_FILE": ca})
        r = call(port, "GET", "/api/v1/y", [AT])
        assert (r.status, r.body) == (200, b'{"tls":true}')
        assert gw.requests[-1].target == "/api/v1/y"
    finally:
        gw.stop()


def test_gateway_through_the_proxy_the_environment_names(gateways, ui):
    # The mock gateway stands in for the proxy: it sees the absolute URL.
    proxy = gateways(1)[0]
    proxy.answer(200, b'{"via":"proxy"}')
    p, port = ui("-api-hosts", "http://gateway.invalid:81", env={"http_proxy": proxy.url})
    r = call(port, "GET", "/api/v1/x?a=1", [AT])
    assert (r.status, r.body) == (200, b'{"via":"proxy"}')
    assert proxy.requests[-1].target == "http://gateway.invalid:81/api/v1/x?a=1"
    assert proxy.requests[-1].header("Authorization") == "bearer TOKEN"


def test_http2_browser_through_the_proxy(gateways, ui):
    # An HTTP/2 request body has no length of its own: it reaches the gateway
    # chunked, byte for byte; a GET reaches it without any body framing.
    gw, = gateways()
    gw.handler = lambda req: __import__("mock_gateway").Answer(
        200, ('{"n":%d,"sha":"%s"}' % (len(req.body), hashlib.sha256(req.body).hexdigest())).encode())
    cert, key = support.make_local_cert(support.make_dir_for_nobody())
    hport = support.free_port()
    p, _ = ui("-api-hosts", gw.url, "-tls", "-cert", cert, "-key", key, "-https-port", str(hport))
    support.wait_port(hport, proc=p)
    base = ["curl", "-sS", "-k", "--http2", "--resolve", "ui.local.test:%d:127.0.0.1" % hport,
            "-H", "Cookie: zk-at=TOKEN", "-w", "\n%{http_version} %{http_code}"]
    data = os.urandom(300000)
    r = subprocess.run(base + ["-X", "POST", "-T", "-",
                               "https://ui.local.test:%d/api/v1/h2up" % hport],
                       input=data, capture_output=True, timeout=30)
    body, status = r.stdout.rsplit(b"\n", 1)
    assert status == b"2 200", r.stderr
    assert body == ('{"n":%d,"sha":"%s"}' % (len(data), hashlib.sha256(data).hexdigest())).encode()
    up = gw.requests[-1]
    assert up.header("Transfer-Encoding") == "chunked" and up.header("Content-Length") is None

    r = subprocess.run(base + ["https://ui.local.test:%d/api/v1/h2get" % hport], capture_output=True, timeout=30)
    assert r.stdout.rsplit(b"\n", 1)[1] == b"2 200", r.stderr
    got = gw.requests[-1]
    assert got.method == "GET" and got.body == b""
    assert "transfer-encoding" not in got.header_names() and "content-length" not in got.header_names()
