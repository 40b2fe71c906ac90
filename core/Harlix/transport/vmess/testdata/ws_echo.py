#!/usr/bin/env python3
"""WebSocket echo server on 127.0.0.1 for the transport tests.

Prints "PORT <n>" once it listens; echoes every message back as binary.
With --tls CERT KEY it serves wss.
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def echo(ws, path=None):
    try:
        async for msg in ws:
            if isinstance(msg, str):
                msg = msg.encode()
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2)
    args = ap.parse_args()
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
    async with websockets.serve(echo, "127.0.0.1", 0, ssl=ctx, max_size=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT", port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
