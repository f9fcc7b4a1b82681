#!/usr/bin/python3
"""A hostile HLS camera for the playlist bounds: python's HTTP server on
127.0.0.1 (a free port) serving the media of DIR, with playlists made on request:
  /entries/N.m3u8   a live playlist of N entries
  /tags/N.m3u8      a live playlist of N bytes of tags, then one entry
  /reload/N.m3u8    DIR/index.m3u8 as a live playlist, then N entries at every reload
  /entries/endless.m3u8, /tags/endless.m3u8, /reload/endless.m3u8
                    the same without an end: written until the client leaves
Media files are served from DIR by their name, whatever their path. Prints
"serving on port P", and "aborted PATH after B bytes" when a client leaves
before the end of a playlist (for an endless one, as soon as a write finds
the connection closed; of a finite one, the rest may still fit the
connection's buffers, and then nothing is printed).
Usage: /usr/bin/python3 test/peers/limits_hls.py DIR
"""
import http.server
import itertools
import os
import re
import sys
import threading

CHUNK = 1 << 16


def entries(n):
    """n entries, or entries without end for n None."""
    yield "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
    for i in itertools.count(0, 1000) if n is None else range(0, n, 1000):
        last = i + 1000 if n is None else min(n, i + 1000)
        yield "".join(f"#EXTINF:2.0,\nseg{j}.ts\n" for j in range(i, last))


def tags(n):
    """n bytes of tags then one entry, or tags without end for n None."""
    yield "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
    line = "#EXT-X-PADDING:" + "x" * 200 + "\n"
    for _ in itertools.repeat(None) if n is None else range(n // len(line)):
        yield line
    yield "#EXTINF:2.0,\nseg0.ts\n"


def live(directory):
    with open(os.path.join(directory, "index.m3u8")) as f:
        kept = [l for l in f if not l.startswith(("#EXT-X-ENDLIST", "#EXT-X-PLAYLIST-TYPE"))]
    yield "".join(kept)


class Handler(http.server.BaseHTTPRequestHandler):
    directory = "."
    requests = {}
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        with Handler.lock:
            seen = Handler.requests.get(path, 0)
            Handler.requests[path] = seen + 1
        m = re.fullmatch(r"/(entries|tags|reload)/(\d+|endless)\.m3u8", path)
        if m:
            kind = m.group(1)
            n = None if m.group(2) == "endless" else int(m.group(2))
            if kind == "entries" or (kind == "reload" and seen > 0):
                self.playlist(path, entries(n))
            elif kind == "tags":
                self.playlist(path, tags(n))
            else:
                self.playlist(path, live(Handler.directory))
            return
        file = os.path.join(Handler.directory, os.path.basename(path))
        if not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def playlist(self, path, parts):
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.apple.mpegurl")
        self.send_header("Connection", "close")
        self.end_headers()
        sent, pending = 0, []
        try:
            for part in parts:
                pending.append(part.encode())
                if sum(map(len, pending)) >= CHUNK:
                    data = b"".join(pending)
                    pending = []
                    self.wfile.write(data)
                    sent += len(data)
            data = b"".join(pending)
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            print(f"aborted {path} after {sent} bytes", flush=True)
        self.close_connection = True


def main():
    Handler.directory = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("serving on port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
