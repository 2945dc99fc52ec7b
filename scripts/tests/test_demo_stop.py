#!/usr/bin/env python3
"""Stopping scripts/run the way an operator does while callers leave messages on the
demo (lib.sh's demo on ports and shared objects of its own, the real server, CAPI
simulator, SQLite driver and espeak): Ctrl-C to the script's process group, plain and
under the watchdog (--watch). Each stop ends the calls as a hang-up would: every
message is stored (.pcm, .mp3, .wav), its logfile row names it and its mail is spooled
(or already handed to the demo's mail sink) before the server has ended, within the
stop's 30 s.

Usage: test_demo_stop.py BUILD_DIR"""
import glob
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Takes BUILD_DIR from the command line.
import demo_run  # noqa: E402
from demo_run import alive  # noqa: E402
from test_demo_server import ROOT, read, wait_for  # noqa: E402


class DemoStop(demo_run.DemoCase):
    PREFIX = "tstop"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.record = os.path.join(cls.demo.dir, "pcm", "record")
        cls.env = demo_run.run_env(cls.demo)

    def server_pid(self):
        return demo_run.server_pid(self.demo.dir)

    def mails(self):
        d = self.demo.dir
        return glob.glob(os.path.join(d, "mail.out", "*.out")) + glob.glob(os.path.join(d, "mail.sink", "new", "*"))

    def stop_mid_recording(self, watch):
        d = self.demo
        d.sql("DELETE FROM logfile")
        start = d.log_from()
        out = open(os.path.join(d.dir, "run.txt"), "w")
        # A process group of its own, as the terminal's foreground job.
        run = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run")] + (["--watch"] if watch else []),
                               env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
        pid = None
        try:
            wait_for(lambda: "dialog module started" in d.log_since(start) or run.poll() is not None, 90,
                     "the server's start")
            self.assertIsNone(run.poll(), read(out.name))
            pid = self.server_pid()
            self.assertIsNotNone(pid)
            # Both B channels: two callers leave messages at once and still speak at the stop.
            calls = []
            for n in ("5550100", "5550101"):
                r = d.ctl("call", "calling=" + n, "called=2201")
                self.assertTrue(r.startswith("OK call "), r)
                calls.append(r.split()[2])

            def parts():
                return glob.glob(os.path.join(self.record, "*.part"))
            wait_for(lambda: len(parts()) == 2, 90, "both recordings")
            for c in calls:
                self.assertEqual(d.ctl("play", c, "tone:440").strip(), "OK")
            wait_for(lambda: all(os.path.getsize(p) >= 3 * 16000 for p in parts()), 30, "three seconds of each")
            os.killpg(run.pid, signal.SIGINT)
            wait_for(lambda: not alive(pid), 40, "the server's end")
            pid = None
            run.wait(60)
        finally:
            if pid and alive(pid):
                os.kill(pid, signal.SIGKILL)
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
            out.close()
        log = d.log_since(start)
        self.assertIn("-- ORVA server stopped", log)
        self.assertNotIn("kill dialog threads", log)
        rows = d.sql("SELECT phone_remote || '|' || result || '|' || rec_ext || '|' || record FROM logfile "
                     "ORDER BY phone_remote").splitlines()
        self.assertEqual([r.rsplit("|", 1)[0] for r in rows],
                         ["05550100|Anrufbeantworter|mp3", "05550101|Anrufbeantworter|mp3"], log)
        for r in rows:
            base = os.path.join(self.record, r.rsplit("|", 1)[1])
            self.assertGreaterEqual(os.path.getsize(base + ".pcm"), 2 * 16000)
            self.assertGreater(os.path.getsize(base + ".mp3"), 0)
            self.assertEqual(subprocess.run(["soxi", "-e", base + ".wav"], capture_output=True, text=True).stdout,
                             "A-law\n")
        self.assertEqual(len(self.mails()), 2)
        # Nothing half-made or left to a later start.
        self.assertEqual(sorted(f for f in os.listdir(self.record) if f.endswith((".part", ".job")) or ".tmp" in f),
                         [])

    def tearDown(self):
        for f in glob.glob(os.path.join(self.record, "*")) + self.mails():
            os.unlink(f)

    def test_ctrl_c_keeps_the_messages(self):
        self.stop_mid_recording(watch=False)

    def test_ctrl_c_under_the_watchdog_keeps_the_messages(self):
        self.stop_mid_recording(watch=True)


if __name__ == "__main__":
    unittest.main()
