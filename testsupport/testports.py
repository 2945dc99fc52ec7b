"""Ports for the servers and peers the Python tests start, taken as testenv's FreePort
takes them: outside the system's range for outgoing connections (where no program that
lets the system pick a port ever takes one), none of the demo's, free now in both
families, and claimed among all tests of the build by a file naming the program that
holds it, under the claims' lock (testsupport/testenv.cpp keeps the same files)."""
import fcntl
import os
import random
import socket
import time

DEMO_PORTS = {8080, 8090, 7667, 7668, 8668, 8669, 8888, 2525, 2587}
CLAIM_AFTER_LIFE = 120  # seconds a claim outlives its program (TIME_WAIT)


def claims_folder(build=None):
    """$ORVA_TEST_PORTS (set by the test program that started this one), else the build's."""
    env = os.environ.get("ORVA_TEST_PORTS")
    if env:
        return env
    if build is None:
        raise RuntimeError("no build folder for the port claims")
    return os.path.join(build, "testtmp", "ports")


def local_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def spans(ceiling=32767):
    low, high = local_port_range()
    out = []
    for floor in (20000, 1024):
        out = [(a, b) for a, b in ((floor, min(low - 1, ceiling)), (max(high + 1, floor), ceiling)) if a <= b]
        if sum(b - a + 1 for a, b in out) >= 1000:
            break
    return out


def bindable(family, port):
    try:
        with socket.socket(family) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        return True
    except OSError:
        return family == socket.AF_INET6 and not socket.has_ipv6


def alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
        return True
    except PermissionError:
        return True
    except OSError:
        return False


def owner():
    """The test program the claim belongs to: the one that started this peer, else this."""
    return int(os.environ.get("ORVA_TEST_OWNER") or os.getpid())


def claim(folder, port):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(folder, str(port))
        try:
            with open(path) as f:
                holder = int(f.read().strip() or 0)
            if alive(holder) or time.time() - os.stat(path).st_mtime < CLAIM_AFTER_LIFE:
                return False
        except (OSError, ValueError):
            pass
        with open(path, "w") as f:
            f.write("%d\n" % owner())
        return True


def free_port(build=None, ceiling=32767):
    """A claimed port below ceiling (the web server's host profiles take none above 32767)."""
    folder = claims_folder(build)
    candidates = spans(ceiling)
    total = sum(b - a + 1 for a, b in candidates)
    for _ in range(1000 if total else 0):
        pick = random.randrange(total)
        for a, b in candidates:
            if pick <= b - a:
                port = a + pick
                break
            pick -= b - a + 1
        if port in DEMO_PORTS:
            continue
        if bindable(socket.AF_INET, port) and bindable(socket.AF_INET6, port) and claim(folder, port):
            return port
    raise AssertionError("no free test port")
