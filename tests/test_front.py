"""The HTTP front through the real binary: routes and redirects, the "Server"
header, the application file handler (variants, cache header, timeout cookie,
fallback, ranges and conditional requests), the request log, graceful
shutdown, listener failure, and clients that misbehave."""
import http.client
import os
import select
import signal
import socket
import time

import pytest

import support

JS = b"function main() { return 'plain script'; }\n" * 50
JS_BR = b"BR-VARIANT-BYTES " * 40
JS_GZ = b"GZ-VARIANT-BYTES " * 30
INDEX = b"<!DOCTYPE html>\n<html><head><title>index</title></head><body>INDEX PAGE</body></html>\n"


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_site():
    root = support.make_dir_for_nobody("ui-server-front-")
    write(root + "/index.html", INDEX)
    write(root + "/index.html.br", b"INDEX-BR")
    write(root + "/assets/app.js", JS)
    write(root + "/assets/app.js.br", JS_BR)
    write(root + "/assets/app.js.gz", JS_GZ)
    write(root + "/assets/only-gz.js", JS)
    write(root + "/assets/only-gz.js.gz", JS_GZ)
    write(root + "/LICENSE", b"Plain words, no extension.\n")
    write(root + "/secret.txt", b"not for you\n", mode=0o000)
    return root


@pytest.fixture(scope="module")
def site():
    return make_site()


@pytest.fixture(scope="module")
def server(site):
    proc, port = support.start(static=site + "/")
    yield proc, port
    proc.stop()


def fetch(port, path, method="GET", headers=None, body=None):
    """(status, headers as a dict of lower-case name -> list of values, body)"""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        hdrs = {}
        for k, v in res.getheaders():
            hdrs.setdefault(k.lower(), []).append(v)
        return res.status, hdrs, data
    finally:
        conn.close()


def one(hdrs, name):
    vals = hdrs.get(name.lower(), [])
    assert len(vals) <= 1, (name, vals)
    return vals[0] if vals else None


def timeout_cookie(hdrs):
    lines = [c for c in hdrs.get("set-cookie", []) if c.startswith("zk-api-timeout=")]
    assert len(lines) == 1, hdrs.get("set-cookie")
    return lines[0]


# ---- routes, redirects and the Server header

def test_routes_redirects_and_server_header(server):
    _, port = server
    cases = [
        # path, status, location
        ("/api", 301, "/api/"),
        ("/api?x=1", 301, "/api/?x=1"),
        ("/.well-known/acme-challenge", 301, "/.well-known/acme-challenge/"),
        ("//assets//app.js", 301, "/assets/app.js"),
        ("/assets/../index.html", 301, "/index.html"),
        ("/sso/", 200, None),  # the application, not the sign-on handler
        ("/settings/users", 200, None),
    ]
    for path, status, location in cases:
        st, hdrs, body = fetch(port, path)
        assert st == status, path
        assert one(hdrs, "Server").startswith("ZelkorControllerUI"), path
        if location:
            assert one(hdrs, "Location") == location, path
        else:
            assert body == INDEX, path
    # Routes of other handlers carry the header too.
    for path in ("/api/v1/version", "/.well-known/acme-challenge/nothing", "/sso"):
        _, hdrs, _ = fetch(port, path)
        assert one(hdrs, "Server").startswith("ZelkorControllerUI"), path


def test_guards_run_inside_the_request_log_and_server_header(site):
    proc, port = support.start(["-request-log", "-log", "info", "-browser-security-exclusions", "/hooks/in"],
                               static=site + "/")
    try:
        cross = {"Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site", "Content-Type": "text/plain"}
        # A rejected request is still logged and still names the server, and
        # carries the security headers set before the guard ran.
        st, hdrs, body = fetch(port, "/settings", method="POST", headers=cross, body=b"x")
        assert (st, body) == (403, b"cross-origin request forbidden\n")
        assert one(hdrs, "Server").startswith("ZelkorControllerUI")
        assert one(hdrs, "Content-Security-Policy") and one(hdrs, "X-Frame-Options") == "deny"
        proc.wait_for("Incoming request: POST 127.0.0.1:%d/settings Headers: " % port)
        # An excluded path: logged, named, but no security headers and no guard.
        st, hdrs, body = fetch(port, "/hooks/in", method="POST", headers=cross, body=b"x")
        assert (st, body) == (200, INDEX)
        assert one(hdrs, "Server").startswith("ZelkorControllerUI")
        assert one(hdrs, "Content-Security-Policy") is None and one(hdrs, "X-Frame-Options") is None
        proc.wait_for("Incoming request: POST 127.0.0.1:%d/hooks/in Headers: " % port)
    finally:
        proc.stop()


# ---- the application file handler

def test_index_and_fallback_are_not_cached(server):
    _, port = server
    for path in ("/", "/settings/users", "/sso/", "/assets/", "/no/such/file.js"):
        st, hdrs, body = fetch(port, path)
        assert st == 200, path
        assert body == INDEX, path
        assert one(hdrs, "Cache-Control") == "no-store", path
        assert one(hdrs, "Content-Type") == "text/html; charset=utf-8", path
        assert timeout_cookie(hdrs) == "zk-api-timeout=70000; Path=/; Max-Age=3600; Secure; SameSite=Strict"


def test_regular_files_and_media_types(server):
    _, port = server
    st, hdrs, body = fetch(port, "/assets/app.js")
    assert (st, body) == (200, JS)
    assert one(hdrs, "Content-Type") == "text/javascript; charset=utf-8"
    assert one(hdrs, "Cache-Control") == "public, max-age=604800"
    assert one(hdrs, "Content-Length") == str(len(JS))
    assert one(hdrs, "Content-Encoding") is None
    assert one(hdrs, "Accept-Ranges") == "bytes"
    assert one(hdrs, "Last-Modified")
    timeout_cookie(hdrs)
    # No extension: the type comes from the content.
    st, hdrs, _ = fetch(port, "/LICENSE")
    assert st == 200 and one(hdrs, "Content-Type") == "text/plain; charset=utf-8"


@pytest.mark.parametrize("accept,want_body,want_enc", [
    ("gzip, deflate, br", JS_BR, "br"),
    ("br", JS_BR, "br"),
    ("GZIP", JS_GZ, "gzip"),
    ("gzip, deflate", JS_GZ, "gzip"),
    ("br;q=1.0, gzip;q=0.5", JS, None),  # only bare tokens count
    ("identity, *", JS, None),
    ("", JS, None),
])
def test_precompressed_variants(server, accept, want_body, want_enc):
    _, port = server
    st, hdrs, body = fetch(port, "/assets/app.js", headers={"Accept-Encoding": accept})
    assert (st, body) == (200, want_body)
    assert one(hdrs, "Content-Encoding") == want_enc
    assert one(hdrs, "Content-Length") == str(len(want_body))
    assert one(hdrs, "Content-Type") == "text/javascript; charset=utf-8"
    assert one(hdrs, "Cache-Control") == "public, max-age=604800"
    assert one(hdrs, "Vary") == ("Accept-Encoding" if want_enc else None)


def test_no_second_choice_of_encoding(server):
    _, port = server
    # br preferred but only .gz present: the plain file, not the gzip one.
    st, hdrs, body = fetch(port, "/assets/only-gz.js", headers={"Accept-Encoding": "br, gzip"})
    assert (st, body) == (200, JS)
    assert one(hdrs, "Content-Encoding") is None
    st, hdrs, body = fetch(port, "/assets/only-gz.js", headers={"Accept-Encoding": "gzip"})
    assert (st, body, one(hdrs, "Content-Encoding")) == (200, JS_GZ, "gzip")


def test_ranges_and_conditional_requests_on_files_and_variants(server):
    _, port = server
    for accept, data, enc in (("", JS, None), ("br", JS_BR, "br")):
        h = {"Accept-Encoding": accept}
        st, hdrs, body = fetch(port, "/assets/app.js", headers=dict(h, Range="bytes=5-14"))
        assert (st, body) == (206, data[5:15]), accept
        assert one(hdrs, "Content-Range") == "bytes 5-14/%d" % len(data)
        assert one(hdrs, "Content-Length") == "10"
        assert one(hdrs, "Content-Encoding") == enc
        st, hdrs, body = fetch(port, "/assets/app.js", headers=dict(h, Range="bytes=-4"))
        assert (st, body) == (206, data[-4:])
        st, hdrs, body = fetch(port, "/assets/app.js", headers=dict(h, Range="bytes=0-0,-1"))
        assert st == 206 and one(hdrs, "Content-Type").startswith("multipart/byteranges; boundary=")
        assert data[:1] in body and data[-1:] in body
        st, hdrs, _ = fetch(port, "/assets/app.js", headers=dict(h, Range="bytes=%d-" % (len(data) + 10)))
        assert st == 416 and one(hdrs, "Content-Range") == "bytes */%d" % len(data)

        st, hdrs, _ = fetch(port, "/assets/app.js", headers=h)
        lm = one(hdrs, "Last-Modified")
        st, hdrs, body = fetch(port, "/assets/app.js", headers=dict(h, **{"If-Modified-Since": lm}))
        assert (st, body) == (304, b""), accept
        timeout_cookie(hdrs)
        st, _, _ = fetch(port, "/assets/app.js",
                         headers=dict(h, **{"If-Unmodified-Since": "Mon, 02 Jan 2006 15:04:05 GMT"}))
        assert st == 412
        # If-Range with a stale date: the whole representation.
        st, _, body = fetch(port, "/assets/app.js",
                            headers=dict(h, Range="bytes=0-3", **{"If-Range": "Mon, 02 Jan 2006 15:04:05 GMT"}))
        assert (st, body) == (200, data)


def test_head_has_headers_without_body(server):
    _, port = server
    st, hdrs, body = fetch(port, "/assets/app.js", method="HEAD", headers={"Accept-Encoding": "br"})
    assert (st, body) == (200, b"")
    assert one(hdrs, "Content-Length") == str(len(JS_BR))
    assert one(hdrs, "Content-Encoding") == "br"


def test_index_html_redirects_with_consistent_length(server):
    _, port = server
    for accept in ("", "br"):
        st, hdrs, body = fetch(port, "/index.html", headers={"Accept-Encoding": accept})
        assert st == 301 and one(hdrs, "Location") == "./"
        assert one(hdrs, "Cache-Control") == "public, max-age=604800"
        timeout_cookie(hdrs)
        assert int(one(hdrs, "Content-Length") or len(body)) == len(body)
    st, hdrs, _ = fetch(port, "/index.html?x=1")
    assert st == 301 and one(hdrs, "Location") == "./?x=1"


def test_path_below_a_regular_file_is_a_server_error(server):
    _, port = server
    st, hdrs, body = fetch(port, "/index.html/x")
    assert st == 500
    assert one(hdrs, "Cache-Control") == "no-store"
    assert one(hdrs, "Content-Type") == "text/plain; charset=utf-8"
    assert body.endswith(b"index.html/x: not a directory\n"), body
    timeout_cookie(hdrs)


@pytest.mark.skipif(not support.IS_ROOT, reason="needs the server to run as another user than the files' owner")
def test_unreadable_file_is_forbidden_without_cache_header(server):
    _, port = server
    st, hdrs, body = fetch(port, "/secret.txt")
    assert (st, body) == (403, b"403 Forbidden\n")
    assert one(hdrs, "Cache-Control") is None
    timeout_cookie(hdrs)


def test_options_change_cookie_cache_and_variants(site):
    proc, port = support.start(["-compile-timeout", "2m", "-secure-cookies=true", "-cache", "0s",
                                "-compress=false"], static=site + "/")
    try:
        st, hdrs, body = fetch(port, "/assets/app.js", headers={"Accept-Encoding": "br, gzip"})
        assert (st, body) == (200, JS)
        assert one(hdrs, "Content-Encoding") is None and one(hdrs, "Vary") is None
        assert one(hdrs, "Cache-Control") == "no-store"
        assert timeout_cookie(hdrs) == "zk-api-timeout=130000; Path=/; Max-Age=3600; Secure; SameSite=Strict"
    finally:
        proc.stop()
    proc, port = support.start(["-secure-cookies=false", "-cache", "90m"], static=site + "/")
    try:
        _, hdrs, _ = fetch(port, "/assets/app.js")
        assert one(hdrs, "Cache-Control") == "public, max-age=5400"
        assert timeout_cookie(hdrs) == "zk-api-timeout=70000; Path=/; Max-Age=3600; SameSite=Strict"
    finally:
        proc.stop()


def test_missing_index_gives_404_without_cache_header():
    empty = support.make_dir_for_nobody("ui-server-empty-")
    proc, port = support.start(static=empty + "/")
    try:
        st, hdrs, body = fetch(port, "/settings")
        assert (st, body) == (404, b"404 page not found\n")
        assert one(hdrs, "Cache-Control") is None
        timeout_cookie(hdrs)
    finally:
        proc.stop()


# ---- request log, start-up lines

def test_request_log_redacts_secrets(site):
    proc, port = support.start(["-request-log", "-log", "info", "-write-timeout", "30s",
                                "-compile-timeout", "60s"], static=site + "/")
    try:
        proc.wait_for("Starting Zelkor Controller Component: ui-server (http) on 127.0.0.1:%d" % port)
        proc.wait_for("Using a write-timeout of 1m10s instead of the configured 30s, so the api-gw "
                      "(compile-timeout 1m0s) can answer before the response deadline")
        fetch(port, "/sso/callback?code=the-code&state=the-state&org=acme",
              headers={"Cookie": "zk-at=access-token; zk-rt=refresh-token",
                       "Authorization": "bearer auth-secret", "X-Trace": "t1"})
        out = proc.wait_for("Incoming request: GET 127.0.0.1:%d/sso/callback?code=[REDACTED]"
                            "&state=[REDACTED]&org=acme Headers: " % port)
        line = [l for l in out.splitlines() if "Incoming request:" in l][0]
        assert '"Cookie":[]string{"[REDACTED]"}' in line
        assert '"Authorization":[]string{"[REDACTED]"}' in line
        assert '"X-Trace":[]string{"t1"}' in line
        for secret in ("the-code", "the-state", "access-token", "refresh-token", "auth-secret"):
            assert secret not in out
    finally:
        proc.stop()


def test_no_request_log_by_default(server):
    proc, port = server
    fetch(port, "/quiet")
    time.sleep(0.3)
    assert "Incoming request" not in proc.stdout()


# ---- shutdown and listener failure

def start_slow_download(site, size):
    """A server and a client that has started reading big.bin (size bytes)."""
    write(site + "/big.bin", os.urandom(1 << 20) * (size >> 20))
    proc, port = support.start(["-log", "info"], static=site + "/")
    s = socket.socket()
    # A small receive window, so that most of the body waits in the server.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    got = s.recv(1 << 16)
    assert got.startswith(b"HTTP/1.1 200"), got[:100]
    return proc, port, s, len(got)


def test_sigterm_drains_a_slow_download(site):
    size = 24 << 20
    proc, port, s, received = start_slow_download(site, size)
    try:
        proc.signal(signal.SIGTERM)
        proc.wait_for("Shutdown signal received, draining connections")
        # Draining: no new connections, the download goes on.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        assert proc.poll() is None
        # A slow reader, about 8 MB/s: the download takes a few seconds.
        start = time.time()
        while True:
            chunk = s.recv(256 << 10)
            if not chunk:
                break
            received += len(chunk)
            time.sleep(max(0, received / (8 << 20) - (time.time() - start)))
        assert received > size  # the whole body plus the header
        assert proc.wait(timeout=15) == 0
        assert "graceful shutdown failed" not in proc.output()
    finally:
        s.close()
        proc.stop()
        os.unlink(site + "/big.bin")


def test_drain_limit_abandons_a_stalled_download(site):
    proc, _, s, _ = start_slow_download(site, 32 << 20)
    try:
        proc.signal(signal.SIGTERM)
        proc.wait_for("Shutdown signal received, draining connections")
        # The client reads nothing more; after 10 s the server gives up on it.
        assert proc.wait(timeout=20) == 1
        assert "graceful shutdown failed: " in proc.stderr()
    finally:
        s.close()
        proc.stop()
        os.unlink(site + "/big.bin")


def test_busy_port_is_a_server_error(server, site):
    _, port = server
    proc, _ = support.start(static=site + "/", port=port, wait=False)
    try:
        assert proc.wait(timeout=15) == 1
        assert "server error: " in proc.stderr()
        assert "address already in use" in proc.stderr().lower()
    finally:
        proc.stop()


# ---- clients that misbehave

def test_slow_header_clients_do_not_block_others_and_are_cut_off(site):
    proc, port = support.start(static=site + "/")
    slow = []
    try:
        request = b"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: " + b"s" * 100 + b"\r\n\r\n"
        for _ in range(1000):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.setblocking(False)
            slow.append(c)
        start = time.time()
        open_socks = set(slow)
        sent = 0
        answered_meanwhile = False
        # One header byte per second per connection until the server cuts
        # them off (its read-header limit is 10 s); bounded at 30 s.
        while open_socks and time.time() - start < 30:
            for c in list(open_socks):
                try:
                    c.send(request[sent:sent + 1])
                except OSError:
                    open_socks.discard(c)
            sent += 1
            if not answered_meanwhile:
                st, _, body = fetch(port, "/")
                assert (st, body) == (200, INDEX)
                answered_meanwhile = True
            deadline = time.time() + 1
            while time.time() < deadline and open_socks:
                readable, _, _ = select.select(list(open_socks), [], [], max(0, deadline - time.time()))
                for c in readable:
                    try:
                        data = c.recv(4096)
                    except OSError:
                        data = b""
                    assert not data.startswith(b"HTTP/1.1 200"), "an incomplete header was answered"
                    if not data or data.startswith(b"HTTP/1.1 408"):
                        open_socks.discard(c)
        assert not open_socks, "%d slow connections still open" % len(open_socks)
        assert answered_meanwhile
        assert sent < len(request)  # cut off before the header was complete
        assert proc.poll() is None
        st, _, body = fetch(port, "/")
        assert (st, body) == (200, INDEX)
    finally:
        for c in slow:
            c.close()
        proc.stop()


def raw_exchange(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may answer and close before reading it all
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            if b"\r\n\r\n" in out:
                break
        return out
    finally:
        s.close()


def test_oversized_and_garbage_requests(server):
    proc, port = server
    big = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n"
    assert raw_exchange(port, big).startswith(b"HTTP/1.1 431")
    for garbage in (b"\x00\x01\x02 garbage\r\n\r\n", b"GET /\r\n\r\n", b"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"):
        assert raw_exchange(port, garbage).startswith(b"HTTP/1.1 400"), garbage
    assert proc.poll() is None
    st, _, body = fetch(port, "/")
    assert (st, body) == (200, INDEX)
