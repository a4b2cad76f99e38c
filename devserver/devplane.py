"""A development control plane for velmaron: every endpoint the agent calls, in memory.

For development and tests only. It binds 127.0.0.1 and keeps nothing beyond its
run. Its /dev/ operator endpoints, and the authorise page's button, obey whoever
reaches them, unless it is started with an operator secret (--operator-token-file),
which they then require as a bearer token: on a Mac with other local users
(scripts/mac-check), anyone could otherwise have the enrolled agent run commands,
or enrol a device of their own. What it offers:

- token enrolment (POST /api/devices/init) with setup tokens chosen at start;
- browser enrolment: sessions, their poll, and an authorise page at /cli/authorize/<id>;
- heartbeats kept per device (the last snapshot and a short history);
- the command queue, each command signed with this server's own Ed25519 key, which
  devices receive at enrolment; acknowledgement, start and completion recorded;
- an app catalogue, deployments (a signed "docker.run" for the container
  "svc-<service id>") and service status derived from the device's heartbeats;
- /api/version and /download/<name>;
- operator endpoints under /dev/ (devices, commands, services, sessions), used by
  velmaron-devctl and by the tests.
"""

import base64
import binascii
import html
import json
import os
import re
import secrets
import sys
import threading
import time
import uuid
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, str(Path(__file__).resolve().parent))
from command_signing import public_key_b64, rfc3339, sign_command  # noqa: E402

BANNER = ("velmaron development control plane — for development and tests only.\n"
          "It listens on 127.0.0.1 alone and keeps nothing beyond this run: devices, "
          "commands and services live in memory and are gone when it stops.")

DEMO_IMAGE = "velmaron-demo/busybox:latest"

# The demo app serves a page with busybox httpd (in the background inside the container)
# and writes a line every few seconds, so that its logs have something to show.
HELLO_SCRIPT = (
    "mkdir -p /www && echo '<h1>hello from velmaron</h1>' > /www/index.html"
    " && httpd -p 8080 -h /www"
    " && echo 'hello: serving on port 8080'"
    " && echo 'hello: ready' >&2"
    " && trap 'echo hello: stopping; exit 0' TERM"
    " && i=0 && while :; do i=$((i+1)); echo \"hello: tick $i\"; sleep 5 & wait $!; done"
)

MAX_HEARTBEATS_KEPT = 20
VALID_TYPES = ("exec", "info", "docker.run", "docker.stop")


def catalogue(image, host_port):
    """The apps this control plane offers."""
    return [
        {
            "Slug": "hello",
            "Name": "Hello",
            "Description": "A tiny web page served by busybox httpd on port 8080",
            "Icon": "👋",
            "Official": True,
            "image": image,
            "command": ["sh", "-c", HELLO_SCRIPT],
            "ports": {str(host_port): "8080"},
        },
    ]


class ApiError(Exception):
    """An answer other than 200, with the JSON body {"error": message}."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class State:
    """Everything the server knows; every method takes the lock itself."""

    def __init__(self, tokens, registry_url="", image=DEMO_IMAGE, app_host_port=8080,
                 session_ttl=600.0, release_version="1.0.0", download_dir=None, log=None):
        self.lock = threading.Lock()
        self.key = Ed25519PrivateKey.generate()
        self.public_key = public_key_b64(self.key)
        self.setup_tokens = set(tokens)
        self.registry_url = registry_url
        self.apps = catalogue(image, app_host_port)
        self.session_ttl = session_ttl
        self.release_version = release_version
        self.download_dir = Path(download_dir).resolve() if download_dir else None
        self.devices = {}     # device id -> device record
        self.by_token = {}    # bearer token -> device id
        self.commands = {}    # command id -> command record (insertion order = queue order)
        self.services = {}    # service id -> service record
        self.sessions = {}    # session id -> browser enrolment session
        self.log = log or (lambda message: None)

    # -- devices -----------------------------------------------------------

    def enrol(self, name, public_key, type_, wg_public_key="", via="token"):
        try:
            raw = base64.b64decode(public_key, validate=True)
        except (binascii.Error, ValueError):
            raw = b""
        if len(raw) != 32:
            raise ApiError(400, "public_key must be a Base64 Ed25519 public key")
        device_id = str(uuid.uuid4())
        token = secrets.token_urlsafe(32)
        device = {
            "ID": device_id, "Name": name or "unnamed-device", "Type": type_ or "server",
            "PublicKey": public_key, "WGPublicKey": wg_public_key, "EnrolledVia": via,
            "EnrolledAt": rfc3339(), "Token": token,
            "Heartbeats": 0, "LastHeartbeatAt": "", "LastSnapshot": None, "History": [],
        }
        with self.lock:
            self.devices[device_id] = device
            self.by_token[token] = device_id
        self.log("enrolled device %s (%s) by %s" % (device_id, device["Name"], via))
        return device

    def enrolment_answer(self, device):
        return {
            "device": {"ID": device["ID"], "Name": device["Name"]},
            "token": device["Token"],
            "server_public_key": self.public_key,
            "registry_url": self.registry_url,
            "wg_device_ip": "",
            "wg_hub_public_key": "",
            "wg_hub_endpoint": "",
        }

    def device_for_token(self, authorization):
        if not authorization or not authorization.startswith("Bearer "):
            raise ApiError(401, "missing bearer token")
        with self.lock:
            device_id = self.by_token.get(authorization[len("Bearer "):])
        if device_id is None:
            raise ApiError(401, "unknown device token")
        return device_id

    def heartbeat(self, device_id, snapshot):
        at = rfc3339()
        with self.lock:
            device = self.devices[device_id]
            device["Heartbeats"] += 1
            device["LastHeartbeatAt"] = at
            device["LastSnapshot"] = snapshot
            device["History"].append({"At": at, "Snapshot": snapshot})
            del device["History"][:-MAX_HEARTBEATS_KEPT]
            count = device["Heartbeats"]
        self.log("heartbeat %d from %s: cpu %.1f%%, memory %.1f%%, disk %.1f%%, containers %s"
                 % (count, device_id, _num(snapshot, "cpu_percent"),
                    _num(snapshot, "memory_percent"), _num(snapshot, "disk_percent"),
                    len(containers_of(snapshot)) or "none"))

    def device_view(self, device):
        """A device as the operator sees it (without its token)."""
        view = {k: v for k, v in device.items() if k not in ("Token", "History")}
        snapshot = device["LastSnapshot"]
        view["Containers"] = containers_of(snapshot) if snapshot else []
        return view

    # -- commands ----------------------------------------------------------

    def queue(self, device_id, type_, payload, on_complete=None):
        if type_ not in VALID_TYPES:
            raise ApiError(400, "type must be one of %s" % ", ".join(VALID_TYPES))
        if not isinstance(payload, str):
            payload = json.dumps(payload, separators=(",", ":"))
        command_id = str(uuid.uuid4())
        nonce = secrets.token_hex(16)
        signed = sign_command(self.key, command_id, device_id, type_, payload, nonce=nonce)
        with self.lock:
            if device_id not in self.devices:
                raise ApiError(404, "no device %s" % device_id)
            self.commands[command_id] = {
                "Command": signed, "State": "queued", "QueuedAt": rfc3339(),
                "AcknowledgedAt": "", "StartedAt": "", "CompletedAt": "", "Result": None,
                "Duplicates": [], "on_complete": on_complete,
            }
        self.log("queued %s command %s for %s: %s" % (type_, command_id, device_id, payload))
        return command_id

    def pending(self, device_id):
        """The device's commands not yet acknowledged. IssuedAt is the moment they are handed
        out: a command queued while its device was away is still fresh when it arrives."""
        issued = rfc3339()
        with self.lock:
            out = []
            for record in self.commands.values():
                cmd = record["Command"]
                if cmd["DeviceID"] == device_id and record["State"] == "queued":
                    cmd["IssuedAt"] = issued
                    out.append(dict(cmd))
            return out

    def report(self, device_id, command_id, stage, result=None):
        """Records an acknowledgement, start or completion. The first completion is the
        command's result; a later one is kept apart as a duplicate and changes nothing: a
        device that never got the answer to its completion (killed while it was on its way,
        or a power cut before it noted the answer) reports the command again at its next
        start, as failed, and that report must not replace the result it ran to."""
        callback = None
        duplicate = False
        with self.lock:
            record = self.commands.get(command_id)
            if record is None or record["Command"]["DeviceID"] != device_id:
                raise ApiError(404, "no command %s" % command_id)
            at = rfc3339()
            if stage == "ack":
                record["AcknowledgedAt"] = at
                if record["State"] == "queued":
                    record["State"] = "acknowledged"
            elif stage == "start":
                record["StartedAt"] = at
                if record["State"] in ("queued", "acknowledged"):
                    record["State"] = "started"
            elif record["CompletedAt"]:
                duplicate = True
                record.setdefault("Duplicates", []).append({"ReceivedAt": at, "Result": result})
            else:
                record["CompletedAt"] = at
                record["State"] = "completed"
                record["Result"] = result
                callback = record["on_complete"]
            type_ = record["Command"]["Type"]
        if duplicate:
            self.log("command %s (%s) completed again: exit_code=%s success=%s; kept as a "
                     "duplicate, the first result stands"
                     % (command_id, type_, result.get("exit_code"), result.get("success")))
        elif stage == "complete":
            self.log("command %s (%s) completed: exit_code=%s success=%s"
                     % (command_id, type_, result.get("exit_code"), result.get("success")))
            if callback:
                callback(result)

    def command_view(self, command_id):
        with self.lock:
            record = self.commands.get(command_id)
            if record is None:
                raise ApiError(404, "no command %s" % command_id)
            return _command_view(record)

    # -- apps and services --------------------------------------------------

    def deploy(self, device_id, body):
        slug = body.get("app_slug")
        if not isinstance(slug, str) or not slug:
            raise ApiError(400, "app_slug is required")
        app = next((a for a in self.apps if a["Slug"] == slug), None)
        if app is None:
            raise ApiError(404, "unknown app %r" % slug)
        ports = body.get("ports")
        if ports is None:
            ports = dict(app["ports"])
        elif not (isinstance(ports, dict)
                  and all(isinstance(k, str) and isinstance(v, str) for k, v in ports.items())):
            raise ApiError(400, "ports must map host ports to container ports, both as text")
        service_id = secrets.token_hex(4)
        container = "svc-" + service_id
        service = {
            "ID": service_id, "Name": "%s-%s" % (slug, service_id), "App": slug,
            "DeviceID": device_id, "Container": container, "Ports": ports,
            "CreatedAt": rfc3339(), "CommandID": "", "DeployFailed": False, "Reports": [],
        }
        with self.lock:
            self.services[service_id] = service

        def on_complete(result):
            # Ask for a fresh snapshot at once, so the new container's state reaches the
            # service status within seconds instead of at the next 30 s heartbeat.
            if not result.get("success"):
                with self.lock:
                    service["DeployFailed"] = True
            self.queue(device_id, "info", {})

        payload = {"image": app["image"], "name": container, "ports": ports,
                   "env": {"VELMARON_SERVICE_ID": service_id}, "command": app["command"]}
        service["CommandID"] = self.queue(device_id, "docker.run", payload, on_complete)
        self.log("deployed %s as service %s on %s" % (slug, service_id, device_id))
        return {
            "service": {"ID": service_id, "Name": service["Name"], "Status": "pending",
                        "Ports": json.dumps(ports, separators=(",", ":"))},
            "app": {"Name": app["Name"]},
        }

    def service_status(self, service):
        """running / failed / stopped / pending, from the device's last heartbeat."""
        with self.lock:
            device = self.devices.get(service["DeviceID"])
            snapshot = device["LastSnapshot"] if device else None
            reports = list(service["Reports"])
            deploy_failed = service["DeployFailed"]
        if deploy_failed:
            return "failed"
        entry = next((c for c in containers_of(snapshot) if c.get("name") == service["Container"]),
                     None)
        if entry is None:
            return "pending"
        state = entry.get("status")
        if state == "running":
            return "running"
        if state == "exited" and reports and reports[-1]["status"] == "stopped":
            return "stopped"
        if state in ("exited", "restarting"):
            return "failed"
        return "pending"

    def service_answer(self, device_id, service_id):
        with self.lock:
            service = self.services.get(service_id)
        if service is None or service["DeviceID"] != device_id:
            raise ApiError(404, "no service %s" % service_id)
        return {"ID": service["ID"], "Name": service["Name"],
                "Status": self.service_status(service),
                "Ports": json.dumps(service["Ports"], separators=(",", ":"))}

    def service_report(self, device_id, service_id, body):
        status = body.get("status") if isinstance(body, dict) else None
        if not isinstance(status, str):
            raise ApiError(400, "status is required")
        with self.lock:
            service = self.services.get(service_id)
            if service is None or service["DeviceID"] != device_id:
                raise ApiError(404, "no service %s" % service_id)
            service["Reports"].append({"status": status, "at": rfc3339()})
        self.log("service %s reported %s" % (service_id, status))

    def service_view(self, service):
        view = {k: v for k, v in service.items()}
        view["Status"] = self.service_status(service)
        return view

    # -- browser enrolment --------------------------------------------------

    def open_session(self, body, base_url):
        session_id = secrets.token_hex(12)
        session = {
            "id": session_id, "secret": secrets.token_urlsafe(24), "request": body,
            "created": time.monotonic(), "status": "pending", "result": None,
        }
        with self.lock:
            self.sessions[session_id] = session
        self.log("browser enrolment session %s opened for %r" % (session_id, body.get("name")))
        return {"id": session_id, "secret": session["secret"],
                "url": "%s/cli/authorize/%s" % (base_url, session_id)}

    def session(self, session_id):
        with self.lock:
            session = self.sessions.get(session_id)
        if session is None:
            raise ApiError(404, "no session %s" % session_id)
        if session["status"] == "pending" and self._expired(session):
            with self.lock:
                session["status"] = "expired"
        return session

    def _expired(self, session):
        return time.monotonic() - session["created"] > self.session_ttl

    def poll_session(self, session_id, authorization):
        session = self.session(session_id)
        if authorization != "Bearer " + session["secret"]:
            raise ApiError(401, "wrong session secret")
        if session["status"] == "expired":
            raise ApiError(410, "session expired")
        if session["status"] != "completed":
            return {"status": "pending"}
        return dict(session["result"], status="completed")

    def authorise(self, session_id):
        session = self.session(session_id)
        if session["status"] == "expired":
            raise ApiError(410, "session expired")
        if session["status"] == "completed":
            return session
        req = session["request"]
        device = self.enrol(req.get("name", ""), req.get("public_key", ""),
                            req.get("type", "") or "laptop", req.get("wg_public_key", ""),
                            via="browser")
        answer = self.enrolment_answer(device)
        with self.lock:
            session["status"] = "completed"
            session["result"] = {
                "device_id": device["ID"], "token": answer["token"],
                "server_public_key": answer["server_public_key"],
                "registry_url": answer["registry_url"], "wg_device_ip": "",
                "wg_hub_public_key": "", "wg_hub_endpoint": "",
            }
        return session


def _num(snapshot, key):
    value = snapshot.get(key) if isinstance(snapshot, dict) else None
    return value if isinstance(value, (int, float)) else 0.0


def containers_of(snapshot):
    """The container summary of a snapshot, decoded from its JSON text ([] when absent)."""
    text = snapshot.get("containers") if isinstance(snapshot, dict) else None
    if not isinstance(text, str) or not text:
        return []
    try:
        value = json.loads(text)
    except ValueError:
        return []
    return [c for c in value if isinstance(c, dict)] if isinstance(value, list) else []


def _command_view(record):
    view = {k: v for k, v in record["Command"].items()}
    view.update({k: record[k] for k in
                 ("State", "QueuedAt", "AcknowledgedAt", "StartedAt", "CompletedAt", "Result")})
    view["Duplicates"] = list(record.get("Duplicates", []))
    return view


# -- HTTP -------------------------------------------------------------------

ROUTES = []


def route(method, pattern):
    def register(fn):
        ROUTES.append((method, re.compile(pattern), fn))
        return fn
    return register


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmaron-devserver"

    def log_message(self, format, *args):
        if self.server.verbose:
            self.server.log("%s %s" % (self.address_string(), format % args))

    @property
    def state(self):
        return self.server.state

    def _dispatch(self, method):
        target = urlsplit(self.path)
        self.query = parse_qs(target.query)
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        try:
            if target.path.startswith("/dev/"):
                self.check_operator()
            for m, pattern, fn in ROUTES:
                match = pattern.fullmatch(target.path)
                if match and m == method:
                    return fn(self, *match.groups())
            if any(p.fullmatch(target.path) for _, p, _ in ROUTES):
                raise ApiError(405, "method not allowed")
            raise ApiError(404, "not found")
        except ApiError as e:
            self.send_json({"error": e.message}, e.status)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    # -- helpers ---------------------------------------------------------

    def json_body(self):
        if not self.body:
            return {}
        try:
            value = json.loads(self.body)
        except ValueError:
            raise ApiError(400, "body is not JSON") from None
        if not isinstance(value, dict):
            raise ApiError(400, "body must be a JSON object")
        return value

    def device_id(self):
        return self.state.device_for_token(self.headers.get("Authorization"))

    def check_operator(self):
        secret = self.server.operator_token
        if secret is None:
            return
        given = (self.headers.get("Authorization") or "").encode("utf-8", "replace")
        if not secrets.compare_digest(given, ("Bearer " + secret).encode("utf-8")):
            raise ApiError(401, "the operator endpoints need the operator secret")

    def send_bytes(self, data, content_type, status=200):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, value, status=200):
        self.send_bytes(json.dumps(value).encode("utf-8"), "application/json", status)

    def send_html(self, title, body, status=200):
        page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
                "<body style=\"font-family: sans-serif; max-width: 40em; margin: 3em auto\">"
                "<h1>%s</h1>%s<p><small>velmaron development control plane — for development "
                "and tests only</small></p></body></html>") % (title, title, body)
        self.send_bytes(page.encode("utf-8"), "text/html; charset=utf-8", status)

    def base_url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]


# -- the agent's endpoints ---------------------------------------------------

@route("POST", r"/api/devices/init")
def devices_init(h):
    body = h.json_body()
    if body.get("token") not in h.state.setup_tokens:
        raise ApiError(401, "invalid setup token")
    device = h.state.enrol(body.get("name", ""), body.get("public_key", ""),
                           body.get("type", ""), body.get("wg_public_key", ""))
    h.send_json(h.state.enrolment_answer(device))


@route("POST", r"/api/cli/sessions")
def cli_sessions(h):
    body = h.json_body()
    try:
        raw = base64.b64decode(body.get("public_key", ""), validate=True)
    except (binascii.Error, ValueError, TypeError):
        raw = b""
    if len(raw) != 32:
        raise ApiError(400, "public_key must be a Base64 Ed25519 public key")
    h.send_json(h.state.open_session(body, h.base_url()))


@route("GET", r"/api/cli/sessions/([^/]+)")
def cli_session_poll(h, session_id):
    h.send_json(h.state.poll_session(session_id, h.headers.get("Authorization")))


@route("POST", r"/api/daemon/heartbeat")
def heartbeat(h):
    device_id = h.device_id()
    h.state.heartbeat(device_id, h.json_body())
    h.send_json({"status": "ok"})


@route("GET", r"/api/daemon/commands")
def commands(h):
    h.send_json(h.state.pending(h.device_id()))


@route("POST", r"/api/daemon/commands/([^/]+)/(ack|start|complete)")
def command_report(h, command_id, stage):
    device_id = h.device_id()
    result = None
    if stage == "complete":
        result = h.json_body()
    h.state.report(device_id, command_id, stage, result)
    h.send_json({"status": "ok"})


@route("POST", r"/api/daemon/services/([^/]+)/status")
def service_status_report(h, service_id):
    device_id = h.device_id()
    h.state.service_report(device_id, service_id, h.json_body())
    h.send_json({"status": "ok"})


@route("GET", r"/api/daemon/apps")
def apps(h):
    h.device_id()
    fields = ("Slug", "Name", "Description", "Icon", "Official")
    h.send_json([{k: a[k] for k in fields} for a in h.state.apps])


@route("POST", r"/api/daemon/deploy")
def deploy(h):
    h.send_json(h.state.deploy(h.device_id(), h.json_body()))


@route("GET", r"/api/daemon/services/([^/]+)")
def service(h, service_id):
    h.send_json(h.state.service_answer(h.device_id(), service_id))


@route("GET", r"/api/version")
def version(h):
    h.send_json({"version": h.state.release_version})


@route("GET", r"/download/([^/]+)")
def download(h, name):
    folder = h.state.download_dir
    path = (folder / name) if folder else None
    if path is None or name.startswith(".") or not path.is_file():
        raise ApiError(404, "no file %s" % name)
    h.send_bytes(path.read_bytes(), "application/octet-stream")


# -- the authorise page ------------------------------------------------------

@route("GET", r"/cli/authorize/([^/]+)")
def authorise_page(h, session_id):
    try:
        session = h.state.session(session_id)
    except ApiError as e:
        return h.send_html("Unknown session", "<p>%s</p>" % html.escape(e.message), 404)
    req = session["request"]
    facts = "".join("<li>%s: <b>%s</b></li>" % (html.escape(k), html.escape(str(req.get(k, ""))))
                    for k in ("name", "type", "os", "arch"))
    if session["status"] == "completed":
        return h.send_html("Device authorised",
                           "<p>This device is enrolled. You can close this page.</p>")
    if session["status"] == "expired":
        return h.send_html("Session expired",
                           "<p>Run <code>velmaron init</code> again.</p>", 410)
    if h.server.operator_token is not None:
        # A browser sends no bearer token: the operator authorises from the command line.
        how = ("<p>This control plane takes orders only with its operator secret: "
               "<code>velmaron-devctl --operator-token-file FILE authorize %s</code></p>"
               % html.escape(session_id))
        return h.send_html("Authorise a device", "<ul>%s</ul>%s" % (facts, how))
    form = ("<form method=\"post\"><button type=\"submit\">Authorise this device</button>"
            "</form>")
    h.send_html("Authorise a device", "<ul>%s</ul>%s" % (facts, form))


@route("POST", r"/cli/authorize/([^/]+)")
def authorise_submit(h, session_id):
    # Authorising enrols a device, which then runs what the operator queues: with an
    # operator secret, only its holder may, as on /dev/.
    try:
        h.check_operator()
        h.state.authorise(session_id)
    except ApiError as e:
        return h.send_html("Not authorised", "<p>%s</p>" % html.escape(e.message), e.status)
    h.send_html("Device authorised",
                "<p>The device is enrolled. You can close this page; the terminal goes on.</p>")


# -- the operator's endpoints --------------------------------------------------

@route("GET", r"/dev/devices")
def dev_devices(h):
    with h.state.lock:
        devices = list(h.state.devices.values())
    h.send_json([h.state.device_view(d) for d in devices])


@route("GET", r"/dev/devices/([^/]+)")
def dev_device(h, device_id):
    with h.state.lock:
        device = h.state.devices.get(device_id)
    if device is None:
        raise ApiError(404, "no device %s" % device_id)
    view = h.state.device_view(device)
    view["History"] = list(device["History"])
    h.send_json(view)


@route("POST", r"/dev/devices/([^/]+)/commands")
def dev_queue(h, device_id):
    body = h.json_body()
    command_id = h.state.queue(device_id, body.get("type"), body.get("payload", {}))
    h.send_json(h.state.command_view(command_id))


@route("GET", r"/dev/commands")
def dev_commands(h):
    wanted = (h.query.get("device") or [None])[0]
    with h.state.lock:
        views = [_command_view(r) for r in h.state.commands.values()
                 if wanted is None or r["Command"]["DeviceID"] == wanted]
    h.send_json(views)


@route("GET", r"/dev/commands/([^/]+)")
def dev_command(h, command_id):
    h.send_json(h.state.command_view(command_id))


@route("GET", r"/dev/services")
def dev_services(h):
    with h.state.lock:
        services = list(h.state.services.values())
    h.send_json([h.state.service_view(s) for s in services])


@route("GET", r"/dev/sessions")
def dev_sessions(h):
    with h.state.lock:
        ids = list(h.state.sessions)
    out = []
    for session_id in ids:
        s = h.state.session(session_id)
        out.append({"id": s["id"], "status": s["status"], "name": s["request"].get("name"),
                    "url": "%s/cli/authorize/%s" % (h.base_url(), s["id"])})
    h.send_json(out)


@route("POST", r"/dev/sessions/([^/]+)/authorize")
def dev_authorise(h, session_id):
    session = h.state.authorise(session_id)
    h.send_json({"id": session_id, "status": session["status"],
                 "device_id": session["result"]["device_id"]})


@route("GET", r"/dev/tokens")
def dev_tokens(h):
    h.send_json(sorted(h.state.setup_tokens))


class DevServer(ThreadingHTTPServer):
    """The server on 127.0.0.1:`port` (0 picks a free port); `url` is its base URL."""

    daemon_threads = True

    def __init__(self, port=0, tokens=None, verbose=False, log=None, operator_token=None,
                 **state_options):
        self.log = log or (lambda message: None)
        self.verbose = verbose
        self.operator_token = operator_token
        self.state = State(tokens or [secrets.token_hex(8)], log=self.log, **state_options)
        super().__init__(("127.0.0.1", port), Handler)
        self.url = "http://127.0.0.1:%d" % self.server_address[1]
        self._thread = None

    def start(self):
        """Serves on a background thread; returns self."""
        self._thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()
        if self._thread:
            self._thread.join(timeout=5)

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def read_secret(path):
    """The first line of a file, without its line end ("" for an empty file)."""
    with open(path, encoding="utf-8") as f:
        return f.readline().rstrip("\r\n")


def timestamped(stream):
    def log(message):
        stream.write("%s %s\n" % (datetime.now().strftime("%H:%M:%S"), message))
        stream.flush()
    return log


def main(argv=None):
    import argparse
    p = argparse.ArgumentParser(prog="velmaron-devserver", description=BANNER)
    p.add_argument("--port", type=int, default=8787, help="port on 127.0.0.1 (0: any free port)")
    p.add_argument("--token", action="append", default=[],
                   help="a setup token to accept (repeatable; default: one random token)")
    p.add_argument("--token-file", action="append", default=[],
                   help="a file whose first line is a setup token to accept (repeatable; read "
                        "from a file, not given here, so that no process listing shows it)")
    p.add_argument("--registry-url", default="", help="registry_url given to devices")
    p.add_argument("--image", default=DEMO_IMAGE, help="image of the demo app")
    p.add_argument("--app-port", type=int, default=8080, help="host port of the demo app")
    p.add_argument("--release-version", default="1.0.0", help="answer of /api/version")
    p.add_argument("--download-dir", help="directory served under /download/")
    p.add_argument("--session-ttl", type=float, default=600.0,
                   help="seconds a browser enrolment session stays open")
    p.add_argument("--url-file", help="write the base URL to this file once listening")
    p.add_argument("--verbose", action="store_true", help="log every request")
    p.add_argument("--operator-token-file",
                   help="a file whose first line the /dev/ endpoints and the authorise page's "
                        "button require as a bearer token (read from a file, not given here, so "
                        "that no process listing shows it)")
    args = p.parse_args(argv)

    def secret(path, what):
        try:
            value = read_secret(path)
        except OSError as e:
            p.error("cannot read %s: %s" % (path, e.strerror))
        if not value:
            p.error("%s holds no %s" % (path, what))
        return value

    file_tokens = [secret(path, "setup token") for path in args.token_file]
    operator_token = None
    if args.operator_token_file:
        operator_token = secret(args.operator_token_file, "operator secret")

    log = timestamped(sys.stdout)
    server = DevServer(args.port, args.token + file_tokens, verbose=args.verbose, log=log,
                       operator_token=operator_token,
                       registry_url=args.registry_url, image=args.image,
                       app_host_port=args.app_port, release_version=args.release_version,
                       download_dir=args.download_dir, session_ttl=args.session_ttl)
    print(BANNER)
    print("listening on %s" % server.url)
    for token in sorted(server.state.setup_tokens - set(file_tokens)):
        print("setup token: %s" % token)
    for path in args.token_file:
        print("setup token: the first line of %s" % path)
    print("server public key: %s" % server.state.public_key)
    print("operator: velmaron-devctl --server %s devices" % server.url)
    sys.stdout.flush()
    if args.url_file:
        tmp = args.url_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(server.url + "\n")
        os.replace(tmp, args.url_file)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
