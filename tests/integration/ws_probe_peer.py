#!/usr/bin/python3
"""A WebSocket server that probes an echo client, played by python3-websockets.

Usage: ws_probe_peer.py [--deflate] [--clean]
Prints "listening PORT"; for the first client it sends a text and a binary message, checks that both come
back unchanged, closes the connection and prints "ok" (or "bad ...") before it exits. With --clean the
client must answer the close frame with code 1000 and leave the end of the TCP connection to the server,
which sends its end 300 ms after the client's close frame.
"""
import asyncio
import sys

import websockets


async def main():
    compression = "deflate" if "--deflate" in sys.argv[1:] else None
    clean = "--clean" in sys.argv[1:]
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
            events = []
            if clean:
                loop = asyncio.get_running_loop()
                lost, write_eof = ws.connection_lost, ws.transport.write_eof

                def on_lost(exc):
                    events.append("lost")
                    lost(exc)

                def on_eof():
                    loop.call_later(0.3, lambda: (events.append("eof"), write_eof()))

                ws.connection_lost = on_lost
                ws.transport.write_eof = on_eof
            await ws.close()
            if clean:
                await ws.wait_closed()
                await asyncio.sleep(0.5)
                if ws.close_code != 1000 or events[:1] != ["eof"]:
                    done.set_result("bad unclean close %r %r" % (ws.close_code, events))
                    return
            done.set_result("ok")
        except Exception as error:  # reported to the test
            done.set_result("bad %r" % (error,))

    async with websockets.serve(probe, "127.0.0.1", 0, compression=compression) as server:
        print("listening", server.sockets[0].getsockname()[1], flush=True)
        print(await done, flush=True)


if __name__ == "__main__":
    asyncio.run(main())
