#!/usr/bin/env python3
"""Sends hostile datagrams to a TUIO tracker on 127.0.0.1:PORT, then one good
bundle: fseq 2, cursor 42 alive and set at (0.5, 0.25)."""
import socket
import struct
import sys


def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def osc_string(s):
    return pad(s.encode())


def message(address, *args):
    tags = ","
    data = b""
    for a in args:
        if isinstance(a, str):
            tags += "s"
            data += osc_string(a)
        elif isinstance(a, float):
            tags += "f"
            data += struct.pack(">f", a)
        else:
            tags += "i"
            data += struct.pack(">i", a)
    return osc_string(address) + osc_string(tags) + data


def bundle(*messages):
    out = osc_string("#bundle") + struct.pack(">Q", 1)
    for m in messages:
        out += struct.pack(">i", len(m)) + m
    return out


def main():
    port = int(sys.argv[1])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = ("127.0.0.1", port)
    good = bundle(message("/tuio/2Dcur", "alive", 42),
                  message("/tuio/2Dcur", "set", 42, 0.5, 0.25, 0.0, 0.0, 0.0),
                  message("/tuio/2Dcur", "fseq", 2))
    hostile = [
        # Oversized: a valid bundle padded past the 4098-byte receive buffer.
        bundle(message("/tuio/2Dcur", "alive", *range(1, 1200)), message("/tuio/2Dcur", "fseq", 1)),
        # Truncated: a valid bundle cut in its second element.
        good[:40],
        # An element size pointing past the end of the bundle.
        osc_string("#bundle") + struct.pack(">Q", 1) + struct.pack(">i", 4000) + b"abcd",
        # Not OSC at all, and not a multiple of four bytes.
        b"hello",
        # A message whose type tags do not match its data.
        osc_string("/tuio/2Dcur") + osc_string(",sii") + osc_string("set"),
        # Mistyped: the session id as a string, the frame number as a float.
        bundle(message("/tuio/2Dcur", "set", "forty-two", 0.5, 0.5, 0.0, 0.0, 0.0),
               message("/tuio/2Dcur", "fseq", 1)),
        bundle(message("/tuio/2Dcur", "alive", 7), message("/tuio/2Dcur", "fseq", 1.5)),
        # An empty datagram.
        b"",
    ]
    for datagram in hostile:
        sock.sendto(datagram, target)
    sock.sendto(good, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
