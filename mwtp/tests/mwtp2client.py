#!/usr/bin/env python3
"""An MWTP/2 client written from the protocol text: MWTP jobs in HTTP requests, job
fields in "X-MW-" headers, one answer per request with the job's final status.

mwtp2client.py PORT REQUEST...
Each REQUEST is "METHOD PATH [Name=Value]... [@body]"; all go out one after another on
one keep-alive HTTP connection (a new one when the server closed it). For each answer
it prints "<status> <reason>", the headers as "Name: value" in their order, an empty
line and the body.
"""
import http.client
import sys


def request(conn, req):
    words = req.split(" ")
    method, path = words[0], words[1]
    headers = {}
    body = None
    for w in words[2:]:
        if w.startswith("@"):
            body = w[1:].encode()
        else:
            name, _, value = w.partition("=")
            headers[name] = value
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    out = ["%d %s" % (r.status, r.reason)]
    out += ["%s: %s" % (k, v) for k, v in r.getheaders()]
    out.append("")
    out.append(r.read().decode(errors="replace"))
    return r, "\n".join(out)


def main():
    port = int(sys.argv[1])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for req in sys.argv[2:]:
        r, text = request(conn, req)
        print(text)
        if r.will_close:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)


if __name__ == "__main__":
    main()
