#!/usr/bin/python3
"""A small HTTPS server that serves images to download tests.

    /usr/bin/python3 image_server.py --cert server.pem --key server.key [--host 127.0.0.1]

It prints one line "PORT <n>" on standard output once it listens, then is
controlled through standard input, one JSON object per line, each answered by
one JSON line:

    {"cmd": "route", "path": "/a", "route": {...}} -> {"ok": true}   (replaces the path's route)
    {"cmd": "requests"}                            -> {"requests": [{"path": ..., "headers": [[name, value], ...]}]}

It stops at the end of its input. A path without a route answers 404.

Route (all optional):
    status: int              the status (200)
    headers: [[name, value]] extra headers, as given (Location, Content-Encoding, ...)
    file: str                the body: this file's bytes, streamed
    body_hex: str            the body: these bytes, hexadecimal (when no file)
    content_length: int      the Content-Length sent; the body is cut or padded with
                             zeros to this length when `body_length` says so (default:
                             the body's real length)
    no_content_length: true  send no Content-Length; the body ends when the connection closes
    body_length: int         send exactly this many bytes of the body (a longer answer
                             is padded with zeros), whatever Content-Length says; the
                             connection then closes
    header_delay: float      seconds to wait before the status line
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

CHUNK = 1 << 20

routes = {}
requests = []
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(60)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.handshake_failed = True
        else:
            self.handshake_failed = False
        super().setup()

    def handle(self):
        if not self.handshake_failed:
            try:
                super().handle()
            except (ssl.SSLError, OSError):
                pass

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        with lock:
            requests.append({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
            route = routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body_hex": b"not found\n".hex()}
        time.sleep(float(route.get("header_delay", 0)))

        if "file" in route:
            real_length = os.path.getsize(route["file"])
        else:
            body = bytes.fromhex(route.get("body_hex", ""))
            real_length = len(body)
        body_length = route.get("body_length", real_length)
        cut = "body_length" in route or "content_length" in route or route.get("no_content_length", False)

        self.send_response(int(route.get("status", 200)))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if not route.get("no_content_length", False):
            self.send_header("Content-Length", str(route.get("content_length", body_length)))
        if cut:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

        sent = 0
        if "file" in route:
            with open(route["file"], "rb") as source:
                while sent < body_length:
                    piece = source.read(min(CHUNK, body_length - sent))
                    if not piece:
                        break
                    self.wfile.write(piece)
                    sent += len(piece)
        else:
            piece = body[:body_length]
            self.wfile.write(piece)
            sent = len(piece)
        if sent < body_length:
            self.wfile.write(b"\0" * (body_length - sent))
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, tls):
        self.tls = tls
        super().__init__(address, Handler)

    def get_request(self):
        connection, peer = self.socket.accept()
        return self.tls.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), peer

    def handle_error(self, request, client_address):
        pass


def answer(document):
    sys.stdout.write(json.dumps(document) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    options = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(options.cert, options.key)
    family = socket.AF_INET6 if ":" in options.host else socket.AF_INET
    Server.address_family = family
    server = Server((options.host, 0), tls)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    answer_line = f"PORT {server.server_address[1]}\n"
    sys.stdout.write(answer_line)
    sys.stdout.flush()

    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        if command["cmd"] == "route":
            with lock:
                routes[command["path"]] = command["route"]
            answer({"ok": True})
        elif command["cmd"] == "requests":
            with lock:
                answer({"requests": list(requests)})
        else:
            answer({"error": "unknown command"})
    server.shutdown()


if __name__ == "__main__":
    main()
