# WebRTC offers of one logged-in user against a running node that records a
# camera, from viewers that send their offer and never do ICE (their one
# candidate leads nowhere), while /health is asked from another address.
#
#   webrtc_offers.py <api base> <camera url> <offers> <at once> <probe address>
#
# Sets up the administrator and a live_view user, adds the camera and waits
# until it records; then sends the offers, `at once` at a time, and asks
# /health every 100 ms from the probe address meanwhile and until a segment
# has begun after them; right after the offers, while their sessions live,
# it opens event sockets of the same user until one is refused. Prints one JSON line: {"camera": id,
# "statuses": {code: count}, "health": [answered, asked], "segments_after":
# n, "sockets_beside": [opened, refusal status]}, where segments_after counts
# the segments that began after the offers ended. Exits 1 with "fail <step>:
# <reason>".
import concurrent.futures
import datetime
import http.client
import json
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

PASSWORD = "offers-pass-1"

# A browser's offer, recvonly H.264 and Opus over one bundle, whose only
# candidate is the discard port: nothing answers the node's checks.
OFFER = "\r\n".join([
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1",
    "a=msid-semantic: WMS",
    "m=video 9 UDP/TLS/RTP/SAVPF 102",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host",
    "a=ice-ufrag:Vx3f",
    "a=ice-pwd:u8Rp0Xy1Zq2Wv3Ts4Lk5Mj6N",
    "a=fingerprint:sha-256 " + ":".join(["AB"] * 32),
    "a=setup:actpass",
    "a=mid:0",
    "a=recvonly",
    "a=rtcp-mux",
    "a=rtpmap:102 H264/90000",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:Vx3f",
    "a=ice-pwd:u8Rp0Xy1Zq2Wv3Ts4Lk5Mj6N",
    "a=fingerprint:sha-256 " + ":".join(["AB"] * 32),
    "a=setup:actpass",
    "a=mid:1",
    "a=recvonly",
    "a=rtcp-mux",
    "a=rtpmap:111 opus/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "",
])


class Failed(Exception):
    pass


def call(base, method, path, token=None, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            text = r.read().decode()
            return r.status, (json.loads(text) if text.strip() else None)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def expect(step, got, want=(200, 201)):
    status, body = got
    if status not in want:
        raise Failed(f"{step}: status {status}: {body}")
    return body


def login(base, user):
    return expect("login " + user, call(base, "POST", "/client-api/auth/login", None,
                                        {"login": user, "password": PASSWORD}))["access_token"]


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def segments(base, token, camera, since):
    path = "/client-api/cameras/%s/segments?from=%s&to=%s" % (
        camera, rfc3339(since), rfc3339(now() + datetime.timedelta(minutes=1)))
    status, body = call(base, "GET", path, token)
    if status != 200:
        return []
    return body if isinstance(body, list) else body.get("segments", [])


def wait_for(step, done, seconds=90):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(0.5)
    raise Failed(step + ": not within %d s" % seconds)


def probe_health(port, source, stop, counts):
    while not stop.is_set():
        counts[1] += 1
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=(source, 0))
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                counts[0] += 1
            c.close()
        except OSError:
            pass
        stop.wait(0.1)


def sockets_beside(base, token, most=1000):
    """Event sockets opened and held until one is refused: its status."""
    held, status = [], 0
    u = urllib.parse.urlsplit(base)
    while len(held) < most:
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
        c.request("GET", "/client-api/ws?token=" + token, headers={
            "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
        status = c.getresponse().status
        if status != 101:
            break
        held.append(c)
    for c in held:
        c.close()
    return [len(held), status]


def up(base):
    try:
        return call(base, "GET", "/health")[0] == 200
    except OSError:
        return False


def main(base, camera_url, offers, at_once, probe_address):
    wait_for("health", lambda: up(base), 60)
    expect("setup", call(base, "POST", "/client-api/auth/setup", None,
                         {"login": "admin", "password": PASSWORD}))
    admin = login(base, "admin")
    group = expect("group", call(base, "POST", "/client-api/groups", admin,
                                 {"name": "viewers", "permissions": ["live_view"]}))
    expect("user", call(base, "POST", "/client-api/client-users", admin,
                        {"login": "viewer", "password": PASSWORD, "group_id": group["id"]}))
    viewer = login(base, "viewer")
    started = now()
    camera = expect("camera", call(base, "POST", "/client-api/cameras", admin, {
        "name": "door", "enabled": True, "streams": [{"url": camera_url, "role": "main"}]}))["id"]
    wait_for("recording", lambda: segments(base, admin, camera, started))

    port = urllib.parse.urlsplit(base).port
    stop, health = threading.Event(), [0, 0]
    prober = threading.Thread(target=probe_health, args=(port, probe_address, stop, health))
    prober.start()
    statuses = {}
    lock = threading.Lock()

    def offer(_):
        try:
            status, _ = call(base, "POST", "/client-api/cameras/%s/stream" % camera, viewer,
                             {"sdp": OFFER})
        except OSError as e:
            status = "error " + type(e).__name__
        with lock:
            statuses[str(status)] = statuses.get(str(status), 0) + 1

    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        list(pool.map(offer, range(offers)))
    ended = now()
    beside = sockets_beside(base, viewer)  # while the sessions live
    # A segment that begins after the offers: the camera still records.
    try:
        wait_for("recording after", lambda: any(
            s["start_time"] > rfc3339(ended) for s in segments(base, admin, camera, ended)), 60)
        after = len([s for s in segments(base, admin, camera, ended) if s["start_time"] > rfc3339(ended)])
    except Failed:
        after = 0
    stop.set()
    prober.join()
    print(json.dumps({"camera": camera, "statuses": statuses, "health": health,
                      "segments_after": after, "sockets_beside": beside}), flush=True)


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    except Failed as e:
        print("fail", e, flush=True)
        sys.exit(1)
