#!/usr/bin/env python3
"""Sends one MWTP fax job, as a client program would, and prints what comes back.

faxjob.py PORT BODYFILE HEADER=VALUE...
The body file ("-" for none) goes out as the job's content. Every status line is
printed; after the final one (200 and above) its header lines, an empty line and the
response body.
"""
import socket
import sys


def main():
    port = int(sys.argv[1])
    body = b"" if sys.argv[2] == "-" else open(sys.argv[2], "rb").read()
    head = "SEND copyout.obd MWTP/2.0\r\n"
    for arg in sys.argv[3:]:
        name, _, value = arg.partition("=")
        head += "%s: %s\r\n" % (name, value)
    head += "content-length: %d\r\n\r\n" % len(body)
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(head.encode() + body)
    f = s.makefile("rb")
    while True:
        line = f.readline()
        if not line:
            print("CLOSED")
            return
        line = line.decode().rstrip("\r\n")
        print(line)
        parts = line.split(" ")
        if len(parts) > 1 and parts[1].isdigit() and int(parts[1]) >= 200:
            break
    length = 0
    while True:
        h = f.readline().decode().rstrip("\r\n")
        if not h:
            break
        print(h)
        if h.lower().startswith("content-length:"):
            length = int(h.split(":", 1)[1])
    print("")
    if length:
        sys.stdout.write(f.read(length).decode(errors="replace"))
        print("")


if __name__ == "__main__":
    main()
