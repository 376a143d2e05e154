#!/usr/bin/python3
"""A WebSocket server that probes an echo client, played by python3-websockets.

Usage: ws_probe_peer.py [--deflate]
Prints "listening PORT"; for the first client it sends a text and a binary message, checks that both come
back unchanged, closes the connection and prints "ok" (or "bad ...") before it exits.
"""
import asyncio
import sys

import websockets


async def main():
    compression = "deflate" if "--deflate" in sys.argv[1:] else None
    done = asyncio.get_running_loop().create_future()

    async def probe(ws, *_):
        try:
            sent = ["h\u00e9llo", bytes([0, 1, 2, 255])]
            for message in sent:
                await ws.send(message)
                back = await asyncio.wait_for(ws.recv(), 5)
                if back != message:
                    done.set_result("bad %r" % (back,))
                    return
            await ws.close()
            done.set_result("ok")
        except Exception as error:  # reported to the test
            done.set_result("bad %r" % (error,))

    async with websockets.serve(probe, "127.0.0.1", 0, compression=compression) as server:
        print("listening", server.sockets[0].getsockname()[1], flush=True)
        print(await done, flush=True)


if __name__ == "__main__":
    asyncio.run(main())
