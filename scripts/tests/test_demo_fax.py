#!/usr/bin/env python3
"""demo-fax.py send: its exit status follows the job's final status, and a port that does
not answer as an MWTP server is named instead of passing in silence."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo-fax.py")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testsupport"))
import testports  # noqa: E402


def read_head(conn):
    """What a peer sent up to the empty line that ends a request head, with that line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def serve(answer):
    """A one-shot peer on a loopback port: reads the request head, sends answer, closes."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def run():
        conn, _ = srv.accept()
        with conn:
            read_head(conn)
            conn.sendall(answer)
        srv.close()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return srv.getsockname()[1], t


class DemoFaxSend(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.page = os.path.join(self.tmp.name, "page.tif")
        with open(self.page, "wb") as f:  # the client sends the file as it is
            f.write(b"II*\0" + bytes(64))

    def tearDown(self):
        self.tmp.cleanup()

    def send(self, answer):
        port, t = serve(answer)
        env = dict(os.environ, DEMO_PASS="x")
        r = subprocess.run([sys.executable, SCRIPT, "send", self.page, "5550123", str(port)],
                           env=env, capture_output=True, text=True, timeout=60)
        t.join(10)
        return r

    def test_exit_status_follows_the_final_status(self):
        cases = [
            (b"MWTP/2.0 101 Dialing\r\nMWTP/2.0 200 OK\r\n\r\n", 0),
            (b"MWTP/2.0 101 Dialing\r\nMWTP/2.0 603 No answer\r\n\r\n", 1),
            (b"MWTP/2.0 401 Unauthorized\r\n\r\n", 1),
        ]
        for answer, want in cases:
            with self.subTest(answer=answer):
                r = self.send(answer)
                self.assertEqual(r.returncode, want, r.stdout + r.stderr)
                self.assertIn(answer.split(b"\r\n")[-3].decode(), r.stdout)

    def test_a_peer_that_is_no_mwtp_server_is_named(self):
        r = self.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("does not answer as an MWTP server", r.stderr)
        r = self.send(b"")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("ended without a final status", r.stderr)

    def test_a_missing_server_or_page_is_one_line(self):
        # A port where nothing listens: one claimed among the tests, where no program
        # that lets the system pick a port starts listening meanwhile.
        free = testports.free_port()
        missing = os.path.join(self.tmp.name, "none.tif")
        cases = [
            (self.page, str(free), "no MWTP server on 127.0.0.1:%d" % free),
            (missing, str(free), "can't read the TIFF %s" % missing),
        ]
        env = dict(os.environ, DEMO_PASS="x")
        for page, port, want in cases:
            with self.subTest(want=want):
                r = subprocess.run([sys.executable, SCRIPT, "send", page, "5550123", port],
                                   env=env, capture_output=True, text=True, timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(want, r.stderr)


if __name__ == "__main__":
    unittest.main()
