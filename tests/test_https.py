"""HTTPS through the real binary with a local certificate: real TLS
handshakes, HTTP/2 end to end with nghttp, curl and h2load, and clients that
reset streams or vanish mid-answer."""
import gzip
import os
import pwd
import signal
import socket
import ssl
import subprocess
import time

import pytest

import support

BIG = bytes((i * 7) % 251 for i in range(3 << 20))
JS = b"console.log('hello from app.js');\n" * 200


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


@pytest.fixture(scope="module")
def site():
    """A static directory and a certificate pair the unprivileged server can read."""
    d = support.make_dir_for_nobody("ui-https-")
    www = os.path.join(d, "www")
    write(www + "/index.html", b"<!doctype html><title>app</title>\n")
    write(www + "/big.bin", BIG)
    write(www + "/assets/app.js", JS)
    write(www + "/assets/app.js.gz", gzip.compress(JS))
    for root, dirs, _ in os.walk(d):
        for x in dirs:
            os.chmod(os.path.join(root, x), 0o755)
    cert, key = support.make_local_cert(d)
    return d, www, cert, key


def wait_https(port, proc, timeout=10):
    support.wait_port(port, proc=proc, timeout=timeout)


@pytest.fixture(scope="module")
def server(site):
    d, www, cert, key = site
    hport = support.free_port()
    p, port = support.start(["-tls", "-cert", cert, "-key", key, "-https-port", str(hport)], static=www + "/")
    try:
        wait_https(hport, p)
        yield p, port, hport
    finally:
        p.stop()


def client_ctx(minv=None, maxv=None, alpn=("h2", "http/1.1")):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if minv:
        ctx.minimum_version = minv
    if maxv:
        ctx.maximum_version = maxv
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    return ctx


def handshake(port, ctx, sni="ui.local.test"):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname=sni) as s:
            cert = s.getpeercert(binary_form=True)
            return s.version(), s.selected_alpn_protocol(), cert


def curl(hport, *args, timeout=30):
    cmd = ["curl", "-sS", "-k", "--http2", "--resolve", "ui.local.test:%d:127.0.0.1" % hport] + list(args)
    return subprocess.run(cmd, capture_output=True, timeout=timeout)


def url(hport, path):
    return "https://ui.local.test:%d%s" % (hport, path)


def url_ip(hport, path):
    """For nghttp and h2load, which resolve names themselves: no SNI then."""
    return "https://127.0.0.1:%d%s" % (hport, path)


def test_local_certificate_answers_tls13_only(server, site):
    p, _, hport = server
    version, alpn, der = handshake(hport, client_ctx())
    assert version == "TLSv1.3"
    assert alpn == "h2"
    with open(site[2]) as f:
        assert ssl.DER_cert_to_PEM_cert(der).strip() == f.read().strip()
    # No SNI and a name the certificate does not hold: still the local certificate.
    assert handshake(hport, client_ctx(), sni=None)[0] == "TLSv1.3"
    assert handshake(hport, client_ctx(alpn=("http/1.1",)))[1] == "http/1.1"
    with pytest.raises(ssl.SSLError):
        handshake(hport, client_ctx(maxv=ssl.TLSVersion.TLSv1_2))
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % hport, "-servername",
                          "other.test", "-tls1_2"], input=b"", capture_output=True, timeout=10)
    assert out.returncode != 0
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % hport, "-servername",
                          "ui.local.test", "-alpn", "h2"], input=b"", capture_output=True, timeout=10)
    assert b"ALPN protocol: h2" in out.stdout
    assert b"Protocol  : TLSv1.3" in out.stdout or b"TLSv1.3" in out.stdout
    # The failed handshakes are the HTTP library's to report, on standard error.
    p.wait_for("TLS handshake error from 127.0.0.1:", stream="stderr")


def test_http2_end_to_end(server):
    _, _, hport = server
    nv = subprocess.run(["nghttp", "-nv", url_ip(hport, "/")], capture_output=True, timeout=20)
    assert nv.returncode == 0, nv.stderr
    assert b":status: 200" in nv.stdout
    assert b"server: ZelkorControllerUI" in nv.stdout

    r = curl(hport, "-D", "-", url(hport, "/"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"HTTP/2 200")
    assert r.stdout.endswith(b"<!doctype html><title>app</title>\n")

    r = curl(hport, url(hport, "/big.bin"))
    assert r.stdout == BIG

    r = curl(hport, "-r", "100-199", "-D", "-", "-o", "/dev/null", url(hport, "/big.bin"))
    assert r.stdout.startswith(b"HTTP/2 206")
    assert b"content-range: bytes 100-199/%d" % len(BIG) in r.stdout.lower()
    r = curl(hport, "-r", "100-199", url(hport, "/big.bin"))
    assert r.stdout == BIG[100:200]

    r = curl(hport, "-I", url(hport, "/big.bin"))
    assert r.stdout.startswith(b"HTTP/2 200")
    assert b"content-length: %d" % len(BIG) in r.stdout.lower()

    r = curl(hport, "-H", "Accept-Encoding: gzip", "-D", "-", url(hport, "/assets/app.js"))
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert b"content-encoding: gzip" in head.lower()
    assert gzip.decompress(body) == JS

    # The same answers on HTTP/1.1 over TLS.
    r = subprocess.run(["curl", "-sS", "-k", "--http1.1", "--resolve", "ui.local.test:%d:127.0.0.1" % hport,
                        "-r", "0-9", url(hport, "/big.bin")], capture_output=True, timeout=20)
    assert r.stdout == BIG[:10]


def test_many_streams_on_few_connections(server):
    _, _, hport = server
    out = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "50", url_ip(hport, "/assets/app.js")],
                         capture_output=True, timeout=60)
    assert b"2000 succeeded, 0 failed, 0 errored" in out.stdout, out.stdout
    out = subprocess.run(["h2load", "-n", "40", "-c", "2", "-m", "20", url_ip(hport, "/big.bin")],
                         capture_output=True, timeout=60)
    assert b"40 succeeded, 0 failed, 0 errored" in out.stdout, out.stdout


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_resets_and_vanishing_clients_leave_no_leak(server):
    p, _, hport = server
    pid = p.p.pid
    # Warm up, then measure.
    curl(hport, "-o", "/dev/null", url(hport, "/big.bin"))
    time.sleep(0.3)
    before = open_fds(pid)
    for _ in range(5):
        # nghttp stops after a moment: streams of a large answer are cut mid-way.
        subprocess.run(["timeout", "-s", "INT", "0.3", "nghttp", "-n", "-m", "10", "-w", "16",
                        url_ip(hport, "/big.bin")], capture_output=True, timeout=10)
        # A client that disappears mid-answer without a word.
        s = socket.create_connection(("127.0.0.1", hport))
        t = client_ctx(alpn=("http/1.1",)).wrap_socket(s, server_hostname="ui.local.test")
        t.sendall(b"GET /big.bin HTTP/1.1\r\nHost: ui.local.test\r\n\r\n")
        t.recv(1000)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        t.close()
    # h2load with a tiny window stalls its streams; it gives up and leaves.
    subprocess.run(["h2load", "-n", "100", "-c", "5", "-m", "20", "-w", "10", "-W", "10", "-T", "1",
                    url_ip(hport, "/big.bin")], capture_output=True, timeout=30)
    deadline = time.time() + 10
    while time.time() < deadline and open_fds(pid) > before + 1:
        time.sleep(0.1)
    assert open_fds(pid) <= before + 1
    # And the server still answers.
    assert curl(hport, url(hport, "/")).stdout.endswith(b"</title>\n")


def test_no_https_without_certificates(site):
    _, www, _, _ = site
    hport = support.free_port()
    p, port = support.start(["-https-port", str(hport), "-log", "info"], static=www + "/")
    try:
        time.sleep(0.5)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", hport), timeout=1).close()
        assert "Starting ui-server (https)" not in p.stdout()
    finally:
        p.stop()


def test_sigterm_stops_the_https_listener(site):
    _, www, cert, key = site
    hport = support.free_port()
    p, port = support.start(["-tls", "-cert", cert, "-key", key, "-https-port", str(hport), "-log", "info"],
                            static=www + "/")
    try:
        wait_https(hport, p)
        p.wait_for("Starting ui-server (https) on 127.0.0.1:%d" % hport)
        p.signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 0
        assert "Stopping ui-server (https) on 127.0.0.1:%d: shutting down" % hport in p.stdout()
    finally:
        p.stop()


def test_https_port_in_use_is_logged_and_http_goes_on(site):
    _, www, cert, key = site
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    hport = blocker.getsockname()[1]
    p, port = support.start(["-tls", "-cert", cert, "-key", key, "-https-port", str(hport)], static=www + "/")
    try:
        p.wait_for("HTTPS listener on 127.0.0.1:%d stopped: " % hport)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert s.recv(100).startswith(b"HTTP/1.1 200")
    finally:
        p.stop()
        blocker.close()
