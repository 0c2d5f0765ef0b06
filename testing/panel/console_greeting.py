#!/usr/bin/python3
"""Opens a VM console the way a browser on the panel's origin does, and
prints the first bytes the console sends (a VNC server's greeting).

    console_greeting.py --origin https://127.0.0.1:PORT --ca-file ca.pem --ticket TICKET
                        [--timeout SECONDS]

The browser opens wss://<origin host>/engine-console with the page's Origin
header and the subprotocol "cloud-ticket.<ticket>", where <ticket> is a panel
session ticket that the panel's session introspection answers for. The first
message is printed as "greeting <repr of its bytes>", e.g.

    greeting b'RFB 003.008\\n'

Exits 0 when a message arrived, 1 otherwise (the reason on standard error).
Run with Debian's Python (it needs python3-websockets).
"""

import argparse
import asyncio
import ssl
import sys
import urllib.parse

import websockets


async def first_message(options):
    origin = urllib.parse.urlsplit(options.origin)
    context = ssl.create_default_context(cafile=options.ca_file)
    url = f"wss://{origin.netloc}/engine-console"
    async with websockets.connect(url, ssl=context, origin=options.origin,
                                  subprotocols=[f"cloud-ticket.{options.ticket}"],
                                  open_timeout=options.timeout, max_size=1 << 20) as socket:
        message = await asyncio.wait_for(socket.recv(), options.timeout)
    return message.encode("utf-8") if isinstance(message, str) else message


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--origin", required=True)
    parser.add_argument("--ca-file", required=True)
    parser.add_argument("--ticket", required=True)
    parser.add_argument("--timeout", type=float, default=20.0)
    options = parser.parse_args()
    try:
        message = asyncio.run(first_message(options))
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as failure:
        print(f"console_greeting: {type(failure).__name__}: {failure}", file=sys.stderr)
        return 1
    print(f"greeting {message!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
