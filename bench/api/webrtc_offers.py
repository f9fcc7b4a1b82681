# Keeps `count` WebRTC offers of one logged-in user in flight against a node,
# from viewers that never connect (test/e2e/webrtc_offers.py's offer): each
# answered one is sent again at once, so answered sessions pile up until a
# bound refuses them, and a refused one a second later. Speaks as
# slow_clients.py does for trickle.sh: "held N" once the first offers are
# out, then a line of counts every 5 s and once more at the end; ends when
# stdin closes.
# argv: port count sources webrtc --token T --camera ID
import argparse
import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../test/e2e"))
from webrtc_offers import OFFER  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("port", type=int)
p.add_argument("count", type=int)
p.add_argument("sources")
p.add_argument("kinds", nargs="?")
p.add_argument("--token", default="")
p.add_argument("--camera", default="")
args = p.parse_args()
first, _, last = args.sources.partition("-")
source = "127.0.0.%d" % (int(first) if last else 2)  # the first of the load's addresses
body = json.dumps({"sdp": OFFER})
lock = threading.Lock()
stats = {"opened": 0, "closed by node": 0, "refused": 0}
answers = {}
stop = threading.Event()


def offerer():
    while not stop.is_set():
        with lock:
            stats["opened"] += 1
        code = "none"
        try:
            c = http.client.HTTPConnection("127.0.0.1", args.port, timeout=60,
                                           source_address=(source, 0))
            c.request("POST", "/client-api/cameras/%s/stream" % args.camera, body,
                      {"Authorization": "Bearer " + args.token, "Content-Type": "application/json"})
            code = str(c.getresponse().status)
            c.close()
        except OSError:
            with lock:
                stats["closed by node"] += 1
        with lock:
            answers[code] = answers.get(code, 0) + 1
            if code not in ("200", "none"):
                stats["refused"] += 1
        if code != "200":
            stop.wait(1)


def report():
    with lock:
        codes = " ".join("%s:%d" % kv for kv in sorted(answers.items()))
        print(" ".join("%s %d" % kv for kv in stats.items()), "answers", codes or "none", flush=True)


threads = [threading.Thread(target=offerer, daemon=True) for _ in range(args.count)]
for t in threads:
    t.start()
print("held", args.count, flush=True)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
while not done.wait(5):
    report()
stop.set()
report()
