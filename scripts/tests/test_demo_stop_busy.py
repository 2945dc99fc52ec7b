#!/usr/bin/env python3
"""Ctrl-C to scripts/run --watch on a busy machine (four processes that keep a core
each busy, and some hundreds of processes more, as a desktop has them): the server takes the stop within a second or two of it (the TERM reaches
it within a second, and the server acts on it at its next pass, within another), and the
script has ended, with the server and the watchdog, within 10 s.

Usage: test_demo_stop_busy.py BUILD_DIR"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Takes BUILD_DIR from the command line.
from test_demo_server import wait_for  # noqa: E402
import demo_run  # noqa: E402
from demo_run import Run, alive, folder_pids, server_pid, wait_started  # noqa: E402

SIGTERM_BIT = 1 << (15 - 1)


def idle_processes(count):
    """Processes that wait until the returned descriptor is closed, then end."""
    r, w = os.pipe()
    pids = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            os.close(w)
            try:
                os.read(r, 1)
            finally:
                os._exit(0)
        pids.append(pid)
    os.close(r)
    return w, pids


def stopping(pid):
    """The server has begun its stop (it ignores the stop signals from then on) or ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) & SIGTERM_BIT)
    except OSError:
        pass
    return not alive(pid)


class DemoStopBusy(demo_run.DemoCase):
    PREFIX = "tbusy"

    def test_ctrl_c_under_the_watchdog_with_four_busy_cores(self):
        d = self.demo
        start = d.log_from()
        # The server looks at its commands every 100 ms (and acts once a second at most).
        run = Run(d, "--watch", ORVA_SERVER_LOOP_MS="100")
        busy, idle = [], None
        try:
            wait_started(run, start)
            self.assertFalse(run.ended(), run.text())
            pid = server_pid(d.dir)
            self.assertIsNotNone(pid)
            self.assertFalse(stopping(pid))
            idle = idle_processes(600)
            busy = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(4)]
            t0 = time.monotonic()
            run.interrupt()
            wait_for(lambda: stopping(pid), 30, "the server's stop")
            took = time.monotonic() - t0
            wait_for(run.ended, 60, "the end of scripts/run")
            ended = time.monotonic() - t0
            sys.stderr.write("the server's stop after %.2f s, the script's end after %.2f s\n" % (took, ended))
            self.assertLess(took, 2.5, run.text())
            self.assertLess(ended, 10, run.text())
            self.assertEqual(folder_pids(d.dir), [])
            self.assertIn("-- ORVA server stopped", d.log_since(start))
        finally:
            for p in busy:
                p.kill()
                p.wait()
            if idle:
                os.close(idle[0])
                for pid in idle[1]:
                    os.waitpid(pid, 0)
            run.close()


if __name__ == "__main__":
    unittest.main()
