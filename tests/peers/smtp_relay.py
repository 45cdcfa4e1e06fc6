"""An SMTP relay for the mail transport tests, on 127.0.0.1 only.

Writes one JSON object per line to --record: {"command": ...} for every
command received (AUTH only as "AUTH <mechanism>"), {"auth": [authzid, user,
password]} for the decoded AUTH PLAIN identity, and {"data": <base64>} for
the message bytes after the end of data (dot-stuffing undone). --mode picks
how the relay behaves; see MODES.
"""

import argparse
import asyncio
import base64
import json
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

MODES = {
    # submission on 587: STARTTLS offered, AUTH after it, SMTPUTF8 offered
    "submission",
    # implicit TLS as on 465
    "implicit",
    # no STARTTLS offered (AUTH offered in clear, which a client must not use)
    "no-starttls",
    # STARTTLS but no AUTH
    "no-auth",
    # submission without SMTPUTF8
    "no-smtputf8",
    # RCPT refused with 550
    "refuse-rcpt",
    # the connection is dropped after the end of data, before any reply
    "drop-after-data",
    # the reply to the end of data comes after 20 s: longer than a loaded
    # daemon takes from SIGTERM to stopping its sends, shorter than a send's
    # 30 s limit
    "slow-reply",
    # 451 to the end of data
    "try-later",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=sorted(MODES), required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--user", default="relay-user")
    parser.add_argument("--password", default="relay-password")
    args = parser.parse_args()
    mode = args.mode
    lock = threading.Lock()

    def record(entry):
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if mode == "no-auth":
                responses = [r for r in responses if not r.startswith("250-AUTH")]
            return responses

        async def handle_RCPT(self, server, session, envelope, address, options):
            if mode == "refuse-rcpt":
                return "550 5.1.1 no such recipient"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record({"data": base64.b64encode(envelope.original_content).decode()})
            if mode == "drop-after-data":
                server.transport.abort()
                return "250 never seen"
            if mode == "slow-reply":
                await asyncio.sleep(20)
            if mode == "try-later":
                return "451 4.3.0 try again later"
            return "250 OK queued"

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == args.user.encode() and auth_data.password == args.password.encode()
        return AuthResult(success=ok, handled=False)

    class RecordingSMTP(SMTP):
        async def smtp_EHLO(self, arg):
            record({"command": f"EHLO {arg}"})
            await super().smtp_EHLO(arg)

        async def smtp_HELO(self, arg):
            record({"command": f"HELO {arg}"})
            await super().smtp_HELO(arg)

        async def smtp_STARTTLS(self, arg):
            record({"command": "STARTTLS"})
            await super().smtp_STARTTLS(arg)

        async def smtp_AUTH(self, arg):
            mechanism, _, initial = (arg or "").partition(" ")
            record({"command": f"AUTH {mechanism}"})
            if mechanism.upper() == "PLAIN" and initial:
                parts = base64.b64decode(initial).decode("utf-8", "replace").split("\0")
                record({"auth": parts})
            await super().smtp_AUTH(arg)

        async def smtp_MAIL(self, arg):
            record({"command": f"MAIL {arg}"})
            await super().smtp_MAIL(arg)

        async def smtp_RCPT(self, arg):
            record({"command": f"RCPT {arg}"})
            await super().smtp_RCPT(arg)

        async def smtp_DATA(self, arg):
            record({"command": "DATA"})
            await super().smtp_DATA(arg)

        async def smtp_QUIT(self, arg):
            record({"command": "QUIT"})
            await super().smtp_QUIT(arg)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

    class RelayController(Controller):
        def factory(self):
            return RecordingSMTP(
                self.handler,
                hostname="relay.test",
                enable_SMTPUTF8=mode not in ("no-smtputf8",),
                tls_context=None if mode in ("implicit", "no-starttls") else tls,
                require_starttls=mode not in ("implicit", "no-starttls"),
                # Implicit TLS is TLS too, which aiosmtpd only knows of STARTTLS.
                auth_require_tls=mode not in ("implicit", "no-starttls"),
                authenticator=None if mode == "no-auth" else authenticate,
            )

    controller = RelayController(
        Handler(),
        hostname="127.0.0.1",
        port=args.port,
        ssl_context=tls if mode == "implicit" else None,
    )
    controller.start()
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
