#!/usr/bin/python3
"""A WebSocket server with session authentication, played by python3-websockets.

Usage: ws_session_peer.py USER PASSWORD [--short]
Prints "listening PORT". A plain GET /kyr/req/auth/session/USER/PASSWORD (segments percent-decoded) is
answered with the three lines "s-42", "permessage-deflate", "chat" (with --short only "s-42"); other
credentials get 403. Every request path is printed ("http PATH" for plain requests, followed by "via"
when a proxy carried it, "ws PATH" for WebSocket connections), and a WebSocket connection is sent its own path as one text message.
"""
import asyncio
import http
import sys
import urllib.parse

import websockets


async def main():
    user, password = sys.argv[1], sys.argv[2]
    short = "--short" in sys.argv[3:]

    async def plain(path, headers):
        if headers.get("Upgrade", "").lower() == "websocket":
            return None
        # A proxy that carried the request names itself in Via.
        print("http", path, *(["via"] if "Via" in headers else []), flush=True)
        prefix = "/kyr/req/auth/session/"
        segments = path[len(prefix):].split("/") if path.startswith(prefix) else []
        if [urllib.parse.unquote(s) for s in segments] != [user, password]:
            return http.HTTPStatus.FORBIDDEN, [], b"no\n"
        body = b"s-42\r\n" if short else b"s-42\r\npermessage-deflate\r\nchat\r\n"
        return http.HTTPStatus.OK, [("Content-Type", "text/plain")], body

    async def session(ws, path):
        print("ws", path, flush=True)
        await ws.send(path)
        await ws.wait_closed()

    async with websockets.serve(session, "127.0.0.1", 0, process_request=plain) as server:
        print("listening", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
