#!/usr/bin/env python3
"""scripts/run and the demo's mail sink: when another program holds the sink's port,
the demo does not start (a server without the sink would hand its mail to that program
or to the recipients' mail exchangers, and one with the spooler off would write none)
and says why; the mail already spooled stays in mail.out, and the next run whose sink
has its port delivers it there.

Usage: test_demo_mail_sink.py BUILD_DIR"""
import glob
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Takes BUILD_DIR from the command line.
from test_demo_server import read, wait_for  # noqa: E402
import demo_run  # noqa: E402
from demo_run import Run, folder_pids, wait_started  # noqa: E402

SUBJECT = "Neue Nachricht von 05550100 (gespoolt ohne Sink)"


class DemoMailSink(demo_run.DemoCase):
    PREFIX = "tsink"

    def test_without_its_sink_the_demo_does_not_start_and_the_mail_waits(self):
        d = self.demo
        # A mail spooled as the server writes one, ready for delivery.
        spool = os.path.join(d.dir, "mail.out", "%08x%08x%08x.out" % (0x5EED, 1, 1))
        with open(spool, "w", newline="") as f:
            f.write("From: ORVABOX <orva@example.org>\r\nTo: <erika.muster@example.org>\r\n"
                    "Subject: %s\r\nMime-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nEine Nachricht.\r\n"
                    % SUBJECT)
        sink_new = os.path.join(d.dir, "mail.sink", "new")
        port = d.ports["SINK"]
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
        start = d.log_from()
        run = Run(d)
        try:
            wait_started(run, start, 300)
            self.assertTrue(run.ended(), "the server started without its mail sink:\n" + run.text())
            out = run.text()
            self.assertNotEqual(run.proc.returncode, 0, out)
            self.assertIn("error: the demo's mail sink does not listen on 127.0.0.1:%d" % port, out)
            self.assertIn("so the server does not start", out)
            self.assertNotIn("stays spooled", out)
            self.assertNotIn("-- ORVA server started", d.log_since(start))
            self.assertEqual(folder_pids(d.dir), [])
        finally:
            run.close()
            holder.close()
        self.assertTrue(os.path.exists(spool))
        self.assertEqual(glob.glob(os.path.join(sink_new, "*")), [])

        # With its port free the sink runs, and the spooler delivers what waited.
        start = d.log_from()
        run = Run(d)
        try:
            wait_started(run, start, 300)
            self.assertFalse(run.ended(), run.text())
            self.assertIn("mail sink:      127.0.0.1:%d" % port, run.text())
            wait_for(lambda: glob.glob(os.path.join(sink_new, "*")) and not os.path.exists(spool), 120,
                     "the spooled mail in the sink")
            mails = glob.glob(os.path.join(sink_new, "*"))
            self.assertEqual(len(mails), 1)
            self.assertIn("Subject: " + SUBJECT, read(mails[0]))
            run.interrupt()
            wait_for(run.ended, 60, "the end of scripts/run")
        finally:
            run.close()
        self.assertEqual(glob.glob(os.path.join(d.dir, "mail.out", "*.out")), [])


if __name__ == "__main__":
    unittest.main()
