#!/usr/bin/env python3
"""A stand-in update site for the updater's tests.

    update_site.py FOLDER LOG

Serves the files of FOLDER over HTTP/1.1 on 127.0.0.1 (a free port, printed
as "PORT <n>" on standard output), and appends one line per request to LOG
before it answers: "GET <path> agent=<User-Agent> cache=<Cache-Control>".
A request for /truncated/<n> announces 2*n bytes, sends n and hangs up.
"""
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(self.server.log, "a", encoding="utf-8") as log:
            log.write("GET %s agent=%s cache=%s\n" % (
                self.path, self.headers.get("User-Agent", ""),
                self.headers.get("Cache-Control", "")))
        if self.path.startswith("/truncated/"):
            n = int(self.path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(b"x" * n)
            self.wfile.flush()
            self.close_connection = True
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    folder, log = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    server.log = log
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
