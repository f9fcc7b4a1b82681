# Holds N slow clients against a node and reopens every connection the node
# closes, so the load stays on for as long as it runs. Without a token, as an
# attacker would send them to the open login route:
#   slow head       a request head that grows by one line every 2 s
#   big head        1 MiB of header lines sent at once, never finished
#   big body        "Content-Length: 1000000" and one byte of body
#   small body      "Content-Length: 200" and 20 bytes of body
#   trickle body    "Content-Length: 1000" and a byte of body every 10 s
#   idle keepalive  GET /health, the answer read, then the connection kept
#                   idle and touched with another GET /health every 50 s
#   silent          a connection that never sends a byte (any TCP port)
# With a token (--token), as one logged-in client could:
#   websocket       an upgrade to /client-api/ws?token=..., held open (pings
#                   answered, events dropped)
#   download        GET /client-api/segments/{--segment}/file whose reply is
#                   never read
#   burst           3 requests (GET /client-api/cameras) one after another on
#                   a keep-alive connection, then closed and opened again a
#                   second later; every client of a run opens at once.
#                   "cut off" counts requests whose connection ended without
#                   their answer
# --token may be several, comma-separated: the clients take them in turn
# (several users). With the relay credentials (--url, a stream URL with
# user and password):
#   relay reader    OPTIONS, DESCRIBE, SETUP and PLAY with Basic
#                   authentication, then the stream read and dropped;
#                   "playing" counts the PLAYs answered 200
# The first four in their shares, or the kinds named (comma-separated) in
# equal shares. The clients come from `sources` loopback addresses: a count
# (127.0.0.2 and up) or a range of the last byte ("10-59" is 127.0.0.10 to
# 127.0.0.59). One the node closed, or refused with another status than the
# upgrade, comes back a second later.
# Prints "held N" once every client has connected, then a line of counts
# every 5 s and once more at the end; ends when stdin closes.
# argv: port count sources [kinds] [--token T[,T...]] [--segment ID] [--url U]
import argparse
import base64
import errno
import os
import selectors
import socket
import struct
import sys
import time
import urllib.parse

p = argparse.ArgumentParser()
p.add_argument("port", type=int)
p.add_argument("count", type=int)
p.add_argument("sources")
p.add_argument("kinds", nargs="?")
p.add_argument("--token", default="")
p.add_argument("--segment", default="")
p.add_argument("--url", default="")
args = p.parse_args()
tokens = args.token.split(",")
port, count = args.port, args.count
first, _, last = args.sources.partition("-")
addresses = (["127.0.0.%d" % b for b in range(int(first), int(last) + 1)] if last
             else ["127.0.0.%d" % (2 + i) for i in range(int(first))])

LOGIN = b"POST /client-api/auth/login HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
HEALTH = b"GET /health HTTP/1.1\r\nHost: node\r\n\r\n"
KINDS = {
    "slow head": (0.08, lambda: LOGIN),
    "big head": (0.08, lambda: LOGIN + b"".join(b"X-Pad-%06d: %s\r\n" % (i, b"a" * 1000) for i in range(1024))),
    "big body": (0.60, lambda: LOGIN + b"Content-Length: 1000000\r\n\r\n{"),
    "small body": (0.24, lambda: LOGIN + b"Content-Length: 200\r\n\r\n" + b'{"login":"x",' + b" " * 7),
    "trickle body": (0, lambda: LOGIN + b"Content-Length: 1000\r\n\r\n"),
    "idle keepalive": (0, lambda: HEALTH),
    "silent": (0, lambda: b""),
    "websocket": (0, lambda t: b"GET /client-api/ws?token=%s HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n" % t),
    "download": (0, lambda t: b"GET /client-api/segments/%s/file HTTP/1.1\r\nHost: node\r\n"
                 b"Authorization: Bearer %s\r\n\r\n" % (args.segment.encode(), t)),
    "burst": (0, lambda t: b"GET /client-api/cameras HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer %s\r\n\r\n" % t),
    "relay reader": (0, lambda: b""),
}
if args.kinds:
    chosen = args.kinds.split(",")
    KINDS = {k: (1 / len(chosen), KINDS[k][1]) for k in chosen}
WITH_TOKEN = ("websocket", "download", "burst")
# What a client of a kind sends first; the n-th client of the token kinds
# takes the n-th token.
payloads = {k: ([make(t.encode()) for t in tokens] if k in WITH_TOKEN else [make()])
            for k, (_, make) in KINDS.items()}
BURST_REQUESTS = 3
relay = urllib.parse.urlsplit(args.url) if args.url else None
# The stream URL without its credentials, which go in the Authorization header.
relay_url = args.url.replace(relay.netloc, relay.netloc.rpartition("@")[2], 1) if relay else ""
# What a client of a kind sends again, and how often (seconds).
TRICKLES = {"slow head": (2, b"X-Slow: a\r\n"), "trickle body": (10, b" "), "idle keepalive": (50, HEALTH)}

sel = selectors.DefaultSelector()
stats = {"opened": 0, "closed by node": 0, "refused": 0}
if "burst" in KINDS:
    stats["cut off"] = 0
if "relay reader" in KINDS:
    stats["playing"] = 0
answers = {}  # status code -> count


def answered(head):
    code = head[9:12].decode(errors="replace")
    answers[code] = answers.get(code, 0) + 1
    return code


class Client:
    def __init__(self, kind, source, n):
        self.kind, self.source, self.n, self.sock, self.reopen_at = kind, source, n, None, None
        self.open()

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((self.source, 0))
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            raise OSError(err, "connect")
        first = payloads[self.kind][self.n % len(payloads[self.kind])]
        self.sock, self.out, self.buf, self.upgraded, self.watched = s, first, b"", False, True
        self.asked, self.waiting = 1, self.kind == "burst"
        if self.kind == "relay reader":
            self.cseq, self.step = 0, "OPTIONS"
            self.out = self.rtsp("OPTIONS", relay_url)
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
        if self.kind == "download":
            return self.peek()
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            return self.reopen()
        if self.kind == "websocket":
            return self.websocket(data)
        if self.kind == "burst":
            return self.burst(data)
        if self.kind == "relay reader":
            return self.relay(data)
        if data.startswith(b"HTTP/"):
            answered(data)

    def send(self, data):
        self.out += data
        sel.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    @staticmethod
    def reply(buf):
        """A whole reply at the start of buf: (head, body, rest), or None."""
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            return None
        head, size = buf[:end].decode(errors="replace"), 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                size = int(value)
        if len(buf) < end + 4 + size:
            return None
        return head, buf[end + 4:end + 4 + size], buf[end + 4 + size:]

    def burst(self, data):
        self.buf += data
        while (got := self.reply(self.buf)) is not None:
            head, _, self.buf = got
            self.waiting = False
            answered(head.encode())
            if self.asked >= BURST_REQUESTS or "connection: close" in head.lower():
                return self.reopen("done")
            self.asked += 1
            self.waiting = True
            self.send(payloads["burst"][self.n % len(payloads["burst"])])

    def rtsp(self, method, url, extra=""):
        user = urllib.parse.unquote(relay.username or "")
        password = urllib.parse.unquote(relay.password or "")
        basic = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.cseq += 1
        return ("%s %s RTSP/1.0\r\nCSeq: %d\r\nAuthorization: Basic %s\r\n%s\r\n"
                % (method, url, self.cseq, basic, extra)).encode()

    def relay(self, data):
        if self.step == "playing":
            return  # the stream, dropped
        self.buf += data
        got = self.reply(self.buf)
        if got is None:
            return
        head, body, self.buf = got
        code = head[9:12]
        answers[code] = answers.get(code, 0) + 1
        if code != "200":
            return self.reopen("refused")
        url = relay_url
        if self.step == "OPTIONS":
            self.step = "DESCRIBE"
            self.send(self.rtsp("DESCRIBE", url, "Accept: application/sdp\r\n"))
        elif self.step == "DESCRIBE":
            base = url.rstrip("/") + "/"
            for line in head.split("\r\n"):
                if line.lower().startswith("content-base:"):
                    base = line.split(":", 1)[1].strip()
            control = next((l[10:].strip() for l in body.decode(errors="replace").splitlines()
                            if l.startswith("a=control:") and l[10:].strip() != "*"), "")
            self.step = "SETUP"
            self.send(self.rtsp("SETUP", control if "://" in control else base + control,
                                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
        elif self.step == "SETUP":
            session = next((l.split(":", 1)[1].strip().split(";")[0] for l in head.split("\r\n")
                            if l.lower().startswith("session:")), "")
            self.step = "PLAY"
            self.send(self.rtsp("PLAY", url, "Session: %s\r\n" % session))
        elif self.step == "PLAY":
            self.step = "playing"
            stats["playing"] += 1

    def peek(self):
        # The status line is peeked, not read, so the reply stays in the
        # receive buffer and the node's writes stall; from then on the socket
        # is left alone and gone_from_node() tells when the node let it go.
        try:
            head = self.sock.recv(16, socket.MSG_PEEK)
        except BlockingIOError:
            return
        except OSError:
            head = b""
        if not head:
            return self.reopen()
        answered(head)
        sel.unregister(self.sock)
        self.watched = False

    def websocket(self, data):
        self.buf += data
        if not self.upgraded:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            if answered(self.buf) != "101":
                return self.reopen("refused")
            self.upgraded, self.buf = True, self.buf[end + 4:]
        # Server frames are unmasked: opcode, length (7, 16 or 64 bits), payload.
        while len(self.buf) >= 2:
            opcode, size, at = self.buf[0] & 0x0F, self.buf[1] & 0x7F, 2
            if size == 126:
                if len(self.buf) < 4:
                    return
                size, at = struct.unpack("!H", self.buf[2:4])[0], 4
            elif size == 127:
                if len(self.buf) < 10:
                    return
                size, at = struct.unpack("!Q", self.buf[2:10])[0], 10
            if len(self.buf) < at + size:
                return
            payload, self.buf = self.buf[at:at + size], self.buf[at + size:]
            if opcode == 0x8:
                return self.reopen()
            if opcode == 0x9:  # the node closes a socket whose pings go unanswered
                mask = os.urandom(4)
                self.out += bytes([0x8A, 0x80 | len(payload)]) + mask + bytes(
                    b ^ mask[i % 4] for i, b in enumerate(payload))
                sel.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def tick(self, now):
        if self.sock is None:
            if now >= self.reopen_at:
                self.open()
            return
        if self.kind in TRICKLES and now >= self.next_piece and not self.out:
            every, piece = TRICKLES[self.kind]
            self.next_piece, self.out = now + every, piece
            sel.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def reopen(self, why="closed by node"):
        if self.kind == "burst" and self.waiting:
            stats["cut off"] += 1
        if self.kind == "relay reader" and self.step == "playing":
            stats["playing"] -= 1
        if why != "done":
            stats[why] += 1
        if self.watched:
            sel.unregister(self.sock)
        self.sock.close()
        self.sock, self.reopen_at = None, time.monotonic() + 1


def gone_from_node(clients):
    """The downloads the node has closed. A reply that is never read keeps
    the node's FIN queued behind the unsent bytes, so the client's side never
    sees it; the node's side of the connection, in /proc/net/tcp, leaves the
    established state as soon as the node closes its descriptor."""
    established = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "01" and int(fields[1].split(":")[1], 16) == port:
                established.add(fields[2])
    for c in clients:
        if c.kind == "download" and c.sock is not None and not c.watched:
            ip, p = c.sock.getsockname()
            if "%s:%04X" % (socket.inet_aton(ip)[::-1].hex().upper(), p) not in established:
                yield c


def report():
    codes = " ".join("%s:%d" % kv for kv in sorted(answers.items()))
    print(" ".join("%s %d" % kv for kv in stats.items()), "answers", codes or "none", flush=True)


clients = []
for kind, (share, _) in KINDS.items():
    for i in range(int(count * share)):
        clients.append(Client(kind, addresses[len(clients) % len(addresses)], len(clients)))
        # A burst opens at once; other loads let the listener's backlog drain.
        if kind != "burst" and len(clients) % 200 == 0:
            for key, events in sel.select(timeout=0.01):
                (key.data.writable if events & selectors.EVENT_WRITE else key.data.readable)()
print("held", len(clients), flush=True)

sel.register(sys.stdin, selectors.EVENT_READ, None)
next_report, next_scan = time.monotonic() + 5, time.monotonic() + 1
while True:
    for key, events in sel.select(timeout=0.2):
        if key.data is None:
            if not sys.stdin.readline():
                report()
                sys.exit(0)
            continue
        if events & selectors.EVENT_WRITE:
            key.data.writable()
        elif events & selectors.EVENT_READ:
            key.data.readable()
    now = time.monotonic()
    for c in clients:
        c.tick(now)
    if "download" in payloads and now >= next_scan:
        next_scan = now + 1
        for c in list(gone_from_node(clients)):
            c.reopen()
    if now >= next_report:
        next_report = now + 5
        report()
