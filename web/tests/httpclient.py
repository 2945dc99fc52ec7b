#!/usr/bin/python3
# Test client. "raw PORT REQUESTFILE": sends the file's bytes as the request and writes
# everything the server sends until it closes. "strict PORT METHOD PATH [BODYFILE]":
# one request through http.client, which checks the framing; prints the status line,
# the header lines, "length: N", "md5: X", an empty line and the body (only its last
# 256 bytes when it is longer than 64 KiB).
import hashlib
import http.client
import socket
import sys

mode, port = sys.argv[1], int(sys.argv[2])
if mode == "raw":
    with open(sys.argv[3], "rb") as f:
        request = f.read()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(request)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    sys.stdout.buffer.write(data)
else:
    method, path = sys.argv[3], sys.argv[4]
    body = None
    headers = {}
    if len(sys.argv) > 5:
        with open(sys.argv[5], "rb") as f:
            body = f.read()
        headers["Content-Type"] = "application/octet-stream"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    lines = ["HTTP/%d.%d %d %s" % (resp.version // 10, resp.version % 10, resp.status, resp.reason)]
    lines += ["%s: %s" % h for h in resp.getheaders()]
    lines += ["length: %d" % len(data), "md5: %s" % hashlib.md5(data).hexdigest(), ""]
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.buffer.write(data if len(data) <= 65536 else data[-256:])
