#!/usr/bin/env python3
"""Browser-like peers of the signalling server, written from the protocol alone with
Python's own HTTP client: sign in, long-poll /wait, exchange an offer and an answer,
sign out. Usage: webrtc_peers.py PORT MODE (exchange, guards, timeout, limit).
Exits 0 when every check held; prints what failed otherwise."""
import http.client
import json
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
MODE = sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what, flush=True)


def req(method, path, body=None, ctype=None, source=None, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout,
                                   source_address=(source, 0) if source else None)
    headers = {}
    if body is not None:
        headers["Content-Type"] = ctype or "text/plain"
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read().decode()
    hdrs = {k.lower(): v for k, v in r.getheaders()}
    c.close()
    return r.status, r.reason, hdrs, data


class Wait:
    """One long poll on its own thread."""

    def __init__(self, peer_id, timeout=15):
        self.result = None
        self.thread = threading.Thread(target=self.run, args=(peer_id, timeout))
        self.thread.start()

    def run(self, peer_id, timeout):
        try:
            self.result = req("GET", "/wait?peer_id=%d" % peer_id, timeout=timeout)
        except Exception as e:  # a time-out is a result the checks look at
            self.result = ("error", str(e), {}, "")

    def get(self):
        self.thread.join()
        return self.result


def sign_in(name):
    st, reason, h, body = req("GET", "/sign_in?" + name)
    check(st == 200 and reason == "Added", "sign-in of %r answered %s %s" % (name, st, reason))
    return int(h.get("pragma", "0")), body


def exchange():
    a, body = sign_in("alice")
    check(body.startswith("alice,%d,1\n" % a), "alice's own entry first: %r" % body)
    wa = Wait(a)
    time.sleep(0.2)  # lets the poll arrive first; a queued notice arrives the same way
    b, body = sign_in("b,ob")
    check(b == a + 1, "ids count up: %d then %d" % (a, b))
    check(body.startswith("b_ob,%d,1\n" % b) and ("alice,%d,1\n" % a) in body,
          "bob's list: %r" % body)
    st, _, h, note = wa.get()
    check(st == 200 and note == "b_ob,%d,1\n" % b and h.get("pragma") == str(a),
          "alice hears of bob: %r %r" % (note, h))

    # Offer from alice to bob, answer back: the session descriptions pass unchanged.
    offer = json.dumps({"type": "offer", "sdp": "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"})
    wb = Wait(b)
    st, _, h, body = req("POST", "/message?peer_id=%d&to=%d" % (a, b), offer, "application/json")
    check(st == 200 and body == "", "offer accepted: %s %r" % (st, body))
    st, _, h, got = wb.get()
    check(st == 200 and got == offer, "bob gets the offer: %r" % got)
    check(h.get("pragma") == str(a) and h.get("content-type") == "application/json",
          "offer headers: %r" % h)
    check(h.get("access-control-allow-origin") == "*" and h.get("connection") == "close",
          "answer headers carry CORS and close: %r" % h)

    answer = json.dumps({"type": "answer", "sdp": "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\n"})
    wa = Wait(a)
    st, _, _, _ = req("POST", "/message?peer_id=%d&to=%d" % (b, a), answer, "application/json")
    check(st == 200, "answer accepted")
    st, _, h, got = wa.get()
    check(got == answer and h.get("pragma") == str(b), "alice gets the answer: %r %r" % (got, h))

    # A message while bob holds no poll waits for his next one.
    st, _, _, _ = req("POST", "/message?peer_id=%d&to=%d" % (a, b), "candidate", "text/plain")
    check(st == 200, "queued message accepted")
    st, _, h, got = Wait(b).get()
    check(got == "candidate" and h.get("pragma") == str(a), "queued message delivered: %r" % got)

    # To oneself: echoed at once.
    st, _, h, got = req("POST", "/message?peer_id=%d&to=%d" % (a, a), "ping", "text/x-echo")
    check(st == 200 and got == "ping" and h.get("content-type") == "text/x-echo"
          and h.get("pragma") == str(a), "echo: %s %r %r" % (st, got, h))

    # Empty name.
    c, body = sign_in("")
    check(body.startswith("peer_%d,%d,1\n" % (c, c)), "empty name: %r" % body)

    # Bob was not polling when that peer came: the notice waits in his queue.
    st, _, h, got = Wait(b).get()
    check(got == "peer_%d,%d,1\n" % (c, c) and h.get("pragma") == str(b), "queued notice: %r" % got)

    # Sign-out: bob hears alice leave once her connection has closed.
    wb = Wait(b)
    time.sleep(0.2)
    st, _, _, body = req("GET", "/sign_out?peer_id=%d" % a)
    check(st == 200 and body == "", "sign-out answered %s" % st)
    st, _, h, got = wb.get()
    check(got == "alice,%d,0\n" % a, "bob hears alice leave: %r" % got)
    st, _, _, body = req("POST", "/message?peer_id=%d&to=%d" % (a, b), "late", "text/plain")
    check(st == 500 and body == "Peer most likely gone.", "gone peer: %s %r" % (st, body))

    # Requests that are not a peer's.
    st, reason, h, body = req("OPTIONS", "/message")
    check(st == 200 and body == "" and "content-type" not in h, "OPTIONS: %s %r" % (st, h))
    st, reason, h, body = req("GET", "/")
    check(st == 500 and reason == "Sorry" and h.get("content-type") == "text/html"
          and "not yet implemented" in body, "root path: %s %s" % (st, reason))
    # A long poll and a sign-in are GET requests: the POST forms are refused, the
    # server keeps serving.
    st, _, _, _ = req("POST", "/wait?peer_id=%d" % b, "x", "text/plain")
    check(st == 500, "POST /wait refused: %s" % st)
    st, _, _, _ = req("POST", "/sign_in?mallory", "x", "text/plain")
    check(st == 500, "POST /sign_in refused: %s" % st)
    st, _, _, _ = req("GET", "/sign_in?after")
    check(st == 200, "still serving")


def guards():
    a, _ = sign_in("alice")
    b, _ = sign_in("bob")
    # A header value with a control byte in it is refused, so no sender can put a line
    # of its own into the head of another peer's /wait answer.
    for header in (b"Content-Type: text/plain\nX-Injected: yes", b"Content-Type: text/plain\rX-Injected: yes",
                   b"Content-Type: text/\x01plain", b"Content-Type: text/plain\r\nX-Other: a\nX-Injected: yes"):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.settimeout(10)
        s.sendall(b"POST /message?peer_id=%d&to=%d HTTP/1.1\r\n%s\r\nContent-Length: 4\r\n\r\nevil"
                  % (a, b, header))
        head = s.recv(4096)
        check(head.startswith(b"HTTP/1.1 400 "), "control byte in %r: %r" % (header, head[:40]))
        s.close()
    st, _, _, _ = req("POST", "/message?peer_id=%d&to=%d" % (a, b), "clean", "text/plain")
    st, _, h, got = Wait(b).get()
    check(got == "clean" and "x-injected" not in h, "only the clean message arrives: %r %r" % (got, h))
    # A peer's id is good only from the address that signed it in.
    st, _, _, body = req("POST", "/message?peer_id=%d&to=%d" % (a, b), "x", "text/plain",
                         source="127.0.0.2")
    check(st == 500 and body == "Peer most likely gone.", "id from elsewhere: %s %r" % (st, body))
    st, _, _, body = req("GET", "/wait?peer_id=%d" % b, source="127.0.0.2", timeout=3)
    check(st == 500, "wait from elsewhere: %s" % st)
    # A message past the size cap.
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(b"POST /message?peer_id=%d&to=%d HTTP/1.1\r\nContent-Type: text/plain\r\n"
              b"Content-Length: 10000000\r\n\r\n" % (a, b))
    s.settimeout(10)
    head = s.recv(4096)
    check(head.startswith(b"HTTP/1.1 413"), "oversized message: %r" % head[:40])
    s.close()
    # A peer that never polls: its queue fills, then the sender hears so.
    codes = [req("POST", "/message?peer_id=%d&to=%d" % (a, b), "m%d" % i, "text/plain")[0]
             for i in range(65)]
    check(codes[:64] == [200] * 64 and codes[64] == 503, "queue cap: %r" % codes[60:])
    st, _, _, got = Wait(b).get()
    check(got == "m0", "oldest queued first: %r" % got)


def timeout():
    # The server runs with a short peer time-out: a peer holding no poll is dropped,
    # and the others hear its entry with 0.
    w, _ = sign_in("watcher")
    d, _ = sign_in("dave")
    deadline = time.time() + 20
    seen = False
    while time.time() < deadline and not seen:
        st, _, _, got = Wait(w, timeout=10).get()
        seen = got == "dave,%d,0\n" % d
    check(seen, "dave timed out and was announced")


def limit():
    socks = []
    for _ in range(62):
        socks.append(socket.create_connection(("127.0.0.1", PORT)))
    # Every one of them is served: a request on the last still gets its answer.
    socks[-1].sendall(b"OPTIONS /x HTTP/1.1\r\n\r\n")
    socks[-1].settimeout(10)
    check(socks[-1].recv(4096).startswith(b"HTTP/1.1 200"), "62nd connection served")
    extra = socket.create_connection(("127.0.0.1", PORT))
    extra.settimeout(10)
    try:
        data = extra.recv(16)
    except ConnectionResetError:
        data = b""
    check(data == b"", "63rd connection closed at once: %r" % data)
    extra.close()
    for s in socks:
        s.close()


{"exchange": exchange, "guards": guards, "timeout": timeout, "limit": limit}[MODE]()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
