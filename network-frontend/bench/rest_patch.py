#!/usr/bin/python3
"""The answer latency of REST changes, driven over the server's ports (not run
by CI; scripts/bench-frontdoor.sh runs it).

    PATCH_PASSWORD=<password> rest_patch.py <tls-port> <cert> <email> [<plain-rest-port>]

Signs in, makes a canvas with one note, then PATCHes the note's text
sequentially over one keep-alive connection: first through the public TLS
port, then (when given) through the plain loopback REST port. The latency is
the time from the request's send to its complete answer (CLOCK_MONOTONIC).
Prints one RESULT line per port with p50 and p99 in ms.

Variables: PATCHES (measured changes per port, default 200), WARMUP (default 20)."""

import http.client
import json
import os
import ssl
import statistics
import sys
import time

PATCHES = int(os.environ.get("PATCHES", "200"))
WARMUP = int(os.environ.get("WARMUP", "20"))


class Api:
    """A keep-alive connection to the REST API, TLS when a certificate is given."""

    def __init__(self, port, cert=None, token=None):
        if cert:
            self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl.create_default_context(cafile=cert),
                                                    timeout=30)
        else:
            self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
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


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


def main():
    password = os.environ.get("PATCH_PASSWORD", "")
    if len(sys.argv) not in (4, 5) or not password:
        print(__doc__, file=sys.stderr)
        return 2
    port, cert, email = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    token = Api(port, cert).call("POST", "/users/login", {"email": email, "password": password})["token"]
    writer = Api(port, cert, token)
    canvas = writer.call("POST", "/canvases", {"title": "patch bench"})["id"]
    note = writer.call("POST", f"/canvases/{canvas}/notes", {"text": "start"})["id"]
    ports = [("public", writer)]
    if len(sys.argv) == 5:
        ports.append(("loopback", Api(int(sys.argv[4]), None, token)))
    k = 0
    for name, api in ports:
        latencies = []
        for i in range(WARMUP + PATCHES):
            k += 1
            sent = time.monotonic()
            answer = api.call("PATCH", f"/canvases/{canvas}/notes/{note}", {"text": f"patch-{k}"})
            done = time.monotonic()
            if answer.get("text") != f"patch-{k}":
                raise RuntimeError(f"the answer to change {k} holds {answer.get('text')!r}")
            if i >= WARMUP:
                latencies.append((done - sent) * 1000)
        print(f"RESULT port={name} patches={len(latencies)} p50_ms={statistics.median(latencies):.3f} "
              f"p99_ms={percentile(latencies, 99):.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
