#!/usr/bin/python3
"""A stand-in error-reporting service for tests: records every POST body as a
file in the given directory, or (with --hang) accepts and never answers.
Prints its port when ready."""
import http.server
import os
import sys
import threading
import time

out_dir = sys.argv[1]
hang = "--hang" in sys.argv
count = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global count
        if hang:
            time.sleep(60)
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            count += 1
            name = os.path.join(out_dir, "%04d" % count)
        with open(name + ".tmp", "wb") as f:
            f.write(self.path.encode() + b"\n" + self.headers.get("X-Sentry-Auth", "").encode() + b"\n" + body)
        os.rename(name + ".tmp", name)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
