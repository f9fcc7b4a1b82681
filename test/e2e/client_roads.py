# One road of clients against a node, held while its health is probed from
# another address, then let go at the end of --hold or at SIGUSR1, whichever
# comes first. Prints {"held": clients} once they are in place, then one
# JSON object:
#   {"outcomes": {"<what each client met>": count, ...},
#    "health": answered, "probes": asked,
#    "unanswered": [what each probe without a 200 met: its status, or
#                   "connect timeout", "reply timeout", "reply EOFError"...]}
# Roads (every client from the --from addresses in turn, tokens in turn):
#   ws PATH        WebSocket upgrades of PATH?token=..., held: "101", or the
#                  refusal's status
#   download PATH  GET PATH with the token, its reply never read past the
#                  status: the status
#   relay URL      RTSP OPTIONS, DESCRIBE, SETUP and PLAY with the URL's
#                  credentials (Basic), then the stream dropped: "playing",
#                  or the refusing status; a 503 is tried again shortly, as
#                  a recorder pulling many streams would
#   keepalive      GET /health without a token, answered, then kept idle:
#                  "idle", or "closed" when the node let it go meanwhile
#   reopen PATH    GET PATH with the token, answered, then kept idle, and
#                  opened again with its request the moment the node lets it
#                  go, until the road ends: each reply's status, or "closed"
#   silent URL     a connection to URL's host and port that never sends a
#                  byte: "connected", opened again a second after the node
#                  lets it go ("closed"), until the road ends
#   burst PATH     3 GETs of PATH with the token on one keep-alive
#                  connection, every client opened at once: one outcome per
#                  request, its status or "cut off" (no answer at all)
#   offer PATH     a WebRTC offer without candidates POSTed to PATH (a
#                  camera's /stream) with the token, its viewer never to
#                  connect: the status; with --stop its session is DELETEd
#                  at once
#   trickle PATH   serves a page on the first --from address whose --count
#                  peer connections of a browser post
#                  their offers as soon as they are made, before gathering
#                  ends, and close when the answer comes, as a tab closed
#                  while connecting; each offer is passed on to PATH with the
#                  token: its status. Prints {"serving": page URL} first.
#   ask PATH       while held, in loops of their own from the --from
#                  addresses: "health" /health from the --probe address,
#                  "token" GET /client-api/cameras with the token, "segment"
#                  GET PATH with the token, read whole, "relay" one reader of
#                  --relay from the last address, let go once it plays;
#                  "login" with --login LOGIN:PASSWORD from the other
#                  addresses in turn; --ask picks the
#                  loops. Outcomes "<loop> <status or playing>".
# argv: api road [target] --count N --from A[,A...] --probe ADDR
#       [--token T[,T...]] [--hold SECONDS] [--stop]
#       [--ask health,token,segment,relay,login] [--relay URL] [--login L:P]
import argparse
import asyncio
import base64
import json
import os
import random
import resource
import signal
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webrtc_offers import OFFER  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("api")  # host:port
p.add_argument("road")
p.add_argument("target", nargs="?", default="")
p.add_argument("--count", type=int, required=True)
p.add_argument("--from", dest="sources", required=True)
p.add_argument("--probe", required=True)
p.add_argument("--token", default="")
p.add_argument("--hold", type=float, default=2)
p.add_argument("--stop", action="store_true")
p.add_argument("--ask", default="health,token,segment,relay")
p.add_argument("--relay", default="")
p.add_argument("--login", default="")
args = p.parse_args()
# Room for more clients than the node has descriptors.
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
host, port = args.api.rsplit(":", 1)
sources = args.sources.split(",")
tokens = args.token.split(",")
outcomes = {}
writers = []


def met(what):
    outcomes[what] = outcomes.get(what, 0) + 1


async def connect(i, to_host=host, to_port=port):
    r, w = await asyncio.wait_for(
        asyncio.open_connection(to_host, int(to_port), local_addr=(sources[i % len(sources)], 0)), 30)
    writers.append(w)
    return r, w


async def read_reply(r):
    """Status and headers of a reply, its body read by Content-Length."""
    head = await r.readuntil(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = await r.readexactly(int(headers.get("content-length", "0")))
    return lines[0].split(" ")[1], headers, body


def token(i):
    return tokens[i % len(tokens)]


async def ws(i):
    r, w = await connect(i)
    key = base64.b64encode(os.urandom(16)).decode()
    w.write(("GET %s?token=%s HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (args.target, token(i), key)).encode())
    try:
        head = await r.readuntil(b"\r\n\r\n")
        met(head[9:12].decode())
    except (asyncio.IncompleteReadError, ConnectionError):
        met("closed")


async def download(i):
    r, w = await connect(i)
    w.write(("GET %s HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer %s\r\n\r\n" % (args.target, token(i))).encode())
    try:
        met((await r.readexactly(12))[9:12].decode())
    except (asyncio.IncompleteReadError, ConnectionError):
        met("closed")


async def relay(i):
    for _ in range(50):
        outcome = await relay_once(i)
        if outcome != "503":
            break
        await asyncio.sleep(0.1 + random.random() * 0.2)
    met(outcome)


async def relay_once(i, target=None, held=True):
    """One reader of target (--target by default); with held, a playing
    reader stays until the road ends."""
    target = target or args.target
    url = urllib.parse.urlsplit(target)
    bare = target.replace(url.netloc, url.netloc.rpartition("@")[2], 1)
    basic = base64.b64encode(("%s:%s" % (urllib.parse.unquote(url.username or ""),
                                         urllib.parse.unquote(url.password or ""))).encode()).decode()
    r, w = await connect(i, url.hostname, url.port)
    cseq = 0

    async def ask(method, target, extra=""):
        nonlocal cseq
        cseq += 1
        w.write(("%s %s RTSP/1.0\r\nCSeq: %d\r\nAuthorization: Basic %s\r\n%s\r\n"
                 % (method, target, cseq, basic, extra)).encode())
        return await read_reply(r)

    outcome = await play(ask, bare, r)
    if outcome != "playing" or not held:
        w.close()
    return outcome


async def play(ask, bare, r):
    try:
        steps = [("OPTIONS", bare, ""), ("DESCRIBE", bare, "Accept: application/sdp\r\n")]
        for method, target, extra in steps:
            status, headers, body = await ask(method, target, extra)
            if status != "200":
                return status
        base = headers.get("content-base", bare.rstrip("/") + "/")
        control = next((l[10:].strip() for l in body.decode(errors="replace").splitlines()
                        if l.startswith("a=control:") and l[10:].strip() != "*"), "")
        status, headers, _ = await ask("SETUP", control if "://" in control else base + control,
                                       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        if status != "200":
            return status
        session = headers.get("session", "").split(";")[0]
        status, _, _ = await ask("PLAY", bare, "Session: %s\r\n" % session)
        if status != "200":
            return status
        asyncio.ensure_future(drop(r))
        return "playing"
    except (asyncio.IncompleteReadError, ConnectionError):
        return "closed"


def post(path, token, body):
    return ("POST %s HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (path, token, len(body))).encode() + body


OFFER_WITHOUT_CANDIDATES = "".join(
    line for line in OFFER.splitlines(keepends=True) if not line.startswith("a=candidate:"))


async def offer(i):
    r, w = await connect(i)
    w.write(post(args.target, token(i), json.dumps({"sdp": OFFER_WITHOUT_CANDIDATES}).encode()))
    try:
        status, _, body = await read_reply(r)
    except (asyncio.IncompleteReadError, ConnectionError):
        return met("closed")
    met(status)
    if status == "200" and args.stop:
        session = json.loads(body)["session_id"]
        w.write(("DELETE /client-api/stream/%s HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer %s\r\n\r\n"
                 % (session, token(i))).encode())
        met("stop " + (await read_reply(r))[0])
    w.close()


# Peer connections that post their offer as soon as it is made (gathering
# has only begun) and close when the answer comes.
TRICKLE_PAGE = b"""<!doctype html>
<html><body><script>
const count = Number(new URLSearchParams(location.search).get('count'));
const leave = async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  await pc.setLocalDescription(await pc.createOffer());
  const res = await fetch('/offer', {method: 'POST', body: JSON.stringify({sdp: pc.localDescription.sdp})});
  if (res.ok) await pc.setRemoteDescription({type: 'answer', sdp: (await res.json()).sdp});
  pc.close();
};
for (let i = 0; i < count; i++) leave().catch(e => fetch('/error?' + encodeURIComponent(e)));
</script></body></html>
"""


async def trickle():
    answered = asyncio.Event()
    statuses = []

    async def serve(r, w):
        try:
            head = (await r.readuntil(b"\r\n\r\n")).decode(errors="replace")
            method, path = head.split(" ")[:2]
            length = next((int(l.split(":", 1)[1]) for l in head.split("\r\n")
                           if l.lower().startswith("content-length:")), 0)
            body = await r.readexactly(length)
            status, kind, reply = "200", "text/html", TRICKLE_PAGE
            if method == "POST" and path == "/offer":
                status, reply = await pass_offer(body)
                kind = "application/json"
                statuses.append(status)
                met(status)
                if len(statuses) == args.count:
                    answered.set()
            elif path.startswith("/error"):
                met("page error " + urllib.parse.unquote(path[7:]))
                reply = b""
            w.write(("HTTP/1.1 %s x\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % (status, kind, len(reply))).encode() + reply)
            await w.drain()
        finally:
            w.close()

    server = await asyncio.start_server(serve, sources[0], 0)
    page = "http://%s:%d/?count=%d" % (sources[0], server.sockets[0].getsockname()[1], args.count)
    print(json.dumps({"serving": page}), flush=True)
    await answered.wait()
    server.close()


async def pass_offer(body):
    r, w = await connect(0)
    w.write(post(args.target, token(0), body))
    try:
        status, _, reply = await read_reply(r)
    except (asyncio.IncompleteReadError, ConnectionError):
        status, reply = "closed", b""
    w.close()
    return status, reply


async def ask_health():
    return await probe()


async def ask_token():
    return await get_status("/client-api/cameras")


async def ask_segment():
    return await get_status(args.target)


async def status_of(request, i=0):
    """The status of the reply to one request on a connection of its own,
    from the i-th --from address."""
    r, w = await connect(i)
    w.write(request)
    try:
        return (await read_reply(r))[0]
    except (asyncio.IncompleteReadError, ConnectionError):
        return "closed"
    finally:
        w.close()


async def get_status(path):
    return await status_of(
        ("GET %s HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n"
         % (path, token(0))).encode())


logins = 0


async def ask_login():
    """From every --from address but the relay reader's in turn."""
    global logins
    logins += 1
    user, _, password = args.login.partition(":")
    return await status_of(
        post("/client-api/auth/login", "", json.dumps({"login": user, "password": password}).encode()),
        logins % login_sources())


def login_sources():
    return max(len(sources) - 1, 1)


async def ask_relay():
    return await relay_once(len(sources) - 1, args.relay, held=False)


async def ask_loop(kind, ask, pause):
    while not hold_ended.is_set():
        try:
            met("%s %s" % (kind, await asyncio.wait_for(ask(), 10)))
        except asyncio.TimeoutError:
            met(kind + " timeout")
        except OSError as e:
            met("%s error %s" % (kind, type(e).__name__))
        try:
            await asyncio.wait_for(hold_ended.wait(), pause)
        except asyncio.TimeoutError:
            pass


async def drop(r):
    while await r.read(65536):
        pass


async def silent(i):
    url = urllib.parse.urlsplit(args.target)
    r, w = await connect(i, url.hostname, url.port)
    met("connected")
    asyncio.ensure_future(reopen_when_closed(silent, i, r, w, pause=1))


async def reopen(i):
    r, w = await connect(i)
    w.write(("GET %s HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer %s\r\n\r\n" % (args.target, token(i))).encode())
    try:
        met((await read_reply(r))[0])
    except (asyncio.IncompleteReadError, ConnectionError):
        pass  # met as "closed" below
    asyncio.ensure_future(reopen_when_closed(reopen, i, r, w, pause=0))


async def reopen_when_closed(road, i, r, w, pause):
    try:
        while await r.read(65536):
            pass
    except ConnectionError:
        pass
    w.close()  # the descriptor, which the end of the stream leaves open
    writers.remove(w)
    if not ending:
        met("closed")
        await asyncio.sleep(pause)
        await client(road, i)


async def keepalive(i):
    r, w = await connect(i)
    w.write(b"GET /health HTTP/1.1\r\nHost: node\r\n\r\n")
    try:
        await read_reply(r)
    except (asyncio.IncompleteReadError, ConnectionError):
        return met("closed")
    idle.append((r, w))


async def burst(i):
    r, w = await connect(i)
    for n in range(3):
        w.write(("GET %s HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer %s\r\n\r\n" % (args.target, token(i))).encode())
        try:
            status, headers, _ = await read_reply(r)
        except (asyncio.IncompleteReadError, ConnectionError):
            return met("cut off")
        met(status)
        if headers.get("connection", "").lower() == "close":
            return  # the rest was never asked
    w.close()


idle = []
ending = False
hold_ended = asyncio.Event()


async def probe():
    """The status of /health from the probe address, or what stopped the ask."""
    step = "connect"
    try:
        r, w = await asyncio.wait_for(
            asyncio.open_connection(host, int(port), local_addr=(args.probe, 0)), 10)
        step = "reply"
        w.write(b"GET /health HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")
        status, _, _ = await asyncio.wait_for(read_reply(r), 10)
        w.close()
        return status
    except asyncio.TimeoutError:
        return step + " timeout"
    except (OSError, asyncio.IncompleteReadError) as e:
        return f"{step} {type(e).__name__}"


async def client(road, i):
    try:
        await road(i)
    except Exception as e:  # a connection that never got as far as the node
        met("error " + type(e).__name__)


async def main():
    global ending
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, hold_ended.set)
    asks = []
    if args.road == "trickle":
        await trickle()
    elif args.road == "ask":
        # A login every 7 s from each address stays within the login
        # limiter's one per 6 s, so a refusal is the node's room, not the
        # limiter's; taken in turn, the addresses ask often enough that one
        # refusal is not a loop's twentieth.
        loops = {"health": (ask_health, 0.2), "token": (ask_token, 0.5), "segment": (ask_segment, 0.5),
                 "relay": (ask_relay, 0.5), "login": (ask_login, 7 / login_sources())}
        asks = [asyncio.ensure_future(ask_loop(kind, *loops[kind])) for kind in args.ask.split(",")]
    else:
        road = {"ws": ws, "download": download, "relay": relay, "keepalive": keepalive,
                "burst": burst, "silent": silent, "offer": offer, "reopen": reopen}[args.road]
        clients = [client(road, i) for i in range(args.count)]
        if args.road != "burst":
            # In waves, as clients come: a listener's backlog is not the road.
            for at in range(0, len(clients), 100):
                await asyncio.gather(*clients[at:at + 100])
        else:
            await asyncio.gather(*clients)
    print(json.dumps({"held": args.count}), flush=True)
    probes = 5
    asked = answered = 0
    unanswered = []
    for _ in range(probes):
        status = await probe()
        answered += status == "200"
        if status != "200":
            unanswered.append(status)
        asked += 1
        try:
            await asyncio.wait_for(hold_ended.wait(), args.hold / probes)
            break
        except asyncio.TimeoutError:
            pass
    hold_ended.set()
    await asyncio.gather(*asks)
    if args.road == "keepalive":
        for r, w in idle:
            # A connection the node closed while idle reads as its end.
            met("closed" if r.at_eof() or w.is_closing() else "idle")
    ending = True
    for w in writers:
        w.close()
    print(json.dumps({"outcomes": outcomes, "health": answered, "probes": asked,
                      "unanswered": unanswered}), flush=True)


asyncio.run(main())
