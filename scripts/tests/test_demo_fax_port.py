#!/usr/bin/env python3
"""demo-fax.py send finds the demo's MWTP server where the demo's profile puts it: [mwtp]
port of ORVA_DEMO_DIR/orva.obp, read as the server reads its profile (section and key
without regard to case, the first section of a name, blanks trimmed, one pair of quotes
removed), with the password of that same demo's data source; a port on the command
line still wins.

Usage: test_demo_fax_port.py BUILD_DIR"""
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Takes BUILD_DIR from the command line.
from test_demo_fax import read_head  # noqa: E402
from test_demo_server import BUILD, free_port  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo-fax.py")


class Peer:
    """An MWTP peer on a port of its own: keeps each request head and answers 200."""

    def __init__(self):
        self.port = free_port()
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", self.port))
        self.srv.listen(4)
        self.srv.settimeout(0.2)
        self.heads = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(30)
                data = read_head(conn)
                self.heads.append(data.split(b"\r\n\r\n", 1)[0].decode(errors="replace"))
                conn.sendall(b"MWTP/2.0 200 OK\r\n\r\n")

    def close(self):
        self.stop = True
        self.thread.join(10)
        self.srv.close()


class DemoFaxPort(unittest.TestCase):
    def setUp(self):
        base = os.path.join(BUILD, "testtmp")
        os.makedirs(base, exist_ok=True)
        self.tmp = tempfile.TemporaryDirectory(prefix="faxport-", dir=base)
        self.demo = os.path.join(self.tmp.name, "demo")
        os.makedirs(os.path.join(self.demo, "data"))
        db = sqlite3.connect(os.path.join(self.demo, "data", "orva.db"))
        db.execute("CREATE TABLE account (dbusername TEXT, dbpassword TEXT)")
        db.execute("INSERT INTO account VALUES ('demo', 'geheim-der-demo')")
        db.commit()
        db.close()
        self.page = os.path.join(self.tmp.name, "page.tif")
        with open(self.page, "wb") as f:
            f.write(b"II*\0" + bytes(64))
        self.peer = Peer()
        self.other = Peer()
        self.env = dict(os.environ, ORVA_DEMO_DIR=self.demo)
        for k in ("DEMO_PASS", "ORVA_APPDATA", "ORVA_BUILD_DIR"):
            self.env.pop(k, None)

    def tearDown(self):
        self.peer.close()
        self.other.close()
        self.tmp.cleanup()

    def profile(self, text):
        with open(os.path.join(self.demo, "orva.obp"), "w") as f:
            f.write(text)

    def send(self, *port):
        return subprocess.run([sys.executable, SCRIPT, "send", self.page, "5550123"] + list(port),
                              env=self.env, capture_output=True, text=True, timeout=60)

    def test_the_port_of_the_demos_profile(self):
        p, o = self.peer.port, self.other.port
        cases = [
            "[mwtp]\nport=%d\n" % p,
            # Other sections' ports, names in other case, blanks and quotes, CR LF.
            "[mwtp2]\nport=%d\n\n [MWTP] \r\n; port=%d\r\n  Port = \"%d\" \r\n[smtpd]\nport=%d\n" % (o, o, p, o),
            # The first section of the name counts, and its first key.
            "[Mwtp]\nPORT='%d'\nport=%d\n\n[mwtp]\nport=%d\n" % (p, o, o),
        ]
        for text in cases:
            with self.subTest(profile=text):
                self.profile(text)
                before = len(self.peer.heads)
                r = self.send()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(len(self.peer.heads), before + 1, r.stdout + r.stderr)
                head = self.peer.heads[-1]
                self.assertIn("\r\npass: geheim-der-demo\r\n", head)
                self.assertIn("\r\nto: 5550123\r\n", head)
        self.assertEqual(self.other.heads, [])

    def test_a_port_given_wins(self):
        self.profile("[mwtp]\nport=%d\n" % self.other.port)
        r = self.send(str(self.peer.port))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(self.peer.heads), 1)
        self.assertEqual(self.other.heads, [])


if __name__ == "__main__":
    unittest.main()
