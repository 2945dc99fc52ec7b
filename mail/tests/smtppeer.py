#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the spooler's tests and benchmark.

Listens on 127.0.0.1:PORT, optionally with STARTTLS (--cert/--key) and AUTH
(--user/--password). Each mail taken is parsed by Python's email parser and stored as
STORE/NNNN.json (envelope, whether TLS and AUTH were used, headers, every leaf part's
decoded content) next to STORE/NNNN.eml (the bytes received). Prints READY once it
listens, and ends on SIGTERM or when standard input closes.
"""
import argparse
import base64
import email
import email.policy
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--store", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--auth-without-tls", action="store_true")
    ap.add_argument("--rcpt-reply", help="reply to every RCPT instead of 250")
    ap.add_argument("--quiet", action="store_true", help="store only the count (benchmark)")
    args = ap.parse_args()

    lock = threading.Lock()
    counter = [0]

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if args.rcpt_reply:
                return args.rcpt_reply
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with lock:
                counter[0] += 1
                n = counter[0]
            base = os.path.join(args.store, "%04d" % n)
            if args.quiet:
                with open(base + ".json.tmp", "w") as f:
                    json.dump({"n": n}, f)
                os.rename(base + ".json.tmp", base + ".json")
                return "250 OK"
            data = envelope.original_content or envelope.content
            with open(base + ".eml", "wb") as f:
                f.write(data)
            msg = email.message_from_bytes(data, policy=email.policy.default)
            parts = []
            for part in msg.walk():
                if part.is_multipart():
                    parts.append({"type": part.get_content_type(), "multipart": True})
                    continue
                payload = part.get_payload(decode=True) or b""
                parts.append({
                    "type": part.get_content_type(),
                    "filename": part.get_filename(),
                    "cte": part.get("Content-Transfer-Encoding", ""),
                    "content": base64.b64encode(payload).decode(),
                })
            summary = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "tls": session.ssl is not None,
                "auth": (session.auth_data.login.decode()
                         if session.authenticated and isinstance(session.auth_data, LoginPassword)
                         else None),
                "defects": [str(d) for p in msg.walk() for d in p.defects],
                "headers": {k: str(v) for k, v in msg.items()},
                "parts": parts,
            }
            with open(base + ".json.tmp", "w") as f:
                json.dump(summary, f)
            os.rename(base + ".json.tmp", base + ".json")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and args.user is not None
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    kwargs = {}
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        kwargs["tls_context"] = ctx
    if args.user:
        kwargs["authenticator"] = authenticator
        kwargs["auth_require_tls"] = not args.auth_without_tls
    else:
        kwargs["auth_require_tls"] = False
    controller = Controller(Handler(), hostname="127.0.0.1", port=args.port,
                            ready_timeout=30, **kwargs)
    controller.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())

    def watch_stdin():
        sys.stdin.read()
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("READY", flush=True)
    done.wait()
    # A stop that hangs on a connection still open must not keep the process.
    threading.Timer(5, lambda: os._exit(0)).start()
    controller.stop()
    os._exit(0)


if __name__ == "__main__":
    main()
