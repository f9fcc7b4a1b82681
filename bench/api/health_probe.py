# A GET on a fresh connection every 50 ms (--every) for `seconds`: /health as
# the tray and the peers ask it, or with --path and --header a route behind a
# token as a logged-in client asks it; prints the latency percentiles and the
# failures (no answer within 8 s, or not 200).
# argv: port seconds [source address, as a client machine apart from the load]
#       [--path P] [--header "Name: value"]... [--every S]
import argparse
import socket
import time

p = argparse.ArgumentParser()
p.add_argument("port", type=int)
p.add_argument("seconds", type=float)
p.add_argument("source", nargs="?")
p.add_argument("--path", default="/health")
p.add_argument("--header", action="append", default=[])
p.add_argument("--every", type=float, default=0.05)
args = p.parse_args()
source = (args.source, 0) if args.source else None
request = ("GET %s HTTP/1.1\r\nHost: node\r\n%sConnection: close\r\n\r\n"
           % (args.path, "".join(h + "\r\n" for h in args.header))).encode()
lat, failed = [], 0
end = time.monotonic() + args.seconds
while time.monotonic() < end:
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", args.port), timeout=8, source_address=source) as s:
            s.sendall(request)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        ok = reply.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    took = time.monotonic() - start
    if ok:
        lat.append(took * 1000)
    else:
        failed += 1
    time.sleep(max(0, args.every - took))
lat.sort()
pct = lambda p: lat[min(len(lat) - 1, int(len(lat) * p))] if lat else float("nan")
print("%s%s: %d answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms"
      % (args.path, " from " + args.source if args.source else "", len(lat), failed,
         pct(0.50), pct(0.99), lat[-1] if lat else float("nan")))
