#!/usr/bin/python3
"""The other side of a permessage-deflate connection, played by python3-websockets.

Usage: deflate_peer.py IN OUT REMOTE_NO_CONTEXT LOCAL_NO_CONTEXT REMOTE_BITS LOCAL_BITS

IN holds one compressed message per line (hex, "-" for an empty payload), as our side sent
them. For each one, OUT gets a line "PLAIN REPLY": the restored plain text and the
compressed form of the reply (the plain bytes reversed, then "!"), both in hex.
"""
import sys

from websockets.extensions.permessage_deflate import PerMessageDeflate
from websockets.frames import Frame, Opcode


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def tohex(data):
    return data.hex() if data else "-"


def main():
    src, dst, remote_nct, local_nct, remote_bits, local_bits = sys.argv[1:7]
    ext = PerMessageDeflate(remote_nct == "1", local_nct == "1", int(remote_bits), int(local_bits))
    with open(src, encoding="ascii") as fin, open(dst, "w", encoding="ascii") as fout:
        for line in fin:
            line = line.strip()
            if not line:
                continue
            frame = ext.decode(Frame(Opcode.BINARY, unhex(line), rsv1=True))
            plain = bytes(frame.data)
            reply = ext.encode(Frame(Opcode.BINARY, plain[::-1] + b"!"))
            assert reply.rsv1
            fout.write(tohex(plain) + " " + tohex(bytes(reply.data)) + "\n")


if __name__ == "__main__":
    main()
