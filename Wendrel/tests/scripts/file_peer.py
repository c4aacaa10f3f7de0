#!/usr/bin/python3
"""An independent end of the file-sync commands, written from the wire
description alone, for tests against the C++ transfer handler.

  file_peer.py PORT
      connects to 127.0.0.1:PORT, plays the outgoing end of the handshake,
      prints "ready", then runs commands read from standard input:

  send TEXT          sends TEXT (Python escapes such as \\x01 decoded) and a
                     line feed
  part NAME N PATH OFFSET LENGTH
                     sends "filepart" for part N with LENGTH bytes of PATH
                     from OFFSET
  header NAME N LENGTH
                     sends only the "filepart" line announcing LENGTH bytes
  push NAME PATH [MD5] [STOP]
                     announces PATH as NAME (with MD5 in place of the real
                     digest when given and not "-"), waits for "sendparts",
                     sends the parts (only the first STOP when given) and
                     prints "pushed"
  sync TAG           sends "ping TAG" and waits for "pong TAG"; prints
                     "synced TAG", or "closed" when the peer closed
  kill               ends the process at once, without closing cleanly

Every line received other than pings and pongs is printed as "got LINE".
"""
import codecs
import hashlib
import os
import queue
import socket
import sys
import threading

BANNER = b"Brimwork 2.14.5"
LOGIN = b"wlink"
KEY = b"Wendrel-10"
PART = 65536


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
            raise EOFError("closed")
        if c in (b"\r", b"\n"):
            if line:
                return line
            continue
        line += c


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port))
    read_line(sock)
    challenge = read_exact(sock, 64)
    digest = hashlib.md5(challenge[:32] + KEY + challenge[32:64]).digest()
    sock.sendall(BANNER + b"\n" + LOGIN + b"\n" + digest)
    reply = read_line(sock)
    if reply != b"ok":
        say("refused " + reply.decode("utf-8", "replace"))
        return
    lock = threading.Lock()
    lines = queue.Queue()

    def send(data):
        with lock:
            sock.sendall(data)

    def reader():
        try:
            while True:
                line = read_line(sock)
                if line.startswith(b"ping"):
                    send(b"po" + line[2:] + b"\n")
                    continue
                lines.put(line)
        except (EOFError, OSError):
            lines.put(None)

    threading.Thread(target=reader, daemon=True).start()
    say("ready")

    def wait_for(prefix):
        while True:
            line = lines.get()
            if line is None:
                say("closed")
                return None
            if not line.startswith(b"pong"):
                say("got " + line.decode("utf-8", "replace"))
            if line.startswith(prefix):
                return line

    for command in sys.stdin:
        words = command.rstrip("\n").split(" ")
        kind = words[0]
        if kind == "send":
            text = " ".join(words[1:])
            send(codecs.escape_decode(text.encode("utf-8"))[0] + b"\n")
        elif kind == "part":
            name, number, path, offset, length = words[1], int(words[2]), words[3], int(words[4]), int(words[5])
            with open(path, "rb") as f:
                f.seek(offset)
                data = f.read(length)
            send(b'filepart "%s" %d %d\n' % (name.encode(), len(data), number) + data)
        elif kind == "header":
            send(b'filepart "%s" %d %d\n' % (words[1].encode(), int(words[3]), int(words[2])))
        elif kind == "push":
            name, path = words[1], words[2]
            with open(path, "rb") as f:
                content = f.read()
            md5 = words[3] if len(words) > 3 and words[3] != "-" else hashlib.md5(content).hexdigest()
            stop = int(words[4]) if len(words) > 4 else None
            parts = (len(content) + PART - 1) // PART
            send(b'fileinfo %d "%s" %d %s\n' % (len(content), name.encode(), parts, md5.encode()))
            if wait_for(b"sendparts") is None:
                return
            if parts == 0:
                send(b'filepart "%s" 0 1\n' % name.encode())
            for i in range(parts if stop is None else min(stop, parts)):
                data = content[i * PART:(i + 1) * PART]
                send(b'filepart "%s" %d %d\n' % (name.encode(), len(data), i + 1) + data)
            say("pushed")
        elif kind == "sync":
            tag = words[1]
            send(b"ping " + tag.encode() + b"\n")
            while True:
                line = wait_for(b"pong")
                if line is None:
                    return
                if line == b"pong " + tag.encode():
                    say("synced " + tag)
                    break
        elif kind == "kill":
            os._exit(0)


if __name__ == "__main__":
    try:
        main()
    except (EOFError, OSError):
        say("closed")
