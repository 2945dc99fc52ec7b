#!/usr/bin/env python3
"""Senders of bench_smtpd --real: like smtpclient.py's bench, but each mail carries a
Message-ID of its own, as a mail client gives it, so the server takes each mail for a
new fax job rather than a repeat of the first one.

  senders.py PORT N THREADS TIFF     sends N mails from THREADS senders; prints
                                     "<mails> <seconds>" (mails the server accepted)
"""
import itertools
import os
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../mail/tests"))
import smtpclient  # noqa: E402


def main(port, count, threads, tiff):
    spec = {"port": port, "to": "0301234@fax.local", "messageid": "<@@ID@@@client.test>",
            "attach": [["image/tiff", tiff]]}
    body = smtpclient.build(spec)
    ids = itertools.count()
    stem = "%d.%d" % (os.getpid(), int(time.time()))
    done = [0]
    lock = threading.Lock()

    def worker(n):
        for _ in range(n):
            with lock:
                mail = body.replace("@@ID@@", "%s.%d" % (stem, next(ids)), 1)
            try:
                s = smtplib.SMTP("127.0.0.1", port, timeout=60, local_hostname="client.test")
                s.login("bench", "secret")
                s.sendmail("max@example.org", ["0301234@fax.local"], mail)
                s.quit()
            except (smtplib.SMTPException, OSError):
                continue
            with lock:
                done[0] += 1

    per = max(1, count // threads)
    start = time.monotonic()
    ts = [threading.Thread(target=worker, args=(per,)) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("%d %.3f" % (done[0], time.monotonic() - start))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
