"""Process entry: one-shot modes, log lines, the privileged start and the
hand-off of the certificate and key to the unprivileged child."""
import os
import resource
import pwd
import grp
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

import support

root_only = pytest.mark.skipif(not support.IS_ROOT, reason="the privileged start needs root")

STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] "
BRACKET = r" \[[\w.-]+\.cc => [\w:~]+:\d+\]"


def cert_warnings(out):
    """The warnings about the local certificate (other parts warn too)."""
    return [l for l in out.splitlines() if l.startswith("WARNING ") and "local certificate" in l]


def check_line_rules(out):
    """Every log line: prefix, and a caller bracket on all but info lines."""
    for line in out.splitlines():
        m = re.match(r"^(DEBUG|INFO|WARNING|ERROR) ", line)
        if not m:
            continue
        has_bracket = re.search(BRACKET + "$", line) is not None
        assert has_bracket == (m.group(1) != "INFO"), line


def make_pair(directory, name="localhost"):
    """A self-signed certificate and its key, readable by root only."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=" + name, "-days", "2"], check=True, capture_output=True)
    for p in (cert, key):
        os.chmod(p, 0o600)
    return cert, key


def wait_until(cond, what, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def child_of(ppid, timeout=10.0, missing_ok=False):
    def find():
        try:
            with open("/proc/%d/task/%d/children" % (ppid, ppid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None
    try:
        return wait_until(find, "the child of %d" % ppid, timeout)
    except AssertionError:
        if missing_ok:
            return None
        raise


def stop_serving(proc, pid):
    """Ends a server whose HTTP port is open; its exit status and whole output.

    Log lines still queued when it ends are written before it exits."""
    os.kill(pid, signal.SIGTERM)
    rc = proc.wait()
    return rc, proc.stdout(), proc.stderr()


def stop_all(proc, child=None):
    """Ends the root parent and, since a signal to the parent alone leaves it
    running, the child too."""
    if child is None and proc.poll() is None:  # a parent that ended has no child left
        child = child_of(proc.p.pid, timeout=1.0, missing_ok=True)
    if child:
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.stop()


def fd_targets(pid):
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def environ_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return [e.decode() for e in f.read().split(b"\0") if e]


def test_version_lines():
    r = support.run(["-version"])
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"Version:  \S+\nRevision: \S+\n", r.stdout), r.stdout
    assert r.stderr == ""


def test_generate_config_wins_over_version():
    both = support.run(["-generate-config", "-version"])
    alone = support.run(["-generate-config"])
    assert both.returncode == 0 and alone.returncode == 0
    assert both.stdout == alone.stdout
    assert both.stdout.strip() != ""
    assert "Version:" not in both.stdout and "Revision:" not in both.stdout


@pytest.fixture
def nobody_pair():
    """A certificate pair in a directory the unprivileged server can read."""
    d = support.make_dir_for_nobody()
    cert, key = make_pair(d)
    other_cert, other_key = make_pair(d, "other")
    if support.IS_ROOT:
        for p in (cert, key, other_cert, other_key):
            os.chown(p, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
    return d, cert, key, other_key


@pytest.mark.parametrize("case", ["missing cert", "missing key", "key of another cert",
                                  "tls off", "level error"])
def test_local_certificate_warnings(nobody_pair, case):
    d, cert, key, other_key = nobody_pair
    missing = os.path.join(d, "missing.pem")
    args, warning = {
        "missing cert": (["-cert", missing, "-key", key],
                         "Not using the local certificate: failed to load TLS cert: could not open "
                         "file %s: No such file or directory" % missing),
        "missing key": (["-cert", cert, "-key", missing],
                        "Not using the local certificate: failed to load TLS key: could not open "
                        "file %s: No such file or directory" % missing),
        "key of another cert": (["-cert", cert, "-key", other_key],
                                "Not using the local certificate: failed to create TLS key pair: "
                                "private key does not match the certificate"),
        "tls off": (["-tls=false", "-cert", missing, "-key", key], None),
        "level error": (["-cert", missing, "-key", key, "-log", "error"], None),
    }[case]
    proc, _ = support.start(["-tls", "-https-port", str(support.free_port())] + args)
    try:
        rc, out, err = stop_serving(proc, proc.p.pid)
    finally:
        proc.stop()
    assert rc == 0, out + err
    warnings = cert_warnings(out)
    if warning is None:
        assert warnings == [], out
    else:
        assert len(warnings) == 1, out
        assert re.fullmatch("WARNING " + STAMP + re.escape(warning) + BRACKET, warnings[0]), warnings[0]
        assert "run.cc => uiserver::run:" in warnings[0]
    check_line_rules(out)


def test_timestamps_switch_off(nobody_pair):
    d, cert, key, _ = nobody_pair
    proc, _ = support.start(["-tls", "-cert", os.path.join(d, "missing.pem"), "-key", key,
                             "-log-timestamp=false", "-log", "debug"])
    try:
        rc, out, err = stop_serving(proc, proc.p.pid)
    finally:
        proc.stop()
    assert rc == 0, out + err
    lines = [l for l in out.splitlines() if re.match(r"(DEBUG|INFO|WARNING|ERROR) ", l)]
    assert lines, out
    for line in lines:
        assert not re.match(r"\w+ \[\d{4}-", line), line
    # Immediate debug lines from reading the certificate, with their caller.
    assert re.search(r"^DEBUG Opening file: .*missing\.pem \[priv\.cc => priv::ReadFile:\d+\]$", out, re.M), out
    check_line_rules(out)


@pytest.fixture
def root_pair():
    """A certificate pair in a directory that only root may enter."""
    d = tempfile.mkdtemp(prefix="ui-server-root-")
    os.chmod(d, 0o700)
    return make_pair(d)


@root_only
def test_root_start_hands_certificate_and_key_to_the_child(root_pair):
    cert, key = root_pair
    proc, _ = support.start(["-user", "nobody", "-group", "nogroup", "-tls", "-cert", cert, "-key", key,
                             "-https-port", str(support.free_port()), "-log", "debug"], as_root=True)
    try:
        child = child_of(proc.p.pid)
        with open("/proc/%d/status" % child) as f:
            status = f.read()
        nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        assert re.search(r"^Uid:\s+%d\s+%d\s+%d\s+%d$" % ((nobody,) * 4), status, re.M), status
        assert re.search(r"^Gid:\s+%d\s+%d\s+%d\s+%d$" % ((nogroup,) * 4), status, re.M), status
        assert "ZELKOR_CONTROLLER_FD_READ=true" in environ_of(child)
        fds = fd_targets(child)
        assert fds.get(3) == cert and fds.get(4) == key, fds
        assert list(fds.values()).count(cert) == 1 and list(fds.values()).count(key) == 1, fds
        rc, out, err = stop_serving(proc, child)
    finally:
        stop_all(proc)
    assert rc == 0, out + err
    assert "opening file %s from FD:3" % cert in out
    assert "opening file %s from FD:4" % key in out
    assert "Not using the local certificate" not in out, out
    assert re.search(r"^DEBUG " + STAMP + r"Dropping privileges to user, group: %d %d" % (nobody, nogroup)
                     + BRACKET + "$", out, re.M), out
    assert err == ""
    check_line_rules(out)


@root_only
def test_root_start_child_serves_the_local_certificate(root_pair):
    """The certificate that only root may read is what the child presents."""
    cert, key = root_pair
    https_port = support.free_port()
    proc, _ = support.start(["-user", "nobody", "-group", "nogroup", "-tls", "-cert", cert, "-key", key,
                             "-https-port", str(https_port)], as_root=True)
    try:
        support.wait_port(https_port, proc=proc)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1", "h2"])
        with socket.create_connection(("127.0.0.1", https_port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                served = tls.getpeercert(binary_form=True)
                assert tls.version() == "TLSv1.3"
                assert tls.selected_alpn_protocol() == "h2"
    finally:
        stop_all(proc)
    with open(cert) as f:
        assert served == ssl.PEM_cert_to_DER_cert(f.read())


@root_only
@pytest.mark.parametrize("case", ["cert missing", "tls off"])
def test_root_start_without_files(root_pair, case):
    cert, key = root_pair
    missing = os.path.join(os.path.dirname(cert), "missing.crt")
    args = {"cert missing": ["-cert", missing, "-key", key],
            "tls off": ["-tls=false", "-cert", cert, "-key", key]}[case]
    proc, _ = support.start(["-user", "nobody", "-group", "nogroup", "-tls"] + args, as_root=True)
    try:
        child = child_of(proc.p.pid)
        assert not any(e.startswith("ZELKOR_CONTROLLER_FD_READ=") for e in environ_of(child))
        fds = fd_targets(child)
        assert cert not in fds.values() and key not in fds.values(), fds
        rc, out, err = stop_serving(proc, child)
    finally:
        stop_all(proc)
    assert rc == 0, out + err
    warnings = cert_warnings(out)
    if case == "cert missing":
        # The root process does not find the file; the child tries by path.
        assert len(warnings) == 2, out
        assert any(re.fullmatch("WARNING " + STAMP + re.escape(
            'No local certificate at "%s", serving only certificates from the controller' % missing)
            + BRACKET, w) for w in warnings), out
        assert any(("Not using the local certificate: failed to load TLS cert: could not open file %s: "
                    "Permission denied" % missing) in w for w in warnings), out
    else:
        assert warnings == [], out
    check_line_rules(out)


@root_only
@pytest.mark.parametrize("user,error", [
    ("root", "cannot use root(0) as user"),
    ("zz-no-such-user", "failed to get uid:gid, user: unknown user zz-no-such-user,exit status 2"),
])
def test_root_start_refused(user, error):
    r = support.run(["-user", user, "-group", "nogroup"])
    assert r.returncode == 1
    assert r.stderr == error + "\n"


@root_only
def test_child_exit_status_becomes_parent_error():
    # The child is whatever the program was invoked as: here a stand-in that
    # fails with status 3, while the parent is the real binary.
    d = support.make_dir_for_nobody()
    stand_in = os.path.join(d, "ui-server")
    with open(stand_in, "w") as f:
        f.write("#!/bin/sh\nexit 3\n")
    os.chmod(stand_in, 0o755)
    r = subprocess.run([stand_in, "-user", "nobody", "-group", "nogroup"], executable=support.BIN,
                       env=support._env(None), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == "exit status 3\n"


@root_only
def test_child_killed_becomes_parent_error():
    proc, _ = support.start(["-user", "nobody", "-group", "nogroup"], as_root=True)
    try:
        child = child_of(proc.p.pid)
        os.kill(child, signal.SIGKILL)
        assert proc.wait() == 1
    finally:
        stop_all(proc)
    assert proc.stderr() == "signal: killed\n"


def test_serving_raises_the_open_file_limit_to_the_hard_one():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = min(256, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
    try:
        proc, _ = support.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        with open(f"/proc/{proc.p.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        got_soft, got_hard = line.split()[3:5]
        assert got_soft == got_hard == (str(hard) if hard != resource.RLIM_INFINITY else "unlimited"), line
    finally:
        proc.stop()
