#!/usr/bin/python3
"""A WebSocket server on a plain socket that ends its first client the way it is told to.

Usage: ws_raw_frame_peer.py MODE
Prints "listening PORT", answers the first client's handshake, sends one text message "hi" and then, by
MODE: "opcode" a frame with the reserved opcode 3, "utf8" a text message that is not UTF-8, "closecode"
a close frame with the invalid code 999, "bigping" a ping of 126 bytes, "close" a close frame with 1000,
"drop" nothing (it ends TCP without a close frame). Then it prints what the client sent after its echo of
"hi": "close CODE" for a close frame, "none" when the client ended TCP without one.
"""
import base64
import hashlib
import socket
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(first, payload):
    if len(payload) < 126:
        return bytes([first, len(payload)]) + payload
    return bytes([first, 126]) + struct.pack("!H", len(payload)) + payload


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    head = read_exact(conn, 2)
    if head is None:
        return None
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = read_exact(conn, length) if length else b""
    return head[0] & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def main():
    mode = sys.argv[1]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("listening", server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.settimeout(5)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    key = [line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
           if line.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    conn.sendall(frame(0x81, b"hi"))
    echo = read_frame(conn)
    if echo != (1, b"hi"):
        print("bad echo", echo, flush=True)
        return
    bad = {
        "opcode": frame(0x83, b"x"),
        "utf8": frame(0x81, b"\xc3\x28"),
        "closecode": frame(0x88, struct.pack("!H", 999)),
        "bigping": frame(0x89, b"p" * 126),
        "close": frame(0x88, struct.pack("!H", 1000)),
        "drop": b"",
    }[mode]
    if mode == "drop":
        conn.close()
        print("none", flush=True)
        return
    conn.sendall(bad)
    try:
        answer = read_frame(conn)
    except (socket.timeout, ConnectionError):
        answer = None
    if answer is None:
        print("none", flush=True)
    elif answer[0] == 8 and len(answer[1]) >= 2:
        print("close", struct.unpack("!H", answer[1][:2])[0], flush=True)
    else:
        print("other", answer, flush=True)
    conn.close()


if __name__ == "__main__":
    main()
