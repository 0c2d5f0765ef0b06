#!/usr/bin/python3
"""Stand-in web panel for the gateway's tests.

Serves the three panel endpoints that the gateway calls over http or https
on a loopback port, verifies every call the way a real panel must (the five
signed headers, body digest, nonce form and freshness, timestamp window, the
exact gateway actor, the HMAC), records each call, and answers as configured.

Run with Debian's Python (it needs python3-aiohttp):

    /usr/bin/python3 panel.py (--secret SECRET | --secret-file FILE) [--host 127.0.0.1] [--port 0]
                              [--tls-cert server.pem --tls-key server.key]
                              [--keepalive-timeout SECONDS]
                              [--settings-file FILE] [--calls-log FILE]

--settings-file names a JSON object of settings (below) applied at start, as
one "configure" command would. --calls-log names a file to which every call is
appended, once answered, as one JSON line: the recorded call (below) plus
"answer_status" (int) and "answer_body" (text), with every credential in it
(agent secrets, console tickets and agent console tickets, wherever they
occur: document, body, answer, headers) replaced by "[redacted]". Logs get
attached to bug reports; the "calls" command still gives the calls in clear.

It prints one line "PORT <n>" on standard output once it listens. It is then
controlled through standard input, one JSON object per line, each answered by
one JSON line on standard output:

    {"cmd": "configure", "settings": {...}} -> {"ok": true}  (merged into the settings)
    {"cmd": "reset"}                       -> {"ok": true}   (default settings, no calls, no nonces)
    {"cmd": "calls"}                       -> {"calls": [...]}

Settings (all optional):
    agents: {"<agent id>": "<agent secret>"}    known agents (active when the secret matches)
    sessions: {"<ticket>": {connection_id, agent_id, agent_ticket, agent_expires_at}}
    disposition: "applied"                      completion answer's disposition
    accepted: true                              completion answer's accepted flag
    revoke_after: n                             from the (n+1)-th agent-auth call of an agent,
                                                or the (n+1)-th introspection of a ticket, answer inactive
    fault: {"<endpoint>": {...}}                for "agent-auth", "operation-completion",
                                                "session-introspection":
        status: int          answer with this status
        body: str            answer with exactly this body
        inactive: true       answer active false
        wrong_agent: true    answer another agent id
        extra_key: true      add a member "extra" to the answer
        trailing: true       append a second JSON value to the answer
        redirect: true       answer 302 with a Location to the same endpoint
        oversize: n          pad the answer with spaces to n bytes
        delay: seconds       wait this long before answering
        content_type: [str]  Content-Type lines (an empty list sends none)
        chunked: true        send the body with chunked transfer encoding
        close: true          answer with "Connection: close" and close the connection

Each recorded call: {"endpoint", "verified" (bool), "reason" (why not), "peer_port",
"headers" ([[name, value], ...]), "body" (text), "document" (parsed JSON or null)}.
A call that fails verification is answered 401.
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import re
import socket
import ssl
import sys
import time

from aiohttp import web

SKEW_SECONDS = 60
NONCE_TTL_SECONDS = 120
GATEWAY_ACTOR_JSON = b'{"service":"agent-gateway"}'
SIGNED_HEADERS = ("X-Zarn-Timestamp", "X-Zarn-Nonce", "X-Zarn-Content-SHA256", "X-Zarn-Actor", "X-Zarn-Signature")
NONCE_RE = re.compile(r"\A[A-Za-z0-9_-]{16,128}\Z")
HEX64_RE = re.compile(r"\A[0-9a-f]{64}\Z")
TIMESTAMP_RE = re.compile(r"\A-?(0|[1-9][0-9]*)\Z")

# The members whose values are credentials, in call and answer documents.
SECRET_MEMBERS = ("agent_secret", "ticket", "agent_ticket")
REDACTED = "[redacted]"

ENDPOINTS = {
    "/api/internal/cloud/agent-auth": "agent-auth",
    "/api/internal/cloud/operation-completion": "operation-completion",
    "/api/internal/cloud/session-introspection": "session-introspection",
}

# The members each request document must have, in this order.
REQUEST_KEYS = {
    "agent-auth": [["agent_id", "agent_secret"]],
    "operation-completion": [[
        "type", "id", "agent_id", "operation_id", "action", "resource_id", "request_fingerprint", "status",
        "effect_may_have_applied", "safe_to_resubmit", "error_code", "result"]],
    "session-introspection": [["ticket", "connection_id", "consume"], ["ticket", "consume"]],
}


def secret_values(text):
    """The values of SECRET_MEMBERS anywhere in `text` when it is JSON."""
    found = set()

    def walk(value):
        if isinstance(value, dict):
            for key, member in value.items():
                if key in SECRET_MEMBERS and isinstance(member, str) and member:
                    found.add(member)
                walk(member)
        elif isinstance(value, list):
            for member in value:
                walk(member)

    try:
        walk(json.loads(text))
    except ValueError:
        pass
    return found


def redacted(value, secrets):
    """`value` with every occurrence of each secret replaced."""
    if isinstance(value, str):
        for secret in secrets:
            value = value.replace(secret, REDACTED)
        return value
    if isinstance(value, dict):
        return {key: redacted(member, secrets) for key, member in value.items()}
    if isinstance(value, list):
        return [redacted(member, secrets) for member in value]
    return value


def log_entry(call, answer_status, answer_body):
    """The calls-log line of one answered call, its credentials redacted."""
    entry = dict(call)
    entry["answer_status"] = answer_status
    entry["answer_body"] = answer_body
    secrets = secret_values(call.get("body") or "") | secret_values(answer_body)
    # Longest first, so that a secret holding another is replaced whole.
    return json.dumps(redacted(entry, sorted(secrets, key=len, reverse=True)))


def default_settings():
    return {"agents": {}, "sessions": {}, "disposition": "applied", "accepted": True, "revoke_after": None,
            "fault": {}}


class Panel:
    def __init__(self, secret, calls_log=None):
        self.secret = secret.encode()
        self.settings = default_settings()
        self.calls = []
        self.calls_log = calls_log  # an open text file, or None
        self.nonces = {}  # nonce -> expiry (monotonic seconds)
        self.counts = {}  # (endpoint, key) -> calls so far

    # ---- verification ----

    def verify(self, request, body):
        """Returns None when the call is signed correctly, else the reason."""
        if request.method != "POST":
            return "method is not POST"
        values = {}
        for name in SIGNED_HEADERS:
            lines = request.headers.getall(name, [])
            if len(lines) != 1 or not lines[0]:
                return f"{name} must occur exactly once"
            values[name] = lines[0]
        for name in ("Accept", "Content-Type"):
            if request.headers.getall(name, []) != ["application/json"]:
                return f"{name} must be application/json"
        timestamp, nonce, digest, actor, signature = (values[n] for n in SIGNED_HEADERS)
        if not NONCE_RE.match(nonce):
            return "nonce form"
        if not re.fullmatch(r"[0-9a-f]{32}", nonce):
            return "gateway nonces are 32 lowercase hex digits"
        if not HEX64_RE.match(digest) or not HEX64_RE.match(signature):
            return "digest or signature form"
        if not TIMESTAMP_RE.match(timestamp) or timestamp == "-0":
            return "timestamp form"
        if abs(int(timestamp) - time.time()) > SKEW_SECONDS:
            return "timestamp outside the window"
        if hashlib.sha256(body).hexdigest() != digest:
            return "body digest"
        if len(actor) > 4096 or actor.endswith("="):
            return "actor form"
        try:
            actor_json = base64.urlsafe_b64decode(actor + "=" * (-len(actor) % 4))
        except ValueError:
            return "actor is not base64url"
        if actor_json != GATEWAY_ACTOR_JSON:
            return "actor is not exactly the gateway's"
        target = request.raw_path
        canonical = "\n".join([request.method.upper(), target, digest, timestamp, nonce, actor]).encode()
        expected = hmac.new(self.secret, canonical, hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            return "signature"
        now = time.monotonic()
        self.nonces = {n: expiry for n, expiry in self.nonces.items() if expiry > now}
        if nonce in self.nonces:
            return "nonce already used"
        self.nonces[nonce] = now + NONCE_TTL_SECONDS
        return None

    def check_document(self, endpoint, body):
        try:
            document = json.loads(body.decode("utf-8"), object_pairs_hook=lambda pairs: pairs)
        except (UnicodeDecodeError, ValueError):
            return None, "body is not JSON"
        if not isinstance(document, list):
            return None, "body is not an object"
        keys = [key for key, _ in document]
        if keys not in REQUEST_KEYS[endpoint]:
            return None, f"unexpected members {keys}"
        return json.loads(body.decode("utf-8")), None

    # ---- answers ----

    def count(self, endpoint, key):
        self.counts[(endpoint, key)] = self.counts.get((endpoint, key), 0) + 1
        return self.counts[(endpoint, key)]

    def revoked(self, endpoint, key):
        limit = self.settings.get("revoke_after")
        return limit is not None and self.count(endpoint, key) > limit

    def answer_document(self, endpoint, document):
        if endpoint == "agent-auth":
            agent_id = document["agent_id"]
            known = self.settings["agents"].get(agent_id)
            active = known is not None and hmac.compare_digest(known.encode(), document["agent_secret"].encode())
            if self.revoked(endpoint, agent_id):
                active = False
            return {"active": active, "agent_id": agent_id}
        if endpoint == "operation-completion":
            return {"accepted": self.settings["accepted"], "disposition": self.settings["disposition"]}
        session = self.settings["sessions"].get(document["ticket"])
        if session is None or self.revoked(endpoint, document["ticket"]):
            return {"active": False}
        answer = {"active": True}
        answer.update({k: v for k, v in session.items() if v})
        return answer

    async def handle(self, request):
        response = await self.answer(request)
        call = request.get("panel_call")
        if self.calls_log is not None and call is not None:
            answer_body = response.text if isinstance(response, web.Response) else ""
            self.calls_log.write(log_entry(call, response.status, answer_body) + "\n")
            self.calls_log.flush()
        return response

    async def answer(self, request):
        endpoint = ENDPOINTS[request.path]
        body = await request.read()
        peer = request.transport.get_extra_info("peername") if request.transport else None
        call = {"endpoint": endpoint, "verified": False, "reason": "", "peer_port": peer[1] if peer else 0,
                "headers": [[k, v] for k, v in request.headers.items()],
                "body": body.decode("utf-8", "replace"), "document": None}
        self.calls.append(call)
        request["panel_call"] = call
        reason = self.verify(request, body)
        document = None
        if reason is None:
            document, reason = self.check_document(endpoint, body)
        if reason is not None:
            call["reason"] = reason
            return web.json_response({"error": reason}, status=401)
        call["verified"] = True
        call["document"] = document

        answer = self.answer_document(endpoint, document)
        fault = self.settings["fault"].get(endpoint, {})
        if fault.get("delay"):
            await asyncio.sleep(fault["delay"])
        if fault.get("inactive"):
            answer["active"] = False
        if fault.get("wrong_agent"):
            answer["agent_id"] = str(answer.get("agent_id", "")) + "0"
        if fault.get("extra_key"):
            answer["extra"] = 1
        text = json.dumps(answer, separators=(",", ":"))
        if fault.get("trailing"):
            text += " {}"
        if "body" in fault:
            text = fault["body"]
        if fault.get("oversize"):
            text = text + " " * max(0, fault["oversize"] - len(text.encode()))
        status = fault.get("status", 200)
        headers = []
        if fault.get("redirect"):
            status = 302
            headers.append(("Location", request.path))
        if fault.get("close"):
            headers.append(("Connection", "close"))
        for line in fault.get("content_type", ["application/json"]):
            headers.append(("Content-Type", line))
        data = text.encode()
        if fault.get("chunked"):
            response = web.StreamResponse(status=status, headers=None)
            for name, value in headers:
                response.headers.add(name, value)
            response.enable_chunked_encoding()
            await response.prepare(request)
            for start in range(0, len(data), 1000):
                await response.write(data[start:start + 1000])
            await response.write_eof()
            return response
        response = web.Response(status=status, body=data)
        response.headers.popall("Content-Type", None)
        for name, value in headers:
            response.headers.add(name, value)
        return response

    # ---- control ----

    def control(self, command):
        cmd = command.pop("cmd", None)
        if cmd == "configure":
            self.settings.update(command.get("settings", {}))
            return {"ok": True}
        if cmd == "reset":
            self.settings = default_settings()
            self.calls = []
            self.nonces = {}
            self.counts = {}
            return {"ok": True}
        if cmd == "calls":
            return {"calls": self.calls}
        return {"ok": False, "error": f"unknown command {cmd!r}"}


async def read_commands(panel):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return  # the test closed our input: stop
        try:
            answer = panel.control(json.loads(line))
        except (ValueError, AttributeError) as failure:
            answer = {"ok": False, "error": str(failure)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


async def main():
    parser = argparse.ArgumentParser()
    secret = parser.add_mutually_exclusive_group(required=True)
    secret.add_argument("--secret")
    secret.add_argument("--secret-file", help="a file holding the secret (surrounding white space ignored)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--keepalive-timeout", type=float, default=75.0)
    parser.add_argument("--settings-file")
    parser.add_argument("--calls-log")
    options = parser.parse_args()

    if options.secret_file:
        with open(options.secret_file, encoding="utf-8") as secret_file:
            options.secret = secret_file.read().strip()
    calls_log = open(options.calls_log, "a", encoding="utf-8") if options.calls_log else None
    panel = Panel(options.secret, calls_log)
    if options.settings_file:
        with open(options.settings_file, encoding="utf-8") as settings:
            panel.control({"cmd": "configure", "settings": json.load(settings)})
    app = web.Application(client_max_size=8 << 20)
    for path in ENDPOINTS:
        app.router.add_route("*", path, panel.handle)
    runner = web.AppRunner(app, access_log=None, keepalive_timeout=options.keepalive_timeout)
    await runner.setup()

    tls = None
    if options.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options.tls_cert, options.tls_key)
    family = socket.AF_INET6 if ":" in options.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((options.host, options.port))
    site = web.SockSite(runner, sock, ssl_context=tls)
    await site.start()
    sys.stdout.write(f"PORT {sock.getsockname()[1]}\n")
    sys.stdout.flush()
    try:
        await read_commands(panel)
    finally:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
