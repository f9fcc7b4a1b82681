# Holds N slow clients against a node and reopens every connection the node
# closes, so the load stays on for as long as it runs. Five kinds, as an
# attacker without a token would send them to the open login route:
#   slow head     a request head that grows by one line every 2 s
#   big head      1 MiB of header lines sent at once, never finished
#   big body      "Content-Length: 1000000" and one byte of body
#   small body    "Content-Length: 200" and 20 bytes of body
#   trickle body  "Content-Length: 1000" and a byte of body every 10 s
# The first four in their shares, or the kinds named (comma-separated) in
# equal shares. The clients come from `sources` loopback addresses (127.0.0.2
# and up); one the node closed comes back a second later.
# Prints "held N" once every client has connected, then a line of counts
# every 5 s; ends when stdin closes.
# argv: port count sources [kinds]
import errno
import selectors
import socket
import sys
import time

port, count, sources = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
LOGIN = b"POST /client-api/auth/login HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
KINDS = {
    "slow head": (0.08, lambda: LOGIN),
    "big head": (0.08, lambda: LOGIN + b"".join(b"X-Pad-%06d: %s\r\n" % (i, b"a" * 1000) for i in range(1024))),
    "big body": (0.60, lambda: LOGIN + b"Content-Length: 1000000\r\n\r\n{"),
    "small body": (0.24, lambda: LOGIN + b"Content-Length: 200\r\n\r\n" + b'{"login":"x",' + b" " * 7),
    "trickle body": (0, lambda: LOGIN + b"Content-Length: 1000\r\n\r\n"),
}
if len(sys.argv) > 4:
    chosen = sys.argv[4].split(",")
    KINDS = {k: (1 / len(chosen), KINDS[k][1]) for k in chosen}
payloads = {k: make() for k, (_, make) in KINDS.items()}
# What a client of a kind sends again, and how often (seconds).
TRICKLES = {"slow head": (2, b"X-Slow: a\r\n"), "trickle body": (10, b" ")}

sel = selectors.DefaultSelector()
stats = {"opened": 0, "closed by node": 0, "answers": 0}


class Client:
    def __init__(self, kind, source):
        self.kind, self.source, self.sock, self.reopen_at = kind, source, None, None
        self.open()

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((self.source, 0))
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            raise OSError(err, "connect")
        self.sock, self.out = s, payloads[self.kind]
        self.next_piece = time.monotonic() + TRICKLES.get(self.kind, (0,))[0]
        stats["opened"] += 1
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def writable(self):
        try:
            n = self.sock.send(self.out)
        except BlockingIOError:
            return
        except OSError:
            return self.reopen()
        self.out = self.out[n:]
        if not self.out:
            sel.modify(self.sock, selectors.EVENT_READ, self)

    def readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data.startswith(b"HTTP/"):
            stats["answers"] += 1
        if not data:
            self.reopen()

    def tick(self, now):
        if self.sock is None:
            if now >= self.reopen_at:
                self.open()
            return
        if self.kind in TRICKLES and now >= self.next_piece and not self.out:
            every, piece = TRICKLES[self.kind]
            self.next_piece, self.out = now + every, piece
            sel.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def reopen(self):
        stats["closed by node"] += 1
        sel.unregister(self.sock)
        self.sock.close()
        self.sock, self.reopen_at = None, time.monotonic() + 1


clients = []
for kind, (share, _) in KINDS.items():
    for i in range(int(count * share)):
        clients.append(Client(kind, "127.0.0.%d" % (2 + len(clients) % sources)))
        if len(clients) % 200 == 0:  # let the listener's backlog drain
            for key, events in sel.select(timeout=0.01):
                (key.data.writable if events & selectors.EVENT_WRITE else key.data.readable)()
print("held", len(clients), flush=True)

sel.register(sys.stdin, selectors.EVENT_READ, None)
report = time.monotonic() + 5
while True:
    for key, events in sel.select(timeout=0.2):
        if key.data is None:
            if not sys.stdin.readline():
                sys.exit(0)
            continue
        if events & selectors.EVENT_WRITE:
            key.data.writable()
        elif events & selectors.EVENT_READ:
            key.data.readable()
    now = time.monotonic()
    for c in clients:
        c.tick(now)
    if now >= report:
        report = now + 5
        print(" ".join("%s %d" % kv for kv in stats.items()), flush=True)
