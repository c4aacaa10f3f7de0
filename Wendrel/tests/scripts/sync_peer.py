#!/usr/bin/python3
"""An independent end of the attribute-sync handshake, written from the wire
description alone (struct and hashlib), for tests against the C++ sessions.

  sync_peer.py connect PORT [--key HEX] [--user WORD] [--old]
      plays the outgoing end; prints "reply <line>", then sends "ping 42",
      prints "answer <line>" and a binary map "set 2" {a: 1, b: x\\ny}.
  sync_peer.py accept PORT [--key HEX]
      listens once, plays the accepting end; prints "peer-banner <line>",
      "user <line>" and "verdict ok" or "verdict wrong".
  sync_peer.py map
      prints the hex of the binary map body of {a: 1, b: x\\ny}.
  sync_peer.py hostile PORT KIND
      completes the handshake, then sends one hostile announcement.
"""
import hashlib
import os
import socket
import struct
import sys

BANNER = b"Brimwork 2.14.5"
LOGIN = b"wlink"
KEY = b"Wendrel-10"


def answer(challenge, key):
    return hashlib.md5(challenge[:32] + key + challenge[32:64]).digest()


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise EOFError("closed")
        data += part
    return data


def read_line(sock):
    line = b""
    while True:
        c = sock.recv(1)
        if not c:
            return line
        if c in (b"\r", b"\n"):
            if line:
                return line
            continue
        line += c


def string_value(text):
    data = text + b"\0"
    data += b"\0" * ((4 - len(data) % 4) % 4)
    return b",s\0\0" + data


def binary_map(entries):
    body = b"".join(string_value(k) + string_value(v) for k, v in sorted(entries.items()))
    return b",i\0\0" + struct.pack("<i", 8 + len(body)) + body


def option(name, default):
    if name in sys.argv:
        return sys.argv[sys.argv.index(name) + 1]
    return default


def outgoing(port):
    key = bytes.fromhex(option("--key", KEY.hex()))
    user = option("--user", LOGIN.decode()).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    banner = read_line(sock)
    challenge = read_exact(sock, 64)
    if "--old" not in sys.argv:
        sock.sendall(BANNER + b"\n")
    sock.sendall(user + b"\n" + answer(challenge, key))
    return sock, banner


def main():
    mode = sys.argv[1]
    if mode == "map":
        print(binary_map({b"a": b"1", b"b": b"x\ny"}).hex())
        return
    port = int(sys.argv[2])
    if mode == "connect":
        sock, banner = outgoing(port)
        reply = read_line(sock)
        print("banner " + banner.decode(), flush=True)
        print("reply " + reply.decode(), flush=True)
        if reply != b"ok":
            return
        sock.sendall(b"ping 42\n")
        while True:
            line = read_line(sock)
            if line.startswith(b"pong"):
                print("answer " + line.decode(), flush=True)
                break
        sock.sendall(b"set 2\n" + binary_map({b"a": b"1", b"b": b"x\ny"}))
        sock.sendall(b"done\n")
        read_line(sock)
        return
    if mode == "accept":
        key = bytes.fromhex(option("--key", KEY.hex()))
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen(1)
        print("listening", flush=True)
        sock, _ = server.accept()
        sock.settimeout(20)
        challenge = os.urandom(64)
        sock.sendall(BANNER + b"\n" + challenge)
        first = read_line(sock)
        print("peer-banner " + first.decode(), flush=True)
        user = read_line(sock)
        print("user " + user.decode(), flush=True)
        got = read_exact(sock, 16)
        ok = user == LOGIN and got == answer(challenge, key)
        sock.sendall(b"ok\n" if ok else b"Wrong username or password\n")
        print("verdict " + ("ok" if ok else "wrong"), flush=True)
        if ok:
            # The first line after the handshake is the initial ping.
            print("first " + read_line(sock).decode(), flush=True)
        return
    if mode == "hostile":
        kind = sys.argv[3]
        sock, _ = outgoing(port)
        if read_line(sock) != b"ok":
            print("refused", flush=True)
            return
        payloads = {
            "negative-count": b"wendrel2 -1\n",
            "huge-count": b"wendrel2 2000000000\n",
            "huge-bundle": b"wendrel2 1\n" + struct.pack("<IIII", 0xFFFFFFF0, 0, 1, 0),
            "long-line": b"x" * 200000,
            "short-map": b"set 1\n,i\0\0" + struct.pack("<i", 4),
            "huge-map": b"set 1\n,i\0\0" + struct.pack("<i", 0x7FFFFFF0),
        }
        sock.sendall(payloads[kind])
        print("sent", flush=True)
        # The other end closes the session; wait for it.
        try:
            while sock.recv(4096):
                pass
        except (ConnectionResetError, socket.timeout):
            pass
        print("closed", flush=True)
        return


if __name__ == "__main__":
    main()
