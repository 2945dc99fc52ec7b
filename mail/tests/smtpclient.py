#!/usr/bin/env python3
"""Sends mails to the SMTP server under test with Python's smtplib and email
packages, as a mail client on this machine would.

  smtpclient.py tiff PATH [W H]      writes a small valid bilevel TIFF (64 x 32)
  smtpclient.py send FILE            one mail; prints "EHLO <features>" lines and
                                     "RESULT <code>" (250 when accepted)
  smtpclient.py bench PORT N THREADS TIFF  sends N mails from THREADS senders; prints
                                     "<mails> <seconds>"
  smtpclient.py sink PORT            a reference SMTP server (aiosmtpd) that takes any
                                     login and mail, until standard input closes

The file holds a JSON object: port, tls ("none", "starttls", "ssl"), cafile, user, password, auth
("plain", "login"), from, to, subject, messageid, attach ([[type, path], ...]),
pad (bytes of text part), raw (a whole message text sent as it is), kill_after (a process
id sent SIGKILL the moment the mail is accepted).
"""
import json
import os
import signal
import smtplib
import ssl
import struct
import sys
import threading
import time
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def write_tiff(path, width=64, height=32):
    # One strip, uncompressed, 1 bit per sample, white with a black diagonal.
    row = (width + 7) // 8
    pixels = bytearray(row * height)
    for y in range(height):
        x = y * width // height
        pixels[y * row + x // 8] |= 0x80 >> (x % 8)
    entries = [
        (256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 1), (259, 3, 1, 1),
        (262, 3, 1, 0), (273, 4, 1, 0), (277, 3, 1, 1), (278, 3, 1, height),
        (279, 4, 1, len(pixels)),
    ]
    ifd_offset = 8
    data_offset = ifd_offset + 2 + 12 * len(entries) + 4
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 273:
            value = data_offset
        if typ == 3:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)
    out += pixels
    with open(path, "wb") as f:
        f.write(out)


def build(spec):
    if "raw" in spec:
        return spec["raw"]
    msg = MIMEMultipart()
    msg["From"] = spec.get("header_from", "Max Muster <max@example.org>")
    msg["To"] = spec.get("header_to", spec["to"])
    msg["Subject"] = spec.get("subject", "")
    msg["Date"] = "Wed, 16 Dec 2026 10:00:00 +0000"
    if spec.get("messageid"):
        msg["Message-ID"] = spec["messageid"]
    msg.attach(MIMEText("Bitte faxen.", "plain"))
    pad = spec.get("pad", 0)
    if pad:
        # Put in after formatting: the email package takes long over megabytes.
        msg.attach(MIMEText("@@PAD@@", "plain"))
    for ctype, path in spec.get("attach", []):
        main, sub = ctype.split("/")
        with open(path, "rb") as f:
            part = MIMEApplication(f.read(), _subtype=sub)
        part.replace_header("Content-Type", ctype)
        part.add_header("Content-Disposition", "attachment", filename=path.rsplit("/", 1)[-1])
        msg.attach(part)
    text = msg.as_string()
    if pad:
        # 76 characters a line with CR LF, as mailers wrap text.
        text = text.replace("@@PAD@@", "\r\n".join(["y" * 74] * (pad // 76)))
    return text


def connect(spec):
    port = spec["port"]
    tls = spec.get("tls", "none")
    ctx = None
    if tls != "none":
        ctx = ssl.create_default_context(cafile=spec.get("cafile"))
    if tls == "ssl":
        s = smtplib.SMTP_SSL("localhost", port, context=ctx, timeout=60, local_hostname="client.test")
    else:
        s = smtplib.SMTP("localhost", port, timeout=60, local_hostname="client.test")
    code, text = s.ehlo()
    print("EHLO", " ".join(sorted(s.esmtp_features)))
    if tls == "starttls":
        if spec.get("auth_before_tls"):
            try:
                s.login(spec["user"], spec["password"])
                print("AUTHPLAIN 235")
            except smtplib.SMTPResponseException as e:
                print("AUTHPLAIN", e.smtp_code)
        s.starttls(context=ctx)
        s.ehlo()
        print("EHLO", " ".join(sorted(s.esmtp_features)))
        code, text = s.docmd("STARTTLS")
        print("STARTTLS2", code)
    return s


def send(spec):
    # Made before connecting: a big mail takes a while, and the server waits 30 s a line.
    message = smtplib._fix_eols(build(spec)).encode("ascii")
    s = connect(spec)
    try:
        if spec.get("user") is not None:
            if spec.get("auth", "plain") == "login":
                s.user, s.password = spec["user"], spec["password"]
                code, text = s.auth("LOGIN", s.auth_login, initial_response_ok=False)
            else:
                s.login(spec["user"], spec["password"])
        s.sendmail(spec.get("from", "max@example.org"), [spec["to"]], message)
        if spec.get("kill_after"):
            # The server dies the moment its 250 is in: what it acknowledged must survive.
            os.kill(spec["kill_after"], signal.SIGKILL)
        print("RESULT 250", flush=True)
    except smtplib.SMTPRecipientsRefused as e:
        print("RESULT", list(e.recipients.values())[0][0])
    except smtplib.SMTPSenderRefused as e:
        print("RESULT", e.smtp_code)
    except smtplib.SMTPResponseException as e:
        print("RESULT", e.smtp_code, e.smtp_error.decode(errors="replace"))
    except (smtplib.SMTPServerDisconnected, OSError) as e:
        print("RESULT closed", e)
    try:
        s.quit()
    except Exception:
        pass


def bench(port, count, threads, tiff):
    spec = {"port": port, "user": "bench", "password": "secret", "to": "0301234@fax.local",
            "attach": [["image/tiff", tiff]]}
    body = build(spec)
    done = [0]
    lock = threading.Lock()

    def worker(n):
        for _ in range(n):
            s = smtplib.SMTP("127.0.0.1", port, timeout=60, local_hostname="client.test")
            s.login("bench", "secret")
            s.sendmail("max@example.org", ["0301234@fax.local"], body)
            s.quit()
            with lock:
                done[0] += 1

    per = max(1, count // threads)
    start = time.monotonic()
    ts = [threading.Thread(target=worker, args=(per,)) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    elapsed = time.monotonic() - start
    print("%d %.3f" % (done[0], elapsed))


def sink(port):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            return "250 OK"

    def accept(server, session, envelope, mechanism, auth_data):
        return AuthResult(success=True)

    c = Controller(Handler(), hostname="127.0.0.1", port=port, authenticator=accept,
                   auth_require_tls=False)
    c.start()
    print("ready", flush=True)
    sys.stdin.read()
    c.stop()


if __name__ == "__main__":
    if sys.argv[1] == "tiff":
        write_tiff(sys.argv[2], *[int(a) for a in sys.argv[3:5]])
    elif sys.argv[1] == "send":
        with open(sys.argv[2]) as f:
            send(json.load(f))
    elif sys.argv[1] == "bench":
        bench(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "sink":
        sink(int(sys.argv[2]))
