#!/usr/bin/env python3
"""A raw network bridge peer for the tests: connects to 127.0.0.1:PORT and
runs its steps in order, printing one line per step that reads.

Steps:
  send:HEX      send the bytes
  frame:HEX     send the bytes as one message (4-byte little-endian count first)
  padded:HEX:N  the same with N zero bytes after HEX
  until:TYPE    read messages until one whose first packet has that type
                (decimal); print "msg HEX" of the whole message, count included
  count:TYPE:N  read messages for N seconds; print "count TYPE K", the
                number of packets of that type seen (messages of several
                packets are walked), and "types T1,T2,..." of first packets
  closed:SECS   wait until the server closes; print "closed" or "open"
"""
import socket
import struct
import sys
import time


def read_exact(sock, n, deadline):
    data = b""
    while len(data) < n:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(n - len(data))
        except socket.timeout:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_message(sock, deadline):
    head = read_exact(sock, 4, deadline)
    if head is None:
        return None
    (count,) = struct.unpack("<I", head)
    body = read_exact(sock, count, deadline)
    if body is None:
        return None
    return head + body


def first_type(message):
    return struct.unpack("<i", message[8:12])[0] if len(message) >= 12 else None


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for step in sys.argv[2:]:
        kind, _, arg = step.partition(":")
        if kind == "send":
            sock.sendall(bytes.fromhex(arg))
        elif kind == "frame":
            body = bytes.fromhex(arg)
            sock.sendall(struct.pack("<I", len(body)) + body)
        elif kind == "padded":
            text, pad = arg.split(":")
            body = bytes.fromhex(text) + bytes(int(pad))
            sock.sendall(struct.pack("<I", len(body)) + body)
        elif kind == "until":
            wanted = int(arg)
            deadline = time.monotonic() + 10
            while True:
                message = read_message(sock, deadline)
                if message is None:
                    print("timeout", flush=True)
                    break
                if first_type(message) == wanted:
                    print("msg " + message.hex(), flush=True)
                    break
        elif kind == "count":
            wanted, seconds = arg.split(":")
            deadline = time.monotonic() + float(seconds)
            types = []
            while True:
                message = read_message(sock, deadline)
                if message is None:
                    break
                types.append(first_type(message))
            print("count %s %d" % (wanted, types.count(int(wanted))), flush=True)
            print("types " + ",".join(str(t) for t in sorted(set(types))), flush=True)
        elif kind == "closed":
            deadline = time.monotonic() + float(arg)
            state = "open"
            while time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    break
                except ConnectionResetError:
                    state = "closed"
                    break
                if not chunk:
                    state = "closed"
                    break
            print(state, flush=True)
        else:
            print("unknown step " + step, flush=True)
            return 2
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
