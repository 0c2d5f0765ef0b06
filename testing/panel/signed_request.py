#!/usr/bin/env python3
"""Sends one request to an agent the way the panel does, and prints the answer.

The inner request (method, target, body) is signed with the agent's secret
for an actor; it travels in an envelope that is posted to the gateway's
internal endpoint, itself signed with the panel's shared secret as the panel
service. The gateway forwards the inner request to the agent over its control
channel and answers with the agent's status and body.

    signed_request.py --agent-id 1 --agent-secret-file FILE --panel-secret-file FILE
                      [--gateway http://127.0.0.1:8001] [--method GET] [--target /v1/health]
                      [--body TEXT] [--user-id N] [--admin] [--super-admin] [--can-manage]
                      [--operation-id ID] [--message-id ID] [--timeout SECONDS]

Prints "HTTP <status>" on the first line and the answer's body after it. Exits
0 when an answer arrived (whatever its status), 1 when the gateway could not be
reached. Needs only the standard library.

Signing (both layers): five headers
    X-Zarn-Timestamp       Unix seconds, decimal
    X-Zarn-Nonce           32 lowercase hex digits, fresh for every request
    X-Zarn-Content-SHA256  lowercase hex SHA-256 of the exact body bytes
    X-Zarn-Actor           unpadded base64url of the actor's compact JSON
    X-Zarn-Signature       lowercase hex HMAC-SHA256 of the canonical string
where the canonical string is the upper-case method, the request target, the
digest, the timestamp, the nonce and the actor header joined by line feeds.
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import secrets
import sys
import time
import urllib.parse

INTERNAL_PATH = "/internal/agent/request"
PANEL_ACTOR = {"service": "php-panel"}


def read_secret(path):
    with open(path, encoding="utf-8") as secret_file:
        return secret_file.read().strip()


def compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def actor_header(actor):
    encoded = base64.urlsafe_b64encode(compact_json(actor).encode("utf-8")).decode("ascii")
    return encoded.rstrip("=")


def signed_headers(secret, method, target, body, actor):
    """The five signed-request headers for one request, signed now."""
    timestamp = str(int(time.time()))
    nonce = secrets.token_hex(16)
    digest = hashlib.sha256(body).hexdigest()
    actor_text = actor_header(actor)
    canonical = "\n".join([method.upper(), target, digest, timestamp, nonce, actor_text]).encode("utf-8")
    signature = hmac.new(secret.encode("utf-8"), canonical, hashlib.sha256).hexdigest()
    return {
        "X-Zarn-Timestamp": timestamp,
        "X-Zarn-Nonce": nonce,
        "X-Zarn-Content-SHA256": digest,
        "X-Zarn-Actor": actor_text,
        "X-Zarn-Signature": signature,
    }


def agent_actor(options):
    """The user actor of the inner request; members in the agent's order."""
    actor = {"user_id": options.user_id, "is_admin": options.admin, "is_super_admin": options.super_admin,
             "can_manage": options.can_manage}
    if options.operation_id:
        actor["operation_id"] = options.operation_id
    return actor


def envelope(options, agent_secret):
    body = options.body.encode("utf-8")
    headers = signed_headers(agent_secret, options.method, options.target, body, agent_actor(options))
    return compact_json({
        "agent_id": options.agent_id,
        "type": "request",
        "id": options.message_id or "msg-" + secrets.token_hex(12),
        "method": options.method,
        "request_target": options.target,
        "body": options.body,
        "headers": headers,
    }).encode("utf-8")


def post(gateway_url, payload, panel_secret, timeout):
    url = urllib.parse.urlsplit(gateway_url)
    headers = signed_headers(panel_secret, "POST", INTERNAL_PATH, payload, PANEL_ACTOR)
    headers.update({"Content-Type": "application/json", "Accept": "application/json", "Connection": "close"})
    connection = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=timeout)
    try:
        connection.request("POST", INTERNAL_PATH, body=payload, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8", "replace")
    finally:
        connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent-id", required=True)
    parser.add_argument("--agent-secret-file", required=True)
    parser.add_argument("--panel-secret-file", required=True)
    parser.add_argument("--gateway", default="http://127.0.0.1:8001")
    parser.add_argument("--method", default="GET")
    parser.add_argument("--target", default="/v1/health")
    parser.add_argument("--body", default="")
    parser.add_argument("--user-id", type=int, default=1)
    parser.add_argument("--admin", action="store_true")
    parser.add_argument("--super-admin", action="store_true")
    parser.add_argument("--can-manage", action="store_true")
    parser.add_argument("--operation-id", default="")
    parser.add_argument("--message-id", default="")
    parser.add_argument("--timeout", type=float, default=900.0)
    options = parser.parse_args()

    payload = envelope(options, read_secret(options.agent_secret_file))
    try:
        status, body = post(options.gateway, payload, read_secret(options.panel_secret_file), options.timeout)
    except OSError as failure:
        print(f"signed_request: gateway unreachable: {failure}", file=sys.stderr)
        return 1
    sys.stdout.write(f"HTTP {status}\n{body}")
    if body and not body.endswith("\n"):
        sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
