"""scripts/run on a demo of the tests (test_demo_server.Demo): its environment, and a run
in a process group of its own, as the terminal's foreground job, that is always ended
(the script, its server and its watchdog) whatever the test found."""
import glob
import os
import signal
import subprocess
import time
import unittest

from test_demo_server import BUILD, ROOT, Demo, read, wait_for


class DemoCase(unittest.TestCase):
    """A test class with a demo of its own in the build tree, under the shared-object
    prefix PREFIX and the test's pid, removed when the class ends."""
    PREFIX = "tdemo"

    @classmethod
    def setUpClass(cls):
        cls.base = os.path.join(BUILD, "testtmp")
        os.makedirs(cls.base, exist_ok=True)
        cls.prefix = "%s%d_" % (cls.PREFIX, os.getpid())
        cls.demo = Demo(cls.base, cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.demo.remove()


def run_env(demo):
    """scripts/run's environment for the demo: its folder, ports and shared objects."""
    env = dict(os.environ, ORVA_DEMO_DIR=demo.dir, ORVA_BUILD_DIR=BUILD, ORVA_RUN_NOBUILD="1",
               ORVA_SHM_PREFIX=demo.prefix, **{"ORVA_PORT_" + k: str(v) for k, v in demo.ports.items()})
    for k in ("ORVA_APPDATA", "ODBCSYSINI", "ODBCINI", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    env["HOME"] = demo.env["HOME"]
    return env


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def folder_pids(folder):
    """The processes that run a program of the folder."""
    real = os.path.realpath(folder) + "/"
    pids = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            if os.readlink(exe).startswith(real):
                pids.append(int(exe.split("/")[2]))
        except OSError:
            pass
    return pids


def server_pid(folder):
    prog = os.path.join(folder, "orva")
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            if os.path.samefile(exe, prog):
                return int(exe.split("/")[2])
        except OSError:
            pass
    return None


class Run:
    """One scripts/run; its output goes to run.txt in the demo folder."""

    def __init__(self, demo, *args, **env):
        self.demo = demo
        self.out = open(os.path.join(demo.dir, "run.txt"), "w")
        self.proc = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run")] + list(args),
                                     env=dict(run_env(demo), **env), stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def text(self):
        return read(self.out.name)

    def ended(self):
        return self.proc.poll() is not None

    def interrupt(self):
        """Ctrl-C in the terminal: SIGINT to the foreground process group."""
        os.killpg(self.proc.pid, signal.SIGINT)

    def close(self):
        """Ends whatever is left of the run: the script's group, then every program of
        the demo folder (a server in a session of its own, the watchdog)."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGINT)
                self.proc.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                pass
        end = time.monotonic() + 30
        while folder_pids(self.demo.dir) and time.monotonic() < end:
            for pid in folder_pids(self.demo.dir):
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            time.sleep(0.2)
        for pid in folder_pids(self.demo.dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()
        self.out.close()


def wait_started(run, start, seconds=120):
    """Until the server of the run has started its dialogs, or the run ended."""
    wait_for(lambda: "dialog module started" in run.demo.log_since(start) or run.ended(), seconds,
             "the server's start")
