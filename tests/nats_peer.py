"""A minimal NATS protocol client for black-box tests: it plays the controller.

Speaks INFO/CONNECT/PUB/HPUB/SUB/UNSUB/MSG/HMSG/PING/PONG over a plain TCP
socket; messages are delivered to callbacks on one reader thread, or queued
for sync_next(). No TLS.
"""
import gzip
import json
import os
import queue
import socket
import threading
import time


class NatsError(Exception):
    pass


class Msg:
    def __init__(self, subject, reply, data, headers=b""):
        self.subject = subject
        self.reply = reply
        self.data = data
        self.headers = headers

    @property
    def no_responders(self):
        return self.headers.startswith(b"NATS/1.0 503") and not self.data

    def __repr__(self):
        return "Msg(%r, %r, %r)" % (self.subject, self.reply, self.data[:80])


def encode(payload):
    """bytes as they are, str as UTF-8, anything else as compact JSON."""
    if isinstance(payload, bytes):
        return payload
    if isinstance(payload, str):
        return payload.encode()
    return json.dumps(payload, separators=(",", ":")).encode()


class Peer:
    def __init__(self, port, host="127.0.0.1", token=None, user=None, password=None,
                 name="controller-test", timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.rfile = self.sock.makefile("rb")
        self.lock = threading.Lock()
        self.subs = {}
        self.next_sid = 1
        self.pongs = queue.Queue()
        self.errors = []
        self.closed = False
        line = self.rfile.readline()
        if not line.startswith(b"INFO "):
            raise NatsError("expected INFO, got %r" % line)
        self.info = json.loads(line[5:])
        opts = {"verbose": False, "pedantic": False, "headers": True, "no_responders": True,
                "name": name, "lang": "python", "version": "0.0", "protocol": 1}
        if token:
            opts["auth_token"] = token
        if user is not None:
            opts["user"] = user
            opts["pass"] = password or ""
        self._send(b"CONNECT " + json.dumps(opts).encode() + b"\r\nPING\r\n")
        # The first answer is PONG, or -ERR when the server refuses us.
        line = self.rfile.readline()
        if line.startswith(b"-ERR"):
            raise NatsError(line.decode().strip())
        if not line.startswith(b"PONG"):
            raise NatsError("expected PONG, got %r" % line)
        self.sock.settimeout(None)
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    # -- wire --------------------------------------------------------------
    def _send(self, data):
        with self.lock:
            self.sock.sendall(data)

    def _read_loop(self):
        try:
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                if line.startswith(b"MSG "):
                    parts = line[4:].split()
                    subject, sid = parts[0].decode(), int(parts[1])
                    reply = parts[2].decode() if len(parts) == 4 else ""
                    size = int(parts[-1])
                    data = self.rfile.read(size + 2)[:-2]
                    self._deliver(sid, Msg(subject, reply, data))
                elif line.startswith(b"HMSG "):
                    parts = line[5:].split()
                    subject, sid = parts[0].decode(), int(parts[1])
                    reply = parts[2].decode() if len(parts) == 5 else ""
                    hsize, total = int(parts[-2]), int(parts[-1])
                    blob = self.rfile.read(total + 2)[:-2]
                    self._deliver(sid, Msg(subject, reply, blob[hsize:], blob[:hsize]))
                elif line.startswith(b"PING"):
                    self._send(b"PONG\r\n")
                elif line.startswith(b"PONG"):
                    self.pongs.put(True)
                elif line.startswith(b"-ERR"):
                    self.errors.append(line.decode().strip())
                # +OK and INFO updates need nothing.
        except (OSError, ValueError):
            pass
        finally:
            self.closed = True

    def _deliver(self, sid, msg):
        with self.lock:
            target = self.subs.get(sid)
        if target is None:
            return
        if callable(target):
            try:
                target(msg)
            except Exception as e:  # a failing test handler must not stop delivery
                self.errors.append("handler: %r" % e)
        else:
            target.put(msg)

    # -- operations --------------------------------------------------------
    def publish(self, subject, payload=b"", reply=None):
        data = encode(payload)
        head = "PUB %s %s%d\r\n" % (subject, (reply + " ") if reply else "", len(data))
        self._send(head.encode() + data + b"\r\n")

    def subscribe(self, subject, callback=None, queue_group=None):
        """With a callback: messages go to it on the reader thread. Without:
        they queue up for next_msg(sid). Returns the subscription id."""
        with self.lock:
            sid = self.next_sid
            self.next_sid += 1
            self.subs[sid] = callback if callback else queue.Queue()
        q = (" " + queue_group) if queue_group else ""
        self._send(("SUB %s%s %d\r\n" % (subject, q, sid)).encode())
        return sid

    def unsubscribe(self, sid, max_msgs=None):
        extra = " %d" % max_msgs if max_msgs else ""
        self._send(("UNSUB %d%s\r\n" % (sid, extra)).encode())
        if not max_msgs:
            with self.lock:
                self.subs.pop(sid, None)

    def next_msg(self, sid, timeout=5.0):
        with self.lock:
            q = self.subs[sid]
        return q.get(timeout=timeout)

    def flush(self, timeout=5.0):
        self._send(b"PING\r\n")
        self.pongs.get(timeout=timeout)

    def request(self, subject, payload=b"", timeout=5.0):
        """Publishes with a fresh reply subject and gives the reply (Msg);
        raises queue.Empty on timeout, NatsError when nobody listens."""
        inbox = "_INBOX.test." + os.urandom(8).hex()
        sid = self.subscribe(inbox)
        self.unsubscribe(sid, 1)
        self.publish(subject, payload, reply=inbox)
        try:
            msg = self.next_msg(sid, timeout)
        finally:
            with self.lock:
                self.subs.pop(sid, None)
        if msg.no_responders:
            raise NatsError("no responders on %s" % subject)
        return msg

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def gz(payload):
    return gzip.compress(encode(payload))


def wait_until(pred, timeout=10.0, step=0.02):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()
