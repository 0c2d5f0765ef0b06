"""A stand-in agent over wss for the end-to-end test through a TLS front end.

Usage: /usr/bin/python3 wss_agent.py URL CA_FILE AGENT_ID SECRET

Dials URL (wss://host:port/agent/connect) as an agent does: X-Zarn-Agent-ID,
a bearer secret, the one subprotocol "zarn-agent-control.v3", no
compression and no Origin, verifying the server against CA_FILE. Prints
"connected" once the gateway selected the subprotocol, then answers every
`request` message with status 200 and the body {"via":"tls","id":<id>}.
"""
import asyncio
import json
import ssl
import sys

import websockets

PROTOCOL = "zarn-agent-control.v3"


async def main():
    url, ca_file, agent_id, secret = sys.argv[1:5]
    context = ssl.create_default_context(cafile=ca_file)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    async with websockets.connect(url, ssl=context, subprotocols=[PROTOCOL], compression=None,
                                  extra_headers={"X-Zarn-Agent-ID": agent_id,
                                                 "Authorization": "Bearer " + secret}) as ws:
        if ws.subprotocol != PROTOCOL:
            await ws.close(1008, "control subprotocol required")
            return 3
        print("connected", flush=True)
        async for message in ws:
            document = json.loads(message)
            if document.get("type") != "request":
                continue
            body = json.dumps({"via": "tls", "id": document["id"]}, separators=(",", ":"))
            await ws.send(json.dumps({"type": "response", "id": document["id"], "status": 200, "body": body},
                                     separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
