#!/usr/bin/env python3
"""Sign-in attacks against a running server, from loopback addresses.

Each scenario drives the REST API of a server started as scripts/run.sh
starts it (one TLS port) from client addresses 127.0.0.2 and up (bound
before connecting), while the owner signs in from 127.0.0.1, and prints one
summary line per figure:

  lockout   GUESSERS addresses post wrong passwords for the victim every
            50 ms each; the owner signs in with the right password every 2 s
            (first try, latency); the guesser's address then tries another
            account's right password (expected: 429 with Retry-After).
  twelve    4 accounts get one wrong try each; 110 refusals for made-up
            e-mails come from 11 addresses, then one address asks 20 times a
            second; the 4 owners sign in with their right passwords.
  reset     COUNT anonymous create-reset-token requests from one address;
            the statuses and the growth of the log file.
  password  two sign-ins and an API token; the first sign-in changes the
            password; the second sign-in's token and the API token are tried.

The accounts are made with the server's --create-user command, which needs
the server's configuration file. Usage:

  scripts/signin-attack.py --port 12000 --config run-data/server.ini \\
      --server build/bin/zorv-tessary-server lockout --guessers 40
"""

import argparse
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import time

CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE


class Client:
    """One keep-alive HTTPS connection from a chosen source address."""

    def __init__(self, port, source="127.0.0.1"):
        self.port = port
        self.source = source
        self.conn = None

    def request(self, method, path, body=None, token=None):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection(
                    "127.0.0.1", self.port, context=CTX, source_address=(self.source, 0), timeout=30)
            headers = {"Content-Type": "application/json"}
            if token:
                headers["Private-Token"] = token
            data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
            try:
                self.conn.request(method, path, body=data, headers=headers)
                answer = self.conn.getresponse()
                text = answer.read()
                if answer.getheader("Connection", "").lower() == "close":
                    self.close()
                return answer.status, answer.getheader("Retry-After"), text
            except (OSError, http.client.HTTPException):
                self.close()
                if attempt:
                    return 0, None, b""
        return 0, None, b""

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def login(self, email, password):
        started = time.monotonic()
        status, retry, text = self.request("POST", "/api/v1/users/login", {"email": email, "password": password})
        return status, retry, time.monotonic() - started, text


def create_user(args, email, password):
    subprocess.run([args.server, "--server-config", args.config, "--create-user", email, password],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def unique(prefix):
    return "%s-%d-%d@example.org" % (prefix, os.getpid(), int(time.time() * 1000) % 1000000)


def guesser_loop(port, source, email, stop, counts, period=0.05):
    client = Client(port, source)
    while not stop.is_set():
        started = time.monotonic()
        status, retry, _, _ = client.login(email, "wrong-password-1")
        with counts["lock"]:
            counts[status] = counts.get(status, 0) + 1
            if status == 429 and retry:
                counts["retry"] = counts.get("retry", 0) + 1
        time.sleep(max(0.0, period - (time.monotonic() - started)))
    client.close()


def lockout(args):
    password = "Owner-Pass-1234!"
    victim = unique("victim")
    other = unique("other")
    create_user(args, victim, password)
    create_user(args, other, password)
    stop = threading.Event()
    counts = {"lock": threading.Lock()}
    threads = [threading.Thread(target=guesser_loop, args=(args.port, "127.0.0.%d" % (2 + i), victim, stop, counts))
               for i in range(args.guessers)]
    for thread in threads:
        thread.start()
    time.sleep(args.warmup)
    owner = Client(args.port, "127.0.0.1")
    tries = []
    started = time.monotonic()
    while time.monotonic() - started < args.seconds:
        status, retry, elapsed, _ = owner.login(victim, password)
        tries.append((status, elapsed))
        time.sleep(2.0)
    guessed = dict(counts)
    stop.set()
    for thread in threads:
        thread.join()
    checked = guessed.get(401, 0)
    total = args.warmup + args.seconds + 2
    # The guesser's address asks for another account with its right password.
    other_status, other_retry, _, _ = Client(args.port, "127.0.0.2").login(other, password)
    ok = [t for s, t in tries if s == 200]
    print("lockout guessers=%d: owner %d of %d first tries 200 (latency max %.2f s, median %.2f s); "
          "guesses checked %d (%.1f/s), 429 %d (with Retry-After %d); guesser's address for another account: %d%s"
          % (args.guessers, len(ok), len(tries), max((t for _, t in tries), default=0),
             sorted(t for _, t in tries)[len(tries) // 2] if tries else 0, checked, checked / total,
             guessed.get(429, 0), guessed.get("retry", 0), other_status,
             " Retry-After %s" % other_retry if other_retry else ""))


def twelve(args):
    password = "Owner-Pass-1234!"
    accounts = [unique("owner%d" % i) for i in range(4)]
    for email in accounts:
        create_user(args, email, password)
    owner = Client(args.port, "127.0.0.1")
    for email in accounts:
        owner.login(email, "wrong-once-1")
    # 110 refusals for made-up e-mails from 11 addresses.
    def spray(source, n):
        client = Client(args.port, source)
        for i in range(n):
            client.login("nobody-%s-%d@example.org" % (source, i), "guess")
        client.close()
    threads = [threading.Thread(target=spray, args=("127.0.0.%d" % (2 + i), 10)) for i in range(11)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop = threading.Event()

    def steady():
        client = Client(args.port, "127.0.0.13")
        i = 0
        while not stop.is_set():
            client.login("made-up-%d@example.org" % i, "guess")
            i += 1
            time.sleep(0.05)
    attacker = threading.Thread(target=steady)
    attacker.start()
    results = {email: [] for email in accounts}
    started = time.monotonic()
    while time.monotonic() - started < args.seconds:
        for email in accounts:
            status, _, elapsed, _ = owner.login(email, password)
            results[email].append((status, elapsed))
        time.sleep(2.0)
    stop.set()
    attacker.join()
    firsts = [r[0] for r in results.values()]
    print("twelve: first tries 200 for %d of 4 accounts (latencies %s); all tries 200: %d of %d"
          % (sum(1 for s, _ in firsts if s == 200), ", ".join("%.2f s" % t for _, t in firsts),
             sum(1 for r in results.values() for s, _ in r if s == 200),
             sum(len(r) for r in results.values())))


def reset(args):
    log = args.log
    size_before = os.path.getsize(log) if log else 0
    lines_before = sum(1 for _ in open(log, "rb")) if log else 0
    client = Client(args.port, "127.0.0.2")
    statuses = {}
    retry = 0
    started = time.monotonic()
    for i in range(args.count):
        status, after, _ = client.request("POST", "/api/v1/users/password/create-reset-token",
                                          {"email": "someone-%d@example.org" % (i % 50)})
        statuses[status] = statuses.get(status, 0) + 1
        retry += 1 if (status == 429 and after) else 0
    elapsed = time.monotonic() - started
    big_status, _, _ = client.request("POST", "/api/v1/users/password/create-reset-token",
                                      b'{"email":"' + b"a" * 4000 + b'@example.org"}')
    time.sleep(args.settle)
    grown = (os.path.getsize(log) - size_before) if log else 0
    lines = (sum(1 for _ in open(log, "rb")) - lines_before) if log else 0
    print("reset: %d requests in %.1f s: %s (429 with Retry-After %d); 4 KB body: %d; log +%d bytes, +%d lines"
          % (args.count, elapsed, ", ".join("%d: %d" % kv for kv in sorted(statuses.items())), retry, big_status,
             grown, lines))


def password_change(args):
    old = "Owner-Pass-1234!"
    new = "Other-Pass-5678?"
    email = unique("changer")
    create_user(args, email, old)
    # Addresses of their own, which no other scenario guesses from.
    first = Client(args.port, "127.0.1.1")
    second = Client(args.port, "127.0.1.2")
    status, _, _, text = first.login(email, old)
    signed = json.loads(text)
    token_a = signed["token"]
    user_id = signed["user"]["id"]
    status, _, _, text = second.login(email, old)
    token_b = json.loads(text)["token"]
    status, _, text = first.request("POST", "/api/v1/users/%d/access-tokens" % user_id, {"description": "kept"},
                                    token_a)
    api_token = json.loads(text).get("plain_token") if status == 200 else None
    status, _, text = first.request("POST", "/api/v1/users/%d/password" % user_id,
                                    {"current_password": old, "new_password": new}, token_a)
    change = status
    answer = text.decode(errors="replace")
    b_status, _, _ = second.request("GET", "/api/v1/users/%d" % user_id, token=token_b)
    a_status, _, _ = first.request("GET", "/api/v1/users/%d" % user_id, token=token_a)
    api_status, _, _ = first.request("GET", "/api/v1/users/%d" % user_id, token=api_token) if api_token else (0, 0, 0)
    print("password: change %d; other login token %d; own token %d; API token %d; answer %s"
          % (change, b_status, a_status, api_status, answer[:300]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=int(os.environ.get("ZORV_PORT", "12000")))
    parser.add_argument("--config", default="run-data/server.ini")
    parser.add_argument("--server", default="build/bin/zorv-tessary-server")
    sub = parser.add_subparsers(dest="scenario", required=True)
    one = sub.add_parser("lockout")
    one.add_argument("--guessers", type=int, default=1)
    one.add_argument("--seconds", type=float, default=20)
    one.add_argument("--warmup", type=float, default=3)
    two = sub.add_parser("twelve")
    two.add_argument("--seconds", type=float, default=20)
    three = sub.add_parser("reset")
    three.add_argument("--count", type=int, default=3000)
    three.add_argument("--log", default="")
    three.add_argument("--settle", type=float, default=12)
    sub.add_parser("password")
    args = parser.parse_args()
    {"lockout": lockout, "twelve": twelve, "reset": reset, "password": password_change}[args.scenario](args)


if __name__ == "__main__":
    sys.exit(main())
