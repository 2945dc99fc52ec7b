#!/usr/bin/env python3
"""Fax helper of the demo.

demo-fax.py page PATH                 writes a one-page black-and-white TIFF to fax
demo-fax.py send TIFF TO [PORT] [HEADER=VALUE...]
                                       sends it as an MWTP fax job of the demo account
                                       to the demo server's MWTP port on 127.0.0.1 (PORT,
                                       else [mwtp] port of the demo's orva.obp, else 7667)
                                       (user demo; its password is read from the demo's
                                       data source, or from DEMO_PASS) to the number TO
                                       and prints the status lines the server streams back
The demo is the folder ORVA_DEMO_DIR, else build/demo of ORVA_BUILD_DIR or of the
source tree, as scripts/run has it.
"""
import os
import re
import socket
import sqlite3
import struct
import sys

WIDTH, HEIGHT = 1728, 2200


def page(path):
    row_bytes = WIDTH // 8
    rows = []
    for y in range(HEIGHT):
        row = bytearray(row_bytes)  # 0 = white (min-is-white)
        if 300 <= y < 420 or (600 <= y < 1800 and (y // 60) % 2 == 0):
            bar = 200 + (y // 60) % 5 * 150
            for x in range(200, bar + 600):
                row[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
    data = b"".join(rows)
    entries = [  # tag, type, count, value
        (256, 4, 1, WIDTH), (257, 4, 1, HEIGHT), (258, 3, 1, 1), (259, 3, 1, 1), (262, 3, 1, 0),
        (273, 4, 1, 0), (277, 3, 1, 1), (278, 4, 1, HEIGHT), (279, 4, 1, len(data)),
        (282, 5, 1, 0), (283, 5, 1, 0), (296, 3, 1, 2)]
    ifd_at = 8
    ifd_size = 2 + 12 * len(entries) + 4
    res_at = ifd_at + ifd_size
    data_at = res_at + 16
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_at))
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 273:
            value = data_at
        elif tag == 282:
            value = res_at
        elif tag == 283:
            value = res_at + 8
        if typ == 3:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<IIII", 204, 1, 196, 1)
    out += data
    open(path, "wb").write(out)


def demo_dir():
    """The demo folder as scripts/run chooses it."""
    if os.environ.get("ORVA_DEMO_DIR"):
        return os.environ["ORVA_DEMO_DIR"]
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.environ.get("ORVA_BUILD_DIR") or os.path.join(here, "..", "build"), "demo")


def profile_get(path, section, key):
    """A value of the profile as the server reads it: the first section of that name and
    its first key of that name (both without regard to case), blanks around the value
    trimmed and one pair of quotes around it removed; None when missing."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
    except OSError:
        return None
    seen = inside = False
    for line in lines:
        t = line.strip(" \t\r\n\v\f")
        if not t or t[0] in ";#":
            continue
        if t[0] == "[":
            name = t[1:].split("]", 1)[0].strip(" \t\r\n\v\f")
            if inside:
                return None
            inside = not seen and name.lower() == section.lower()
            seen = seen or inside
            continue
        if inside and "=" in t:
            name, _, value = t.partition("=")
            if name.strip(" \t\r\n\v\f").lower() == key.lower():
                value = value.strip(" \t\r\n\v\f")
                if len(value) >= 2 and value[0] in "\"'" and value[-1] == value[0]:
                    value = value[1:-1]
                return value
    return None


def mwtp_port():
    """The demo server's MWTP port: [mwtp] port of its profile (a number, as the server
    reads it from the digits it begins with), 7667 when that is missing or 0."""
    value = profile_get(os.path.join(demo_dir(), "orva.obp"), "mwtp", "port") or ""
    digits = re.match(r"\s*[+-]?\d+", value[:15])
    port = int(digits.group(0)) if digits else 0
    return port if 0 < port <= 65535 else 7667


def demo_password():
    if os.environ.get("DEMO_PASS"):
        return os.environ["DEMO_PASS"]
    db = os.path.join(os.environ.get("ORVA_APPDATA") or os.path.join(demo_dir(), "data"), "orva.db")
    if not os.path.isfile(db):
        sys.exit("demo-fax: no demo data source %s (run scripts/run first, or set DEMO_PASS)" % db)
    try:
        row = sqlite3.connect(db).execute("SELECT dbpassword FROM account WHERE dbusername = 'demo'").fetchone()
    except sqlite3.Error as e:
        sys.exit("demo-fax: can't read the demo account from %s: %s" % (db, e))
    return row[0] if row else ""


def send(tiff, to, port, extra):
    try:
        body = open(tiff, "rb").read()
    except OSError as e:
        sys.exit("demo-fax: can't read the TIFF %s: %s" % (tiff, e.strerror))
    head = "SEND copyout.obd MWTP/2.0\r\nuser: demo\r\npass: %s\r\nto: %s\r\nuser-agent: demo-fax\r\n" % (
        demo_password(), to)
    for arg in extra:
        name, _, value = arg.partition("=")
        head += "%s: %s\r\n" % (name, value)
    head += "content-length: %d\r\n\r\n" % len(body)
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(head.encode() + body)
    except OSError as e:
        sys.exit("demo-fax: no MWTP server on 127.0.0.1:%d (%s): is the demo server running?" % (
            port, e.strerror or e))
    f = s.makefile("rb")
    seen = False
    while True:
        try:
            line = f.readline()
        except OSError:
            line = b""
        if not line:
            sys.exit("demo-fax: the connection to port %d ended without a final status%s" % (
                port, "" if seen else " (is the demo's MWTP server listening there?)"))
        line = line.decode(errors="replace").rstrip("\r\n")
        print(line)
        parts = line.split(" ")
        if not parts[0].startswith("MWTP/"):
            sys.exit("demo-fax: port %d does not answer as an MWTP server" % port)
        seen = True
        if len(parts) > 1 and parts[1].isdigit() and int(parts[1]) >= 200:
            # A final status of 400 or more is a failed job: say so to the shell.
            return 1 if int(parts[1]) >= 400 else 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "page":
        page(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "send":
        port = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4].isdigit() else mwtp_port()
        extra = [a for a in sys.argv[4:] if "=" in a]
        sys.exit(send(sys.argv[2], sys.argv[3], port, extra))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
