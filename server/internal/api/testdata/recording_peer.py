# A peer node's recording routes as python3 http.server serves them: one
# segment of the camera given, for requests that carry the cluster secret.
# Writes its port to PORTFILE once listening.
import http.server
import json
import os
import sys

portfile, camera, secret = sys.argv[1:4]
segment = {"id": 4, "camera_id": camera, "start_time": "2026-03-01T10:00:40Z",
           "end_time": "2026-03-01T10:00:50Z", "file_size": 10}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.headers.get("X-Cluster-Secret") != secret:
            body, status = b"forbidden\n", 403
        elif self.path.startswith("/internal/segments?"):
            body, status = json.dumps([segment]).encode(), 200
        else:
            body, status = b"404 page not found\n", 404
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
