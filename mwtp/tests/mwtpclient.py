#!/usr/bin/env python3
"""A plain MWTP client written from the protocol text, for tests of the real server.

mwtpclient.py PORT MODE [ARG]
  options2        two "OPTIONS" requests on one connection
  job TARGET      one job request; every line up to the final response
  jobs TARGET N   N job requests one after another on one keep-alive connection
  oversize        a request with a header line longer than 256 characters
Every line received is printed; "CLOSED" when the server ended the connection.
"""
import socket
import sys


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def send(self, text):
        self.s.sendall(text.encode())

    def line(self):
        while b"\r\n" not in self.buf:
            try:
                data = self.s.recv(4096)
            except (socket.timeout, ConnectionResetError):
                return None
            if not data:
                return None
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n")
        return head.decode()

    def head(self):
        """Lines of one response up to the empty line; None in the list when closed."""
        lines = []
        while True:
            l = self.line()
            lines.append(l)
            if not l:
                return lines

    def closed(self):
        if self.buf:
            return False
        self.s.settimeout(3)
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True  # closed with our unread request still queued there
        except socket.timeout:
            return False


def status(line):
    parts = (line or "").split(" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def job(c, target):
    c.send("SEND %s MWTP/1.0\r\nto: 0301234\r\nuser-id: pyclient\r\n\r\n" % target)
    while True:
        l = c.line()
        print(l if l is not None else "CLOSED")
        if l is None:
            return False
        if status(l) >= 200:
            for h in c.head()[:-1]:
                print(h)
            return True


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    c = Conn(port)
    if mode == "options2":
        for _ in range(2):
            c.send("OPTIONS * MWTP/1.0\r\nuser-id: pyclient\r\n\r\n")
            for l in c.head():
                print(l)
    elif mode == "job":
        if not job(c, sys.argv[3]):
            return
    elif mode == "jobs":
        for _ in range(int(sys.argv[4])):
            if not job(c, sys.argv[3]):
                return
    elif mode == "oversize":
        c.send("SEND copyout.obd MWTP/1.0\r\nfrom: " + "1" * 300 + "\r\n\r\n")
        for l in c.head():
            print(l)
    if c.closed():
        print("CLOSED")


if __name__ == "__main__":
    main()
