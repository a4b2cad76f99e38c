"""A scripted control plane on 127.0.0.1 that records every request it gets.

Routes are tried newest first; a route answers with one Answer, with a
sequence of them (the last repeats), or with a callable that gets the Request.
The control plane also holds the Ed25519 key that signs commands, and can keep
a queue of commands that it lists until each is acknowledged, as a real one does.
"""

import base64
import http.server
import json
import re
import select
import socket
import struct
import sys
import threading
import time
import traceback
import urllib.parse
from dataclasses import dataclass
from http import HTTPStatus
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from waiting import HANG, until


# -- command signing --------------------------------------------------------

# The signing rules live with the development control plane, which signs the same way.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "devserver"))
from command_signing import (  # noqa: E402  (re-exported for the tests)
    command_digest, command_digest_input, rfc3339, sign_command)


# -- requests and answers ---------------------------------------------------

@dataclass
class Request:
    method: str
    path: str  # the request target exactly as sent, query included
    headers: list  # (name, value) pairs in the order sent
    body: bytes
    time: float  # time.monotonic() at arrival
    version: str = "HTTP/1.1"
    conn: int = 0  # the client's port: equal for requests on one connection
    # time.monotonic() when the exchange ended as the client saw it: just before the answer's
    # last write (the client cannot have had the answer sooner), when the connection was
    # closed or reset, or when the client was seen hanging up on an answer held back; None
    # while it is open. A client's own time limit is measured from arrival to here.
    ended: float = None
    silent: bool = False  # closed or reset without a byte of answer

    def header(self, name, default=None):
        """The first value of a header, by case-insensitive name."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.body)

    @property
    def path_only(self):
        return self.path.split("?", 1)[0]

    def __repr__(self):
        return "<%s %s %d bytes>" % (self.method, self.path, len(self.body))


@dataclass
class Answer:
    """How the control plane answers. `status` may be an int or "299 Odd Thing"; `reason`
    overrides the phrase. `body` is bytes, str or anything JSON-serialisable. `never` holds the
    connection silently until the client hangs up or the test ends; `close` closes it without a word; `reset` closes
    it with a TCP reset; `raw` is written as the whole response and the connection closed. `raw`
    may also be an iterable of pieces (bytes or str) written one by one, a number among them
    being a pause in seconds: a response that trickles, stops half-way or never ends."""

    status: object = 200
    body: object = b""
    headers: object = None  # dict or list of (name, value)
    reason: object = None
    delay: float = 0.0
    never: bool = False
    close: bool = False
    reset: bool = False
    raw: object = None


def _coerce(value):
    if isinstance(value, Answer):
        return value
    if isinstance(value, int):
        return Answer(status=value)
    if isinstance(value, tuple):
        return Answer(*value)
    return Answer(body=value)


def _status_and_reason(answer):
    status, reason = answer.status, answer.reason
    if isinstance(status, str):
        code, _, phrase = status.partition(" ")
        status = int(code)
        if reason is None:
            reason = phrase
    if reason is None:
        try:
            reason = HTTPStatus(status).phrase
        except ValueError:
            reason = ""
    return status, reason


def _body_and_type(body):
    if body is None:
        return b"", None
    if isinstance(body, (bytes, bytearray)):
        return bytes(body), None
    if isinstance(body, str):
        return body.encode("utf-8"), "text/plain; charset=utf-8"
    return json.dumps(body, separators=(",", ":")).encode("utf-8"), "application/json"


def _path_matches(pattern, target):
    if pattern is None:
        return True
    if isinstance(pattern, re.Pattern):
        return pattern.fullmatch(target) is not None
    if pattern == target:
        return True
    return "?" not in pattern and pattern == target.split("?", 1)[0]


class _Route:
    def __init__(self, method, path, answers):
        self.method = method
        self.path = path
        self.answers = answers
        self.used = 0

    def next_answer(self):
        i = min(self.used, len(self.answers) - 1)
        self.used += 1
        return self.answers[i]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        cp = self.server.cp
        arrived = time.monotonic()
        body = self._read_body()
        req = Request(self.command, self.path, list(self.headers.items()), body, arrived,
                      self.request_version, self.client_address[1])
        answer = cp._answer(req)
        if answer.delay and self._hold(req, answer.delay):
            self.close_connection = True
            return
        if answer.never:
            self._hold(req, None)
            self.close_connection = True
            return
        if answer.reset:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            req.ended, req.silent = time.monotonic(), True
            # Close now, before the server's orderly shutdown could send a FIN first; the
            # reader holds a reference to the socket, so it goes first.
            self.rfile.close()
            self.connection.close()
            self.close_connection = True
            return
        if answer.close:
            req.ended, req.silent = time.monotonic(), True
            self.close_connection = True
            return
        if answer.raw is not None:
            pieces = [answer.raw] if isinstance(answer.raw, (str, bytes)) else answer.raw
            for piece in pieces:
                if isinstance(piece, (int, float)):
                    if self._hold(req, piece):
                        break
                    continue
                req.ended = time.monotonic()
                self.wfile.write(piece.encode("utf-8") if isinstance(piece, str) else piece)
                self.wfile.flush()
            self.close_connection = True
            return
        status, reason = _status_and_reason(answer)
        data, ctype = _body_and_type(answer.body)
        headers = answer.headers or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        names = {k.lower() for k, _ in headers}
        if ctype and "content-type" not in names:
            headers.append(("Content-Type", ctype))
        if "content-length" not in names and "transfer-encoding" not in names:
            headers.append(("Content-Length", str(len(data))))
        for k, v in headers:
            if k.lower() == "connection" and v.lower() == "close":
                self.close_connection = True
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % (k, v) for k, v in headers) + "\r\n"
        out = head.encode("latin-1")
        if self.command != "HEAD":
            out += data
        req.ended = time.monotonic()
        self.wfile.write(out)
        self.wfile.flush()

    def _hold(self, req, seconds):
        """Holds the answer back for `seconds` (None: until the test ends). True when the hold
        was cut short: the test is ending, or the client hung up (then noted in req.ended)."""
        stopping = self.server.cp._stopping
        deadline = None if seconds is None else time.monotonic() + seconds
        while not stopping.is_set():
            left = 0.05 if deadline is None else min(deadline - time.monotonic(), 0.05)
            if left <= 0:
                return False
            if select.select([self.connection], [], [], left)[0]:
                try:
                    hung_up = self.connection.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    hung_up = True
                if hung_up:
                    req.ended = time.monotonic()
                    return True
                stopping.wait(left)  # more bytes (a pipelined request): not ours to read
        return True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up while we answer is ordinary in these tests; anything else is a
        # fault of the fake and is reported as usual.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def process_request(self, request, client_address):
        with self.cp._lock:
            self.cp._connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.cp._lock:
            self.cp._connections.discard(request)
        super().shutdown_request(request)


COMMANDS_PATH = "/api/daemon/commands"
ACK_PATH = re.compile(r"/api/daemon/commands/([^/?]+)/ack")


class FakeControlPlane:
    """One control plane per test; `url` is its base URL."""

    def __init__(self):
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._connections = set()
        self._routes = []
        self._requests = []
        self.errors = []  # tracebacks of callables that raised
        self._queued = None  # commands listed until acknowledged, once queue() is used
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.public_key_b64 = base64.b64encode(raw).decode("ascii")
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.cp = self
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    # -- scripting ----------------------------------------------------------

    def on(self, method, path, *answers, **answer_fields):
        """Scripts `method` (None for any) on `path`: a string matches the target as sent, or
        its part before "?" when the string has none; a compiled regex must match the whole
        target. Give Answer fields as keywords, or one or more answers in order (Answer, int
        status, (status, body, ...) tuple, a body, or a callable taking the Request)."""
        if answers and answer_fields:
            raise ValueError("give answers or answer fields, not both")
        if not answers:
            answers = (Answer(**answer_fields),)
        with self._lock:
            self._routes.append(_Route(method, path, list(answers)))
        return self

    def queue(self, *commands):
        """Lists `commands` in every answer to GET /api/daemon/commands until each is
        acknowledged (its ack path answered with status 200), as a real control plane does.
        Later calls add to the queue; a route scripted later for that GET takes precedence."""
        with self._lock:
            first = self._queued is None
            self._queued = (self._queued or []) + list(commands)
        if first:
            self.on("GET", COMMANDS_PATH, lambda req: Answer(200, self.queued()))
        return self

    def queued(self):
        """The commands still listed."""
        with self._lock:
            return list(self._queued or [])

    def sign_command(self, id, device_id, type, payload, nonce="n1", issued_at=None):
        """A command signed with this control plane's key."""
        return sign_command(self.key, id, device_id, type, payload, nonce, issued_at)

    # -- what arrived -------------------------------------------------------

    def requests(self, path=None, method=None):
        """Requests so far, in arrival order, filtered like routes."""
        with self._lock:
            return self._matching(path, method)

    def _matching(self, path, method):
        return [r for r in self._requests
                if (method is None or r.method == method) and _path_matches(path, r.path)]

    def wait_for(self, path, count=1, timeout=HANG, method=None):
        """Waits until at least `count` requests for `path` arrived; returns them."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while True:
                found = self._matching(path, method)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "expected %d request(s) for %s within %.1fs, got %d; all requests: %r"
                        % (count, path, timeout, len(found), self._requests))
                self._arrived.wait(left)

    def wait_ended(self, request, timeout=HANG):
        """When `request` ended, once the server has seen it: a hang-up on an answer held back
        is noticed up to 50 ms later, when the client may already have exited."""
        until(lambda: request.ended is not None, timeout, "%r ended" % request, every=0.01)
        return request.ended

    # -- internals ----------------------------------------------------------

    def _answer(self, req):
        with self._arrived:
            self._requests.append(req)
            self._arrived.notify_all()
            route = next((r for r in reversed(self._routes)
                          if (r.method is None or r.method == req.method)
                          and _path_matches(r.path, req.path)), None)
            chosen = route.next_answer() if route else None
        if chosen is None:
            return Answer(404, {"error": "no route"})
        if callable(chosen):
            try:
                answer = _coerce(chosen(req))
            except Exception:
                self.errors.append(traceback.format_exc())
                return Answer(500, "handler error\n")
        else:
            answer = _coerce(chosen)
        self._note_ack(req, answer)
        return answer

    def _note_ack(self, req, answer):
        """An acknowledgement answered 200 takes the command off the queue."""
        ack = ACK_PATH.fullmatch(req.path) if req.method == "POST" else None
        if not ack or answer.never or answer.close or answer.reset or answer.raw is not None:
            return
        if _status_and_reason(answer)[0] != 200:
            return
        command_id = urllib.parse.unquote(ack.group(1))
        with self._lock:
            if self._queued is not None:
                self._queued = [c for c in self._queued if c.get("ID") != command_id]

    def close(self):
        """Stops serving; releases held and delayed answers and drops open connections."""
        self._stopping.set()
        self._server.shutdown()
        with self._lock:
            open_connections = list(self._connections)
        for conn in open_connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join(timeout=5)
