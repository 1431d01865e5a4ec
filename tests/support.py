"""Starting the real ui-server binary for black-box tests.

The serving road is tested as an unprivileged user (nobody:nogroup) when the
tests run as root, with a base-dir it can write; the privileged road by giving
-user/-group to a root start (see start(..., as_root=True)).
"""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.path.abspath(os.environ.get(
    "UI_SERVER_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "ui-server")))
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
EXAMPLES = os.path.join(ROOT, "examples", "www")
IS_ROOT = os.geteuid() == 0


def free_port():
    """A port below the ephemeral range that nothing listens on now."""
    for _ in range(200):
        port = 20000 + int.from_bytes(os.urandom(2), "big") % 12000
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def wait_port(port, host="127.0.0.1", timeout=10.0, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited with %s:\n%s" % (proc.returncode, proc.output()))
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("port %d did not open" % port)


def make_dir_for_nobody(prefix="ui-server-test-"):
    """A temporary directory the unprivileged server can read and write."""
    d = tempfile.mkdtemp(prefix=prefix)
    os.chmod(d, 0o755)
    if IS_ROOT:
        nobody = pwd.getpwnam("nobody")
        os.chown(d, nobody.pw_uid, nobody.pw_gid)
    return d


def make_local_cert(d, name="ui.local.test"):
    """An EC certificate and key for `name` in directory d, readable by the
    unprivileged server; returns (cert, key)."""
    cert, key = os.path.join(d, "local.crt"), os.path.join(d, "local.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=DNS:" + name], check=True, capture_output=True)
    for f in (cert, key):
        os.chmod(f, 0o644)
    return cert, key


class Proc:
    """A running ui-server with its standard output and error collected."""

    def __init__(self, popen):
        self.p = popen
        self.out = []
        self.err = []
        self._lock = threading.Lock()
        self._threads = [
            threading.Thread(target=self._pump, args=(popen.stdout, self.out), daemon=True),
            threading.Thread(target=self._pump, args=(popen.stderr, self.err), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _pump(self, stream, sink):
        for line in iter(stream.readline, b""):
            with self._lock:
                sink.append(line.decode("utf-8", "replace"))

    @property
    def returncode(self):
        return self.p.returncode

    def poll(self):
        return self.p.poll()

    def stdout(self):
        with self._lock:
            return "".join(self.out)

    def stderr(self):
        with self._lock:
            return "".join(self.err)

    def output(self):
        return self.stdout() + self.stderr()

    def wait_for(self, text, timeout=10.0, stream="stdout"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.stdout() if stream == "stdout" else self.stderr()
            if text in got:
                return got
            time.sleep(0.02)
        raise AssertionError("%r not seen in %s:\n%s" % (text, stream, self.output()))

    def signal(self, sig):
        self.p.send_signal(sig)

    def wait(self, timeout=15):
        rc = self.p.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=2)
        return rc

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        for t in self._threads:
            t.join(timeout=2)


def run(args, env=None, timeout=30, as_user=None):
    """Runs the binary to completion; returns CompletedProcess with text output."""
    cmd = [BIN] + list(args)
    if as_user and IS_ROOT:
        cmd = ["setpriv", "--reuid", as_user, "--regid", "nogroup", "--clear-groups"] + cmd
    return subprocess.run(cmd, env=_env(env), capture_output=True, text=True, timeout=timeout)


def _env(extra):
    # A proxy set for the machine would take the gateway calls off the
    # loopback: tests that want one name it.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZELKOR_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    if extra:
        env.update(extra)
    return env


def start(args=(), env=None, port=None, as_root=False, static=None, base_dir=None,
          wait=True, cwd=None):
    """Starts a serving ui-server on 127.0.0.1 and waits for its HTTP port.

    Runs as nobody:nogroup when the tests run as root, unless as_root is set
    (the privileged road: then pass -user/-group in args). Returns (Proc, port).
    """
    port = port or free_port()
    base_dir = base_dir or make_dir_for_nobody()
    cmd = [BIN, "-http-host", "127.0.0.1", "-http-port", str(port),
           "-static-path", static or EXAMPLES + "/", "-base-dir", base_dir + "/"] + list(args)
    if IS_ROOT and not as_root:
        cmd = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"] + cmd
    p = Proc(subprocess.Popen(cmd, env=_env(env), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=cwd or base_dir))
    if wait:
        try:
            wait_port(port, proc=p)
        except Exception:
            p.stop()
            raise
    return p, port
