# GET /health on a fresh connection every 50 ms for `seconds`, as the tray
# and the peers ask it; prints the latency percentiles and the failures
# (no answer within 8 s, or not 200).
# argv: port seconds [source address, as a client machine apart from the load]
import socket
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
source = (sys.argv[3], 0) if len(sys.argv) > 3 else None
lat, failed = [], 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=8, source_address=source) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")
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
    time.sleep(max(0, 0.05 - took))
lat.sort()
pct = lambda p: lat[min(len(lat) - 1, int(len(lat) * p))] if lat else float("nan")
print("/health: %d answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms"
      % (len(lat), failed, pct(0.50), pct(0.99), lat[-1] if lat else float("nan")))
