# python3-websockets as event clients of a node's event stream, each with the
# access token of an account of its own in the query, as a browser sends it.
# The test's control server changes camera statuses, pushes messages and
# counts the hub's clients. Prints one line per check.
#
# The one argument is JSON: "node" and "control" (URLs), "cameras" (name by
# id) and "clients" ({"token", "id"} of "everyone", "lobby" (limited to the
# lobby's cameras), "slow" and "no_live_view").
import asyncio
import json
import sys
import urllib.error
import urllib.request

import websockets

args = json.loads(sys.argv[1])
names = args["cameras"]
ids = {name: i for i, name in names.items()}
clients = args["clients"]
events_url = args["node"].replace("http://", "ws://") + "/client-api/ws"


def get(url, timeout):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


async def fetch(url, timeout=20):
    return await asyncio.get_running_loop().run_in_executor(None, get, url, timeout)


async def call(path, timeout=20):
    return await fetch(args["control"] + path, timeout)


def connect(who, **options):
    return websockets.connect(events_url + "?token=" + clients[who]["token"], **options)


def user(who):
    return clients[who]["id"]


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 30))


def describe(m):
    if m["type"] == "camera_status":
        return names.get(m["data"]["camera_id"], "?") + ":" + m["data"]["state"]
    return m["type"]


async def until_end(ws):
    got = []
    while True:
        m = describe(await recv(ws))
        if m == "end":
            return got
        got.append(m)


async def main():
    # Not an upgrade: without a token the token check answers, with one the
    # upgrader does.
    for label, query in (("plain GET without a token", ""),
                         ("plain GET", "?token=" + clients["everyone"]["token"])):
        try:
            await fetch(args["node"] + "/client-api/ws" + query)
            print(label, "answered")
        except urllib.error.HTTPError as e:
            print(label, e.code)

    try:
        refused = await connect("no_live_view")
        print("without live_view: connected")
        await refused.close()
    except websockets.exceptions.InvalidStatusCode as e:
        print("without live_view: refused", e.status_code)

    everything = await connect("everyone")
    restricted = await connect("lobby")

    # The snapshots, then nothing more before the marker.
    snap_all = sorted([describe(await recv(everything)) for _ in range(3)])
    snap_restricted = [describe(await recv(restricted))]
    await call("/test/push?kind=all&type=end")
    print("unrestricted snapshot", *snap_all, "|", *await until_end(everything))
    print("restricted snapshot", *snap_restricted, "|", *await until_end(restricted))

    # Status changes come from the watcher's next pass.
    await call(f"/test/status?camera={ids['door']}&state=error&err=401")
    await call(f"/test/status?camera={ids['yard']}&state=error&err=timeout")
    got = sorted([describe(await recv(everything)) for _ in range(2)])
    await call(f"/test/push?kind=user&id={user('lobby')}&type=to_u2")
    await call("/test/push?kind=all&type=end")
    print("unrestricted pushes", *got, "|", *await until_end(everything))
    print("restricted pushes", *await until_end(restricted))

    pong = await restricted.ping(b"are you there")
    await asyncio.wait_for(pong, 20)
    print("pong")

    await restricted.send("x" * 512)
    await call(f"/test/push?kind=user&id={user('lobby')}&type=after_512")
    print("after 512 bytes", describe(await recv(restricted)))
    await restricted.send("x" * 600)
    try:
        await asyncio.wait_for(restricted.recv(), 20)
        print("600 bytes: still open")
    except websockets.ConnectionClosed as e:
        print("600 bytes: closed", e.rcvd.code if e.rcvd else "without close frame")

    # A client that stops reading: its socket fills, then its queue of 64.
    slow = await connect("slow", max_queue=1, read_limit=1024)
    for _ in range(400):
        if int(await call("/test/count")) == 2:
            break
        await asyncio.sleep(0.05)
    # 128 MB through the hub takes a loaded machine's sanitizer build a while;
    # a push that waited on the slow client would outlast even this.
    await call(f"/test/flood?id={user('slow')}&n=1000&size=131072", timeout=150)
    dropped = False
    for _ in range(400):
        if int(await call("/test/count")) == 1:
            dropped = True
            break
        await asyncio.sleep(0.05)
    print("slow client dropped", dropped)
    await call(f"/test/push?kind=user&id={user('everyone')}&type=still_served")
    print("other client", describe(await recv(everything)))
    seq = []
    try:
        while True:
            m = await recv(slow)
            if m["type"] == "flood":
                seq.append(m["data"]["i"])
    except websockets.ConnectionClosed:
        pass
    in_order = seq == list(range(len(seq)))
    print("slow client: flood in order", in_order, "cut short", len(seq) < 1000, "then closed")

    await everything.close()
    await slow.close()


asyncio.run(main())
