#!/usr/bin/python3
"""SMTP sink for the e-mail tests: a real SMTP server on 127.0.0.1 at a free
port that records every conversation as JSON lines for the test to read.

Prints "PORT <n>" once it listens, then serves until it is terminated.
Records (one JSON object per line, flushed at once, in the --record file):
  {"conn": n, "event": "EHLO", "arg": name}, also "STARTTLS", "MAIL", "RCPT",
  "DATA", "QUIT"; {"conn": n, "event": "AUTH", "mechanism": m, "login": l,
  "password": p}; {"conn": n, "event": "message", "mail_from": a,
  "rcpt_tos": [...], "data": base64 of the received text}.
"""
import argparse
import asyncio
import base64
import itertools
import logging
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

ACCOUNT = (b"mailer", b"s3cret pass")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", action="store_true", help="offer AUTH PLAIN and LOGIN for the fixed account")
    parser.add_argument("--refuse-rcpt", action="append", default=[], help="answer 550 to this recipient")
    parser.add_argument("--mail-4xx", action="store_true", help="answer 451 to MAIL FROM")
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)

    record_file = open(args.record, "a", encoding="utf-8")
    counter = itertools.count(1)
    ids = {}

    def record(server, event, **fields):
        # Keyed by the protocol object: one per connection, also across
        # STARTTLS (which starts a new session).
        key = id(server)
        if key not in ids:
            ids[key] = next(counter)
        fields.update({"conn": ids[key], "event": event})
        record_file.write(json.dumps(fields) + "\n")
        record_file.flush()

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            record(server, "EHLO", arg=hostname)
            return responses

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            record(server, "MAIL", arg=address)
            if args.mail_4xx:
                return "451 4.3.0 Try again later"
            envelope.mail_from = address
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            record(server, "RCPT", arg=address)
            if address in args.refuse_rcpt:
                return "550 5.1.1 Recipient refused"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            content = envelope.original_content or b""
            record(server, "message", mail_from=envelope.mail_from, rcpt_tos=list(envelope.rcpt_tos),
                   data=base64.b64encode(content).decode("ascii"))
            return "250 Message accepted"

        async def handle_QUIT(self, server, session, envelope):
            record(server, "QUIT")
            return "221 Bye"

    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            login, password = auth_data.login, auth_data.password
        else:
            login, password = b"", b""
        record(server, "AUTH", mechanism=mechanism, login=login.decode("utf-8", "replace"),
               password=password.decode("utf-8", "replace"))
        if (login, password) == ACCOUNT:
            return AuthResult(success=True)
        # Not handled here: the server answers the failure with its 535.
        return AuthResult(success=False, handled=False)

    class RecordingSMTP(SMTP):
        async def smtp_STARTTLS(self, arg):
            record(self, "STARTTLS")
            return await super().smtp_STARTTLS(arg)

    context = None
    if args.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    def factory():
        kwargs = {"hostname": "sink.test", "ident": "test sink"}
        if args.auth:
            kwargs.update(authenticator=authenticator, auth_require_tls=(args.tls == "starttls"))
        else:
            kwargs.update(auth_require_tls=False)
        if args.tls == "starttls":
            kwargs.update(tls_context=context, require_starttls=True)
        try:
            return RecordingSMTP(Handler(), **kwargs)
        except Exception:
            logging.exception("sink: cannot make the SMTP protocol")
            raise

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=context if args.tls == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
