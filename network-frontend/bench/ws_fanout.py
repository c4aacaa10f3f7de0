#!/usr/bin/python3
"""One note change fanned out to the readers of one canvas, driven over the
server's public TLS port (not run by CI; scripts/bench-wsfanout.sh runs it with
READER=python; its default readers are the native WsFanOutReaders, which
follow the same protocol and print the same RESULT lines).

    FANOUT_PASSWORD=<password> ws_fanout.py <port> <cert> <email> <mode>:<readers> [...]

mode "ws": the readers are websockets on /ws that join the canvas with one
access token (so they are the clients of one room, which the gateway feeds
from one REST stream); mode "rest": the readers each read their own REST
stream (/api/v1/canvases/<id>/widgets?subscribe=true) directly. A writer
patches the text of one note with a new marker, waits until every reader has
seen it, then patches the next (sequential changes). The latency of a change
is the time from the writer's send to the last reader's receipt; times are
CLOCK_MONOTONIC, shared by the reader processes. Prints one RESULT line per
mode and count with p50 and p99 in ms.

Variables: CHANGES (measured changes per run, default 200), WARMUP (default
20), READER_PROCS (processes the readers are spread over, default 4),
CHANGE_TIMEOUT_S (a change not seen by every reader within it fails the
run, default 10)."""

import asyncio
import http.client
import json
import multiprocessing
import os
import ssl
import statistics
import sys
import time

import websockets

CHANGES = int(os.environ.get("CHANGES", "200"))
WARMUP = int(os.environ.get("WARMUP", "20"))
READER_PROCS = int(os.environ.get("READER_PROCS", "4"))
CHANGE_TIMEOUT_S = float(os.environ.get("CHANGE_TIMEOUT_S", "10"))
MAX_READERS = 10000
# Per reader of this process, the highest change it has seen.
LATEST = {}


def tls_context(cert):
    return ssl.create_default_context(cafile=cert)


class Api:
    """A keep-alive HTTPS connection to the REST API."""

    def __init__(self, port, cert, token=None):
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(cert), timeout=30)
        self.token = token

    def call(self, method, path, body=None):
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Private-Token"] = self.token
        self.conn.request(method, "/api/v1" + path, body=json.dumps(body) if body is not None else None,
                          headers=headers)
        answer = self.conn.getresponse()
        data = answer.read()
        if answer.status // 100 != 2:
            raise RuntimeError(f"{method} {path}: {answer.status} {data[:200]!r}")
        return json.loads(data) if data else None


def marker(k):
    return f"fanout-change-{k}-"


async def read_ws(port, cert, canvas, token, ready, seen, index):
    async with websockets.connect(f"wss://127.0.0.1:{port}/ws", ssl=tls_context(cert), max_size=None,
                                  ping_interval=None) as ws:
        await ws.send(json.dumps({"action": "join", "canvasId": canvas, "token": token}))
        # A join has no answer: the driver's priming changes show when the
        # room delivers to this reader.
        ready.set_result(True)
        async for message in ws:
            record(message, seen, index)


async def read_rest(port, cert, canvas, token, ready, seen, index):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls_context(cert),
                                                   server_hostname="127.0.0.1", limit=1 << 24)
    writer.write((f"GET /api/v1/canvases/{canvas}/widgets?subscribe=true&annotations=1 HTTP/1.1\r\n"
                  f"Host: 127.0.0.1:{port}\r\nPrivate-Token: {token}\r\n\r\n").encode())
    await writer.drain()
    status = await reader.readline()
    if b" 200 " not in status:
        raise RuntimeError(f"subscription answered {status!r}")
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
    ready.set_result(True)
    # The body is read as it comes; a marker split between two reads is
    # found in the join of the tail and the next read.
    tail = b""
    while True:
        data = await reader.read(1 << 16)
        if not data:
            raise RuntimeError("the subscription ended")
        text = tail + data
        record(text.decode("utf-8", "replace"), seen, index)
        tail = text[-64:]


def record(text, seen, index):
    now = time.monotonic()
    start = 0
    key = "fanout-change-"
    while True:
        at = text.find(key, start)
        if at < 0:
            return
        end = text.find("-", at + len(key))
        if end < 0:
            return
        try:
            k = int(text[at + len(key):end])
        except ValueError:
            return
        seen.setdefault(k, {}).setdefault(index, now)
        if k > LATEST.get(index, 0):
            LATEST[index] = k
        start = end


def reader_process(port, cert, canvas, token, mode, count, pipe):
    async def main():
        seen = {}
        readies = [asyncio.get_running_loop().create_future() for _ in range(count)]
        reader = read_ws if mode == "ws" else read_rest
        tasks = [asyncio.create_task(reader(port, cert, canvas, token, readies[i], seen, i)) for i in range(count)]
        deadline = time.monotonic() + 60
        while not all(r.done() for r in readies):
            for t in tasks:
                if t.done():
                    raise RuntimeError(f"a reader ended before it was connected: {t.exception()!r}")
            if time.monotonic() > deadline:
                raise RuntimeError("not every reader was connected in 60 s")
            await asyncio.sleep(0.01)
        pipe.send("ready")
        loop = asyncio.get_running_loop()
        while True:
            k = await loop.run_in_executor(None, pipe.recv)
            if k is None:
                break
            if isinstance(k, tuple):
                # Priming: every reader has seen some change from k[1] on.
                deadline = time.monotonic() + 60
                while sum(1 for i in range(count) if LATEST.get(i, 0) >= k[1]) < count:
                    if time.monotonic() > deadline:
                        raise RuntimeError("not every reader received the priming changes in 60 s")
                    await asyncio.sleep(0.005)
                seen.clear()
                pipe.send("primed")
                continue
            deadline = time.monotonic() + CHANGE_TIMEOUT_S
            while len(seen.get(k, {})) < count:
                for t in tasks:
                    if t.done():
                        raise RuntimeError(f"a reader ended: {t.exception()!r}")
                if time.monotonic() > deadline:
                    raise RuntimeError(f"change {k}: {len(seen.get(k, {}))} of {count} readers in {CHANGE_TIMEOUT_S} s")
                await asyncio.sleep(0.0005)
            pipe.send(max(seen.pop(k).values()))
        for t in tasks:
            t.cancel()

    try:
        asyncio.run(main())
    except Exception as error:  # reported to the driver, which fails the run
        pipe.send(f"error: {error}")


def run(port, cert, canvas, note, token, mode, readers, writer, first_k):
    procs = max(1, min(READER_PROCS, readers))
    shares = [readers // procs + (1 if i < readers % procs else 0) for i in range(procs)]
    pipes, children = [], []
    for share in shares:
        ours, theirs = multiprocessing.Pipe()
        child = multiprocessing.Process(target=reader_process, args=(port, cert, canvas, token, mode, share, theirs))
        child.start()
        pipes.append(ours)
        children.append(child)
    try:
        for p in pipes:
            answer = p.recv()
            if answer != "ready":
                raise RuntimeError(answer)
        # Priming changes, one every 50 ms, until every reader has seen one.
        k = first_k + 1
        for p in pipes:
            p.send(("prime", k))
        waiting = set(range(len(pipes)))
        deadline = time.monotonic() + 60
        while waiting:
            writer.call("PATCH", f"/canvases/{canvas}/notes/{note}", {"text": marker(k)})
            for i in list(waiting):
                if pipes[i].poll(0.05 / len(pipes)):
                    answer = pipes[i].recv()
                    if answer != "primed":
                        raise RuntimeError(answer)
                    waiting.discard(i)
            if time.monotonic() > deadline:
                raise RuntimeError("priming took more than 60 s")
            k += 1
        latencies = []
        for i in range(WARMUP + CHANGES):
            k += 1
            for p in pipes:
                p.send(k)
            sent = time.monotonic()
            writer.call("PATCH", f"/canvases/{canvas}/notes/{note}", {"text": marker(k)})
            last = 0.0
            for p in pipes:
                answer = p.recv()
                if isinstance(answer, str):
                    raise RuntimeError(answer)
                last = max(last, answer)
            if i >= WARMUP:
                latencies.append((last - sent) * 1000)
        for p in pipes:
            p.send(None)
        return k, latencies
    finally:
        for child in children:
            child.join(timeout=5)
            if child.is_alive():
                child.terminate()


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


def main():
    password = os.environ.get("FANOUT_PASSWORD", "")
    if len(sys.argv) < 5 or not password:
        print(__doc__, file=sys.stderr)
        return 2
    port, cert, email = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    plans = []
    for arg in sys.argv[4:]:
        mode, _, count = arg.partition(":")
        if mode not in ("ws", "rest") or not count.isdigit() or not 1 <= int(count) <= MAX_READERS:
            print(f"bad run {arg!r}: want ws:<readers> or rest:<readers>, 1 to {MAX_READERS} readers", file=sys.stderr)
            return 2
        plans.append((mode, int(count)))
    login = Api(port, cert).call("POST", "/users/login", {"email": email, "password": password})
    token = login["token"]
    writer = Api(port, cert, token)
    canvas = writer.call("POST", "/canvases", {"title": "fan-out bench"})["id"]
    note = writer.call("POST", f"/canvases/{canvas}/notes", {"text": "start"})["id"]
    k = 0
    for mode, readers in plans:
        k, latencies = run(port, cert, canvas, note, token, mode, readers, writer, k)
        print(f"RESULT mode={mode} readers={readers} changes={len(latencies)} "
              f"p50_ms={statistics.median(latencies):.3f} p99_ms={percentile(latencies, 99):.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
