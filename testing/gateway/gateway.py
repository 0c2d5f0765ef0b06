#!/usr/bin/python3
"""A stand-in agent gateway for protocol tests of the agent's control client.

A TLS WebSocket server that records every handshake exactly as received and
sends whatever the test tells it to. It is driven by JSON lines:

  stdin (commands)                       stdout (events)
  {"cmd":"send","conn":1,"text":"..."}   {"event":"listening","port":N}
  {"cmd":"send_binary","conn":1,"hex":"..."}
  {"cmd":"send_filler","conn":1,"size":N,"prefix":"..."}   (text of N bytes)
  {"cmd":"close","conn":1,"code":1000,"reason":""}
  {"cmd":"drop","conn":1}                (TCP close, no close frame)
  {"cmd":"mute_pongs","conn":1}          (stop answering pings)
  {"cmd":"handshake","path":"/agent/connect","subprotocol":"echo"|"none"|TEXT,
   "status":0|N,"location":"..."}        (how later handshakes on a path go)
                                         {"event":"handshake","conn":1,"path":...,
                                          "headers":[[name,value],...],"subprotocol":...}
                                         {"event":"refused","path":...,"status":N,
                                          "headers":[[name,value],...]}
                                         {"event":"message","conn":1,"kind":"text"|"binary",
                                          "size":N,"data":"..."|"hex":"..."}
                                         {"event":"ping","conn":1}
                                         {"event":"closed","conn":1,"code":N,"reason":"..."}

Usage: gateway.py CERT_FILE KEY_FILE
"""

import asyncio
import http
import json
import ssl
import sys
import threading

import websockets
import websockets.legacy.server

MAX_EVENT_DATA = 8 << 20


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class State:
    def __init__(self):
        self.next_id = 1
        self.connections = {}
        self.plans = {}  # path -> {"subprotocol": ..., "status": ..., "location": ...}


STATE = State()


class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    def plan(self):
        return STATE.plans.get(self.path, {})

    async def process_request(self, path, request_headers):
        self.raw_headers = [[k, v] for k, v in request_headers.raw_items()]
        plan = STATE.plans.get(path, {})
        status = plan.get("status", 0)
        if status:
            headers = []
            if plan.get("location"):
                headers.append(("Location", plan["location"]))
            emit({"event": "refused", "path": path, "status": status, "headers": self.raw_headers})
            return http.HTTPStatus(status), headers, b"refused\n"
        return None

    def select_subprotocol(self, client_subprotocols, server_subprotocols):
        mode = self.plan().get("subprotocol", "echo")
        if mode == "echo":
            return client_subprotocols[0] if client_subprotocols else None
        if mode == "none":
            return None
        return mode

    async def pong(self, data=b""):
        emit({"event": "ping", "conn": getattr(self, "conn_id", 0)})
        if getattr(self, "muted", False):
            return
        await super().pong(data)


async def handler(ws, path):
    conn_id = STATE.next_id
    STATE.next_id += 1
    ws.conn_id = conn_id
    STATE.connections[conn_id] = ws
    emit({"event": "handshake", "conn": conn_id, "path": path, "headers": ws.raw_headers,
          "subprotocol": ws.subprotocol})
    try:
        async for message in ws:
            event = {"event": "message", "conn": conn_id}
            if isinstance(message, str):
                event["kind"] = "text"
                event["size"] = len(message.encode())
                if event["size"] <= MAX_EVENT_DATA:
                    event["data"] = message
            else:
                event["kind"] = "binary"
                event["size"] = len(message)
                if event["size"] <= MAX_EVENT_DATA:
                    event["hex"] = message.hex()
            emit(event)
    except websockets.ConnectionClosed:
        pass
    finally:
        await ws.wait_closed()
        emit({"event": "closed", "conn": conn_id, "code": ws.close_code, "reason": ws.close_reason})


async def run_command(command):
    cmd = command["cmd"]
    if cmd == "handshake":
        STATE.plans[command["path"]] = command
        emit({"event": "ok", "cmd": cmd})
        return
    ws = STATE.connections.get(command.get("conn", 0))
    if ws is None:
        emit({"event": "error", "cmd": cmd, "message": "no such connection"})
        return
    try:
        if cmd == "send":
            await ws.send(command["text"])
        elif cmd == "send_binary":
            await ws.send(bytes.fromhex(command["hex"]))
        elif cmd == "send_filler":
            prefix = command.get("prefix", "")
            await ws.send(prefix + "x" * (command["size"] - len(prefix.encode())))
        elif cmd == "close":
            await ws.close(command.get("code", 1000), command.get("reason", ""))
        elif cmd == "drop":
            ws.transport.abort()
        elif cmd == "mute_pongs":
            ws.muted = True
        emit({"event": "ok", "cmd": cmd})
    except websockets.ConnectionClosed as closed:
        emit({"event": "error", "cmd": cmd, "message": str(closed)})


def read_commands(loop):
    for line in sys.stdin:
        line = line.strip()
        if line:
            asyncio.run_coroutine_threadsafe(run_command(json.loads(line)), loop)
    loop.call_soon_threadsafe(loop.stop)


async def main(cert_file, key_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server = await websockets.serve(
        handler, "127.0.0.1", 0, ssl=context, create_protocol=Protocol, compression=None,
        ping_interval=None, max_size=None, max_queue=None,
        subprotocols=["any"])  # any non-empty list; select_subprotocol decides
    port = server.sockets[0].getsockname()[1]
    threading.Thread(target=read_commands, args=(asyncio.get_running_loop(),), daemon=True).start()
    emit({"event": "listening", "port": port})
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2]))
    except RuntimeError:
        pass  # the loop was stopped when stdin closed
