#!/usr/bin/env python3
"""The demo as scripts/run makes it (lib.sh: install, profile, data source), on ports and
shared objects of its own under the build tree, with the real server, console, CAPI
simulator, SQLite driver and tools:

- the console started on the demo keeps the demo's rules, and a voice call to the fax
  number 2299 still reaches mailbox 2201;
- the server's standard output carries none of the CAPI trace lines;
- a port another program holds is one failure line naming port and holder, and no
  later line says the server listens there;
- the sql tool started from the demo folder finds the demo's data source; orva --help
  prints its usage and creates nothing;
- scripts/run whose server cannot run (another demo's server on the same shared
  objects) ends non-zero with a line saying so.

Usage: test_demo_server.py BUILD_DIR"""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
STAGE = os.path.join(BUILD, "stage")
sys.path.insert(0, os.path.join(ROOT, "testsupport"))
import testports  # noqa: E402


def free_port():
    """A port below 32768 (the web server leaves higher ones unused), claimed as the C++
    tests claim theirs."""
    return testports.free_port(BUILD)


def wait_for(pred, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def rules(profile):
    """(name, source, target, flags) of every script section, in order."""
    out, cur = [], None
    for line in read(profile).splitlines():
        line = line.strip()
        m = re.match(r"^\[script(\d\d)\]$", line, re.I)
        if m:
            cur = {}
            out.append(cur)
            continue
        if line.startswith("["):
            cur = None
            continue
        if cur is not None and "=" in line:
            k, _, v = line.partition("=")
            cur[k.strip().lower()] = v.strip()
    return [(r.get("name"), r.get("source", ""), r.get("target", ""), int(r.get("flags", "0")) & 0x0FFFFFFF)
            for r in out]


class Demo:
    """A demo folder made by lib.sh from the staged programs."""

    def __init__(self, base, prefix):
        self.dir = tempfile.mkdtemp(prefix="demo-", dir=base)
        self.ports = {k: free_port() for k in ("HTTP", "HTTP2", "MWTP", "MWTP2", "MWTP2S", "WEBRTC", "SMTPD", "SINK")}
        self.prefix = prefix
        env = dict(os.environ, **{"ORVA_PORT_" + k: str(v) for k, v in self.ports.items()})
        for k in ("ORVA_APPDATA", "ODBCSYSINI", "ODBCINI", "TMPDIR"):
            env.pop(k, None)
        r = subprocess.run(["bash", "-c", 'source "$0/scripts/lib.sh"; orva_demo_install "$1" "$2" && '
                            'orva_demo_prepare "$1" >/dev/null', ROOT, self.dir, STAGE],
                           env=env, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("the demo was not made: " + r.stdout + r.stderr)
        # No multicast, no mail from the tests; traces on, so that there are some.
        self.edit("ssdp", "disable", "yes")
        self.edit("smtp", "online", "no")
        self.edit("isdnvoice.oba", "debug", "1")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.data, "log", "orva.log")
        self.env = dict(os.environ, ORVA_SHM_PREFIX=prefix, ORVA_APPDATA=self.data,
                        ODBCSYSINI=os.path.join(self.data, "odbc"),
                        ODBCINI=os.path.join(self.data, "odbc", "odbc.ini"),
                        TMPDIR=os.path.join(self.dir, "tmp"), CAPISIM_SOCKET=os.path.join(self.dir, "capisim.sock"),
                        ORVA_SSDP_LOOPBACK="1")
        # Whatever a program keeps for its user (the console's toolkit above all) stays here.
        home = os.path.join(self.dir, "home")
        os.makedirs(home, exist_ok=True)
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local"))
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.server = None

    def edit(self, section, key, value):
        profile = os.path.join(self.dir, "orva.obp")
        lines, out, ins, done = read(profile).splitlines(), [], False, False
        for line in lines:
            if line.strip().startswith("["):
                if ins and not done:
                    out.append("%s=%s" % (key, value))
                    done = True
                ins = line.strip().lower() == "[%s]" % section.lower()
            elif ins and line.split("=", 1)[0].strip().lower() == key.lower():
                line, done = "%s=%s" % (key, value), True
            out.append(line)
        if not done:
            out += ([] if ins else ["", "[%s]" % section]) + ["%s=%s" % (key, value)]
        with open(profile, "w") as f:
            f.write("\n".join(out) + "\n")

    def log_from(self):
        return len(read(self.log).encode())

    def log_since(self, start):
        try:
            with open(self.log, "rb") as f:
                f.seek(start)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def start(self, switch="+r", wait="dialog module started"):
        start = self.log_from()
        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "w")
        self.server = subprocess.Popen([os.path.join(self.dir, "orva"), switch], cwd=self.dir, env=self.env,
                                       stdout=self.stdout, stderr=subprocess.DEVNULL)
        wait_for(lambda: wait in self.log_since(start) or self.server.poll() is not None, 60, wait)
        if self.server.poll() is not None:
            raise AssertionError("the server ended: " + self.log_since(start))
        return start

    def stop(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.server = None
        if getattr(self, "stdout", None):
            self.stdout.close()

    def ctl(self, *args):
        return subprocess.run([os.path.join(self.dir, "capisimctl"), "-s", self.env["CAPISIM_SOCKET"]] + list(args),
                              env=self.env, capture_output=True, text=True, timeout=30).stdout

    def sql(self, query):
        return subprocess.run(["sqlite3", os.path.join(self.data, "orva.db"), query],
                              capture_output=True, text=True, timeout=30).stdout.strip()

    def remove(self):
        self.stop()
        for f in glob.glob("/dev/shm/" + self.prefix + "*"):
            os.unlink(f)
        shutil.rmtree(self.dir, ignore_errors=True)


class DemoServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.path.join(BUILD, "testtmp")
        os.makedirs(cls.base, exist_ok=True)
        cls.prefix = "tdemo%d_" % os.getpid()
        cls.demo = Demo(cls.base, cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.demo.remove()

    def tearDown(self):
        self.demo.stop()

    def test_console_keeps_the_rules_and_2299_reaches_the_mailbox(self):
        d = self.demo
        profile = os.path.join(d.dir, "orva.obp")
        before = rules(profile)
        start = d.start()
        # The console on a display of its own: opening the rule table takes each rule's
        # flags from its plug-in and saves the rules when that changed any.
        display = os.path.join(d.dir, "display")
        with open(display, "w") as fd:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(fd.fileno()), "-nolisten", "tcp", "-screen", "0",
                                     "1280x800x24"], pass_fds=(fd.fileno(),),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        gui = None
        try:
            wait_for(lambda: read(display).strip() or xvfb.poll() is not None, 30, "the display")
            genv = dict(d.env, DISPLAY=":" + read(display).strip(), NO_AT_BRIDGE="1", GDK_BACKEND="x11")
            guilog = os.path.join(d.data, "log", "orvagui.log")
            gui = subprocess.Popen([os.path.join(d.dir, "orvagui")], cwd=d.dir, env=genv,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: "application started" in read(guilog), 60, "the console")
        finally:
            if gui:
                gui.terminate()
                try:
                    gui.wait(30)
                except subprocess.TimeoutExpired:
                    gui.kill()
                    gui.wait()
            xvfb.terminate()
            xvfb.wait(30)
        log = d.log_since(start) + read(os.path.join(d.data, "log", "orvagui.log"))
        self.assertNotIn("changed flags", log)
        self.assertEqual(rules(profile), before)

        # A voice call to the fax number: the mailbox of its owner takes it as a voice call.
        call = d.ctl("call", "calling=5550100", "called=2299")
        self.assertTrue(call.startswith("OK call "), call)
        cid = call.split()[2]
        try:
            wait_for(lambda: re.search(r"speech connect from \S+ to 2299 \(=> 2201\): accepted", d.log_since(start)),
                     60, "the mailbox taking the call")
            wait_for(lambda: "Anrufbeantworter" in d.sql("SELECT result FROM logfile WHERE phone_local = '2201'"),
                     60, "the mailbox's log row")
        finally:
            d.ctl("hangup", cid)
        self.assertNotIn("fax connect", d.log_since(start))
        self.assertEqual(d.sql("SELECT count(*) FROM logfile WHERE result = 'Faxempfang'"), "0")

        # The CAPI traces went to their file, none to the server's standard output.
        d.stop()
        traces = "".join(read(f) for f in glob.glob(os.path.join(d.dir, "capi_*.log")))
        self.assertIn("CONNECT_IND", traces)
        out = read(os.path.join(d.dir, "stdout.txt"))
        self.assertNotIn("CONNECT_IND", out)
        self.assertEqual([l for l in out.splitlines() if l in traces], [])
        self.assertEqual(glob.glob(os.path.join(d.dir, "_capitmp_*.log")), [])

    def test_a_held_port_is_one_line_and_never_listening(self):
        d = self.demo
        held = []
        for name in ("HTTP", "MWTP", "SMTPD"):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", d.ports[name]))
            s.listen(1)
            held.append(s)
        try:
            start = d.start()
            log = d.log_since(start)
        finally:
            for s in held:
                s.close()
        me = "(pid %d)" % os.getpid()
        for name in ("HTTP", "MWTP", "SMTPD"):
            port = d.ports[name]
            with self.subTest(port=name):
                fails = [l for l in log.splitlines() if "unable to bind to port %d " % port in l]
                self.assertEqual(len(fails), 1, log)
                self.assertIn("address in use by ", fails[0])
                self.assertIn(me, fails[0])
                after = log[log.index(fails[0]):]
                for line in after.splitlines():
                    if re.search(r"listening on (port|ports) [0-9, ]*\b%d\b" % port, line):
                        self.assertIn("(IPv6 only)", line, log)

    def test_profile_faults_are_said_at_start(self):
        d = self.demo
        profile = os.path.join(d.dir, "orva.obp")
        with open(profile) as f:
            kept = f.read()
        try:
            missing = os.path.join(d.dir, "nope")
            d.edit("http01", "docroot", missing + "/")
            d.edit("http01", "port", "40000")
            d.edit("http00", "docroot", missing + "/")
            d.edit("tts", "dll", missing + "/tts.oba")
            d.edit("spool", "fax.in", missing + "/fax.in")
            # The demo's start says so, and keeps the dll the profile names.
            env = dict(os.environ, **{"ORVA_PORT_" + k: str(v) for k, v in d.ports.items()})
            r = subprocess.run(["bash", "-c", 'source "$0/scripts/lib.sh"; orva_demo_prepare "$1" >/dev/null',
                                ROOT, d.dir], env=env, capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            for want in ("[http00] docroot %s/ does not exist" % missing, "[tts] dll %s/tts.oba does not exist" % missing,
                         "[spool] fax.in %s/fax.in is not a folder" % missing):
                self.assertIn(want, r.stderr)
            tts = read(profile).split("[tts]", 1)[1].split("[", 1)[0]
            self.assertEqual(re.findall(r"(?m)^dll=.*$", tts), ["dll=%s/tts.oba" % missing])
            # So does the server: the missing document root and the port left unused.
            start = d.start("-r", "-- ORVA server started")
            log = d.log_since(start)
            self.assertIn("host entry #1: document root %s/: No such file or directory" % missing, log)
            self.assertIn("host entry #2: port 40000 is above 32767", log)
        finally:
            d.stop()
            with open(profile, "w") as f:
                f.write(kept)

    def test_tools_from_the_demo_folder(self):
        d = self.demo
        home = tempfile.mkdtemp(prefix="home-", dir=self.base)
        try:
            env = dict(os.environ, HOME=home)
            for k in ("ORVA_APPDATA", "ODBCSYSINI", "ODBCINI"):
                env.pop(k, None)
            # Started as the README shows, from the demo folder: the demo's data source.
            r = subprocess.run(["tools/sql", "orva", "SELECT phone_int FROM answer WHERE phone_int = '2201'"],
                               cwd=d.dir, env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn('STRING:phone_int:"2201"', r.stdout + r.stderr)
            self.assertEqual(os.listdir(home), [])
            # Help creates nothing: not the data folder it names, nothing in HOME.
            appdata = os.path.join(home, "appdata")
            env["ORVA_APPDATA"] = appdata
            r = subprocess.run([os.path.join(d.dir, "orva"), "--help"], cwd=home, env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("usage: orva", r.stdout)
            self.assertEqual(os.listdir(home), [])
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_run_ends_non_zero_when_its_server_cannot_run(self):
        d = self.demo
        d.start("-r", "-- ORVA server started")
        other = tempfile.mkdtemp(prefix="demo2-", dir=self.base)
        try:
            env = dict(os.environ, ORVA_DEMO_DIR=other, ORVA_BUILD_DIR=BUILD, ORVA_RUN_NOBUILD="1",
                       ORVA_SHM_PREFIX=self.prefix,
                       **{"ORVA_PORT_" + k: str(free_port()) for k in d.ports})
            for k in ("ORVA_APPDATA", "ODBCSYSINI", "ODBCINI", "TMPDIR", "DISPLAY"):
                env.pop(k, None)
            r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run")], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=300)
            self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("error: the server did not run", r.stderr)
            self.assertIn("runs with the same shared objects", r.stderr)
            self.assertIsNone(d.server.poll())
        finally:
            shutil.rmtree(other, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
