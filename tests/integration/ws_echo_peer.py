#!/usr/bin/python3
"""A WebSocket echo server played by python3-websockets.

Usage: ws_echo_peer.py [--deflate]
Listens on a free loopback port, prints "listening PORT" and sends every message back as it came.
"""
import asyncio
import sys

import websockets


async def echo(ws, *_):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:  # a client that drops the connection without a close frame
        pass


async def main():
    compression = "deflate" if "--deflate" in sys.argv[1:] else None
    async with websockets.serve(echo, "127.0.0.1", 0, compression=compression) as server:
        print("listening", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
