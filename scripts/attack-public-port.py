#!/usr/bin/env python3
"""Drives crowds at a running server's public TLS port from loopback
addresses 127.0.0.2 and up, while a bystander on 127.0.0.1 measures what a
new client sees. Standard library only.

  idle-crowd PORT N ADDRESSES     N idle keep-alive TLS connections (one
                                  request each), then 20 new clients
  half-handshakes PORT SECONDS    ClientHellos from 100 addresses, each
                                  reopened as soon as it ends; new clients
                                  sampled once a second
  mobile-ids PORT                 14,000 GET /auth/mobile-id from 400
                                  addresses, then one from an uninvolved one
"""
import socket
import ssl
import sys
import threading
import time


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect(port, source, context, timeout=10):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    raw.bind((source, 0))
    raw.connect(("127.0.0.1", port))
    return context.wrap_socket(raw, server_hostname="127.0.0.1")


def request(conn, path, close=False):
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, "Connection: close\r\n" if close else "")
    conn.sendall(head.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode(errors="replace"), body


def new_client(port, context, source="127.0.0.1", timeout=10):
    start = time.monotonic()
    try:
        conn = connect(port, source, context, timeout)
        status, _, _ = request(conn, "/api/v1/server-info", close=True)
        conn.close()
        return status == 200, time.monotonic() - start
    except OSError:
        return False, time.monotonic() - start


def idle_crowd(port, count, addresses):
    context = tls_context()
    held = []
    failed = [0]
    lock = threading.Lock()
    began = time.monotonic()

    def open_from(index):
        source = "127.0.%d.%d" % (1 + index // 250, 2 + index % 250)
        for _ in range(count // addresses):
            try:
                conn = connect(port, source, context, timeout=3)
                request(conn, "/api/v1/server-info")
                with lock:
                    held.append(conn)
            except OSError:
                with lock:
                    failed[0] += 1

    threads = [threading.Thread(target=open_from, args=(i,)) for i in range(addresses)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("crowd: %d idle connections opened, %d failed to open, in %.1f s" %
          (len(held), failed[0], time.monotonic() - began))
    served = 0
    began = time.monotonic()
    for _ in range(20):
        ok, _ = new_client(port, context, timeout=3)
        served += ok
    print("new clients tried in %.1f s" % (time.monotonic() - began))
    still = 0
    for conn in held:
        try:
            conn.settimeout(0.01)
            if conn.recv(1) == b"":
                continue
        except socket.timeout:
            still += 1
        except OSError:
            pass
    print("new clients: %d of 20 served; %d of the crowd's connections still open" % (served, still))


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = tls_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        session.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def half_handshakes(port, seconds):
    hello = client_hello()
    stop = time.monotonic() + seconds
    sent = [0]
    lock = threading.Lock()

    def flood(source):
        while time.monotonic() < stop:
            try:
                raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                raw.settimeout(5)
                raw.bind((source, 0))
                raw.connect(("127.0.0.1", port))
                raw.sendall(hello)
                raw.recv(65536)
                with lock:
                    sent[0] += 1
            except OSError:
                pass
            finally:
                raw.close()

    threads = [threading.Thread(target=flood, args=("127.0.1.%d" % (2 + i),), daemon=True) for i in range(100)]
    for thread in threads:
        thread.start()
    time.sleep(2)
    context = tls_context()
    # A client from an address that was served before (127.0.0.1), and one
    # from an address never seen (a new one each time).
    samples = {"returning address": [], "new address": []}
    fresh = 0
    while time.monotonic() < stop - 1:
        samples["returning address"].append(new_client(port, context, timeout=10))
        fresh += 1
        samples["new address"].append(new_client(port, context, source="127.0.5.%d" % fresh, timeout=10))
        time.sleep(0.5)
    for thread in threads:
        thread.join()
    print("flood: %.0f ClientHellos a second answered" % (sent[0] / seconds))
    for kind, taken in samples.items():
        latencies = sorted(t for ok, t in taken if ok)
        failed = sum(1 for ok, _ in taken if not ok)
        p50 = latencies[len(latencies) // 2] if latencies else float("nan")
        print("  new client from a %s: p50 %.3f s, %d of %d failed" % (kind, p50, failed, len(taken)))


def mobile_ids(port):
    context = tls_context()
    statuses = {}
    cookies = 0

    def mint(source):
        nonlocal cookies
        conn = connect(port, source, context)
        for _ in range(35):
            status, head, _ = request(conn, "/auth/mobile-id")
            statuses[status] = statuses.get(status, 0) + 1
            if status != 200 and "tessary.sid=" in head:
                cookies += 1
        conn.close()

    threads = []
    for i in range(400):
        threads.append(threading.Thread(target=mint, args=("127.0.%d.%d" % (2 + i // 250, 2 + i % 250),)))
        threads[-1].start()
        if len(threads) >= 40:
            for thread in threads:
                thread.join()
            threads = []
    for thread in threads:
        thread.join()
    conn = connect(port, "127.0.9.9", context)
    status, head, _ = request(conn, "/auth/mobile-id", close=True)
    print("flood answers %s; refused answers carrying a session cookie: %d; uninvolved browser: %d" %
          (dict(sorted(statuses.items())), cookies, status))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "idle-crowd":
        idle_crowd(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "half-handshakes":
        half_handshakes(int(sys.argv[2]), float(sys.argv[3]))
    elif mode == "mobile-ids":
        mobile_ids(int(sys.argv[2]))
