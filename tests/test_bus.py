"""The controller link against real nats-server processes, with the test
playing the controller through tests/nats_peer.py."""
import gzip
import json
import os
import queue
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

import pytest

import support
from nats_peer import NatsError, Peer, gz, wait_until

NATS_SERVER = "/usr/sbin/nats-server"
pytestmark = pytest.mark.skipif(not os.path.exists(NATS_SERVER), reason="nats-server not installed")

CONFIGURE = "v1.uiserver.configure"
REQUEST = "v1.uiserver.request"
DEPLOY = "v1.acmesolution.deploy"
UNDEPLOY = "v1.acmesolution.undeploy"


class NatsServer:
    """One nats-server on 127.0.0.1; optionally part of a cluster."""

    def __init__(self, args=(), port=None, cluster_port=None, routes=()):
        self.port = port or support.free_port()
        self.cluster_port = cluster_port
        self.args = list(args)
        if cluster_port:
            self.args += ["--cluster_name", "test", "--cluster", "nats://127.0.0.1:%d" % cluster_port]
            if routes:
                self.args += ["--routes", ",".join("nats://127.0.0.1:%d" % r for r in routes)]
        self.p = None
        self.start()

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port

    def start(self):
        self.p = subprocess.Popen([NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port)] + self.args,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        support.wait_port(self.port)

    def stop(self):
        if self.p and self.p.poll() is None:
            self.p.terminate()
            self.p.wait(timeout=10)


@pytest.fixture
def nats():
    servers = []

    def make(*args, **kw):
        s = NatsServer(*args, **kw)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


@pytest.fixture
def procs():
    started = []

    def make(*args, **kw):
        p, port = support.start(*args, **kw)
        started.append(p)
        return p, port

    yield make
    for p in started:
        p.stop()


def override(flag, value, data_type="string", has=True, set_from="override"):
    return {"flag": flag, "hasOverride": has, "override": value, "dataType": data_type, "setFrom": set_from}


def bus_args(server, *extra):
    return ["-enable-nats", "-nats-server", server, "-nats-reconnect-time", "200ms",
            "-nats-timeout", "2s", "-log", "debug"] + list(extra)


def get(port, path, host="127.0.0.1"):
    req = urllib.request.Request("http://%s:%d%s" % (host, port, path))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def controller(server, config=None):
    """A controller that answers the configuration request with `config`."""
    peer = Peer(server.port)
    asked = []
    if config is not None:
        def answer(msg):
            asked.append(msg)
            peer.publish(msg.reply, config)
        peer.subscribe(REQUEST, answer)
    peer.flush()
    return peer, asked


def wait_connected(proc):
    proc.wait_for("Connected to NATS, listening for ACME challenges and configuration")


def configure(peer, config, timeout=5.0):
    """Broadcasts a configuration as the controller does and gives the reply text."""
    return peer.request(CONFIGURE, config, timeout=timeout).data.decode()


def test_configuration_at_start_then_broadcasts(nats, procs):
    server = nats()
    peer, asked = controller(server, {"configs": [override("cache", "1h", "time.duration")],
                                      "certificates": []})
    proc, port = procs(bus_args(server.url))
    wait_connected(proc)
    proc.wait_for('Changing setting for "cache": 168h0m0s -> 1h0m0s (override)')
    assert len(asked) == 1 and asked[0].data == b"{}"
    assert asked[0].reply.startswith("_INBOX.controller.")
    assert get(port, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=3600"

    # A broadcast, gzipped: applied before it is answered, and stored.
    assert peer.request(CONFIGURE, gz({"configs": [override("cache", "2h", "time.duration")]})).data == b""
    assert get(port, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=7200"
    base = proc.p.args[proc.p.args.index("-base-dir") + 1]
    with open(os.path.join(base, "override.json")) as f:
        stored = json.load(f)
    assert [c["override"] for c in stored] == ["2h"]

    # The same configuration again: answered, not applied again.
    changes = proc.stdout().count("Changing setting for")
    assert configure(peer, {"configs": [override("cache", "2h", "time.duration")]}) == ""
    proc.wait_for("Configuration from the controller is unchanged, nothing to apply")
    assert proc.stdout().count("Changing setting for") == changes

    # The log level follows an override at once.
    assert configure(peer, {"configs": [override("cache", "2h", "time.duration"),
                                        override("log", "error")]}) == ""
    proc.wait_for('Changing setting for "log": debug -> error (override)')
    time.sleep(0.2)
    before = proc.stdout()
    assert configure(peer, {"configs": [override("cache", "3h", "time.duration"),
                                        override("log", "error")]}) == ""
    assert get(port, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=10800"
    time.sleep(0.2)
    assert proc.stdout()[len(before):] == ""  # info lines are silent now

    # A broadcast without a reply subject is applied all the same.
    peer.publish(CONFIGURE, {"configs": [override("cache", "4h", "time.duration"), override("log", "info")]})
    wait_until(lambda: get(port, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=14400")
    assert get(port, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=14400"


def test_refused_list_changes_nothing(nats, procs):
    server = nats()
    peer, _ = controller(server)
    proc, port = procs(bus_args(server.url))
    wait_connected(proc)
    assert configure(peer, {"configs": [override("cache", "1h", "time.duration")]}) == ""
    base = proc.p.args[proc.p.args.index("-base-dir") + 1]
    path = os.path.join(base, "override.json")
    with open(path) as f:
        stored = f.read()

    for bad, text in [
        (override("http-port", "1", "int"), "writing config override: http-port is not possible to override."),
        (override("no-such-option", "1"), 'writing config override: "no-such-option" is not a valid flag for type ui-server'),
    ]:
        answer = configure(peer, {"configs": [override("cache", "5h", "time.duration"), bad]})
        assert answer == text
        proc.wait_for("Failed to apply configuration broadcast: " + text)
        with open(path) as f:
            assert f.read() == stored
        assert get(port, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=3600"


def test_overrides_survive_a_restart_without_the_bus(nats, procs):
    server = nats()
    peer, _ = controller(server)
    base = support.make_dir_for_nobody()
    proc, port = procs(bus_args(server.url), base_dir=base)
    wait_connected(proc)
    assert configure(peer, {"configs": [override("cache", "1h", "time.duration")]}) == ""
    proc.stop()
    server.stop()

    proc2, port2 = procs(["-log", "info"], base_dir=base)
    proc2.wait_for('Changing setting for "cache": 168h0m0s -> 1h0m0s (override)')
    assert get(port2, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=3600"


def test_acme_challenges(nats, procs):
    server = nats()
    peer, _ = controller(server)
    proc, port = procs(bus_args(server.url))
    wait_connected(proc)
    sol = {"name": "tok-1", "domain": "a.example", "content": "tok-1.thumb"}
    assert peer.request(DEPLOY, sol).data == b""
    proc.wait_for('Stored ACME HTTP-01 challenge for domain "a.example"')
    status, headers, body = get(port, "/.well-known/acme-challenge/tok-1")
    assert (status, headers["Content-Type"], body) == (200, "text/plain", b"tok-1.thumb")

    assert peer.request(UNDEPLOY, sol).data == b""
    proc.wait_for('Removed ACME HTTP-01 challenge for domain "a.example"')
    status, headers, body = get(port, "/.well-known/acme-challenge/tok-1")
    assert (status, body) == (404, b"404 page not found\n")
    # An unknown token is still answered.
    assert peer.request(UNDEPLOY, {"name": "never", "domain": "b.example"}).data == b""


def test_acme_without_bus(procs):
    proc, port = procs([])
    assert get(port, "/.well-known/acme-challenge/anything")[0] == 404
    assert "NATS" not in proc.stdout()


def test_bad_bus_input_is_logged_and_dropped(nats, procs):
    server = nats()
    peer, _ = controller(server)
    proc, port = procs(bus_args(server.url))
    wait_connected(proc)
    bomb = gzip.compress(b"\0" * (80 << 20), compresslevel=9)
    max_payload = peer.info["max_payload"]
    big = b'{"configs":' + b" " * (max_payload - 14) + b"[]}"
    cases = [
        (b"{", "invalid JSON"),
        (b"\x1f\x8b\x09garbage-garbage", "gzip reader: gzip: invalid header"),
        (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", "gzip read: "),
        (bomb, "gzip read: decompressed payload exceeds the limit of 67108864 bytes"),
        (b"null", "payload is JSON null"),
        (b"[" * max_payload, "invalid JSON"),
    ]
    for data, text in cases:
        assert len(data) <= max_payload
        with pytest.raises(queue.Empty):
            peer.request(CONFIGURE, data, timeout=0.5)
        proc.wait_for("could not unmarshal JSON for subject v1.uiserver.configure into type ds.UIServerConfig: " + text)
    for data in (b"null", b"{", b"\x1f\x8b"):
        with pytest.raises(queue.Empty):
            peer.request(DEPLOY, data, timeout=0.5)
    # A payload exactly at the server's limit is read like any other.
    assert len(big) == max_payload
    assert peer.request(CONFIGURE, big).data == b""
    # Still serving and still listening.
    assert get(port, "/assets/app.js")[0] == 200
    assert peer.request(DEPLOY, {"name": "t", "content": "c"}).data == b""


def test_bus_down_at_start_retries_and_stops_at_once(procs):
    port = support.free_port()
    proc, _ = procs(["-enable-nats", "-nats-server", "nats://127.0.0.1:%d" % port,
                     "-nats-reconnect-time", "300ms", "-log-timestamp"])
    wait_until(lambda: proc.stdout().count("NATS connect failed, retrying: ") >= 3)
    lines = [l for l in proc.stdout().splitlines() if "NATS connect failed, retrying: " in l]
    assert len(lines) >= 3
    stamps = [time.mktime(time.strptime(re.search(r"\[(\S+ \S+)\.", l).group(1), "%Y-%m-%d %H:%M:%S"))
              + float("0." + re.search(r"\.(\d+)\]", l).group(1)) for l in lines[:3]]
    assert stamps[1] - stamps[0] >= 0.29 and stamps[2] - stamps[1] >= 0.29
    proc.stop()

    # SIGTERM during a long wait ends the process at once, cleanly.
    proc2, _ = procs(["-enable-nats", "-nats-server", "nats://127.0.0.1:%d" % port,
                      "-nats-reconnect-time", "1h"])
    proc2.wait_for("NATS connect failed, retrying: ")
    proc2.signal(signal.SIGTERM)
    assert proc2.wait(timeout=10) == 0


def test_cluster_failover_keeps_subscriptions(nats, procs):
    ports = [support.free_port() for _ in range(3)]
    cports = [support.free_port() for _ in range(3)]
    servers = [nats(port=ports[i], cluster_port=cports[i], routes=[c for c in cports if c != cports[i]])
               for i in range(3)]
    first = servers[0]
    peer, _ = controller(first)
    proc, port = procs(bus_args(first.url, "-nats-ping-interval", "500ms"))
    wait_connected(proc)
    # Let the cluster announce its other members to the client.
    time.sleep(1.0)
    peer.close()
    first.stop()
    proc.wait_for("Disconnected from NATS")
    proc.wait_for("Reconnected to NATS: nats://127.0.0.1:")
    other = Peer(servers[1].port)
    # Subscriptions were renewed on the new server: the next broadcast lands.
    answer = wait_until(lambda: _try_configure(other, {"configs": [override("cache", "1h", "time.duration")]}))
    assert answer == ""
    assert get(port, "/assets/app.js")[1]["Cache-Control"] == "public, max-age=3600"


def _try_configure(peer, config):
    try:
        return configure(peer, config, timeout=1.0)
    except (queue.Empty, NatsError):
        return None


def test_secrets_stay_out_of_logs(nats, procs):
    server = nats(["--user", "ctl", "--pass", "pa55word"])
    url = "nats://ctl:pa55word@127.0.0.1:%d" % server.port
    proc, port = procs(bus_args(url, "-nats-token", "t0ken-secret"))
    wait_connected(proc)
    proc.wait_for("Connected to NATS: nats://ctl:[hidden]@127.0.0.1:%d" % server.port)
    server.stop()
    proc.wait_for("Disconnected from NATS")
    proc.stop()
    out = proc.output()
    assert "pa55word" not in out and "t0ken-secret" not in out

    # Nor in the generated configuration.
    r = support.run(["-generate-config", "-nats-token", "t0ken-secret", "-nats-server", url])
    assert "t0ken-secret" not in r.stdout + r.stderr

    # A connect that fails keeps the password hidden too.
    proc2, _ = procs(["-enable-nats", "-nats-server", "nats://u:pa55word@127.0.0.1:%d" % support.free_port(),
                      "-nats-reconnect-time", "1h"])
    proc2.wait_for("NATS connect failed, retrying: ")
    assert "pa55word" not in proc2.output()


# -- certificates -------------------------------------------------------------

def make_cert(tmp, name, sans):
    key, crt = os.path.join(tmp, name + ".key"), os.path.join(tmp, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + sans[0],
                    "-addext", "subjectAltName=" + ",".join("DNS:" + s for s in sans)],
                   check=True, capture_output=True)
    with open(crt) as c, open(key) as k:
        return c.read(), k.read()


def cert_record(ident, name, sans, pem, key):
    return {"id": ident, "name": name, "commonName": sans[0], "san": sans, "minVersion": "TLSv1.3",
            "locationType": 1,
            "locationDetails": {"details": {"certificate": pem, "privateKey": key, "separatePrivateKey": True}}}


def served_name(port, sni):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        with ctx.wrap_socket(s, server_hostname=sni) as t:
            der = t.getpeercert(binary_form=True)
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"], input=der,
                         capture_output=True, check=True).stdout.decode()
    return out.strip().split("CN = ")[-1]


def test_certificates_start_https_and_follow_sni(nats, procs):
    tmp = tempfile.mkdtemp()
    a = make_cert(tmp, "a", ["a.test"])
    b = make_cert(tmp, "b", ["*.b.test"])
    server = nats()
    https = support.free_port()
    peer, _ = controller(server, {"configs": [], "certificates": [
        cert_record(1, "a", ["a.test"], *a), cert_record(2, "b", ["*.b.test"], *b)]})
    proc, port = procs(bus_args(server.url, "-https-port", str(https)))
    proc.wait_for("Starting ui-server (https) on")
    support.wait_port(https)
    assert served_name(https, "a.test") == "a.test"
    assert served_name(https, "x.b.test") == "*.b.test"
    assert served_name(https, "other.test") == "a.test"  # the first record is the default

    # An empty list stops the listener.
    assert configure(peer, {"configs": [], "certificates": []}) == ""
    proc.wait_for("no certificates left to serve")


# -- TLS to the bus -----------------------------------------------------------

def make_pki(d):
    """A CA, a server certificate for localhost and a client certificate, in d."""
    def run(*args):
        subprocess.run(list(args), check=True, capture_output=True, cwd=d)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=test-ca")
    for name, ext in (("server", "subjectAltName=DNS:localhost"), ("client", "extendedKeyUsage=clientAuth")):
        run("openssl", "req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write(ext + "\n")
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", name + ".ext")
    for f in os.listdir(d):
        os.chmod(os.path.join(d, f), 0o644)
    return {n: os.path.join(d, n) for n in os.listdir(d)}


def test_tls_to_the_bus(nats, procs):
    pki = make_pki(support.make_dir_for_nobody())
    server = nats(["--tls", "--tlscert", pki["server.crt"], "--tlskey", pki["server.key"],
                   "--tlsverify", "--tlscacert", pki["ca.crt"]])
    url = "nats://localhost:%d" % server.port

    # Our roots and a client certificate: connected.
    proc, _ = procs(["-enable-nats", "-nats-server", url, "-nats-ca", pki["ca.crt"],
                     "-nats-client-cert", pki["client.crt"], "-nats-client-key", pki["client.key"],
                     "-nats-reconnect-time", "200ms", "-log", "info"])
    wait_connected(proc)

    # Without the client certificate the server refuses the handshake.
    proc2, _ = procs(["-enable-nats", "-nats-server", url, "-nats-ca", pki["ca.crt"],
                      "-nats-reconnect-time", "200ms", "-log", "info"])
    proc2.wait_for("NATS connect failed, retrying: ")
    assert "listening for ACME challenges" not in proc2.stdout()

    # Unreadable roots are named in the retry line.
    proc3, _ = procs(["-enable-nats", "-nats-server", url, "-nats-ca", "/nonexistent/ca.pem",
                      "-nats-reconnect-time", "1h"])
    proc3.wait_for("NATS connect failed, retrying: nats: error loading or parsing rootCA file: "
                   "open /nonexistent/ca.pem: No such file or directory")

    # Insecure TLS skips the check of the server's certificate, which our
    # default roots would not trust.
    plain_tls = nats(["--tls", "--tlscert", pki["server.crt"], "--tlskey", pki["server.key"]])
    proc4, _ = procs(["-enable-nats", "-nats-server", "nats://127.0.0.1:%d" % plain_tls.port,
                      "-nats-insecure-tls", "-nats-reconnect-time", "200ms", "-log", "info"])
    wait_connected(proc4)
