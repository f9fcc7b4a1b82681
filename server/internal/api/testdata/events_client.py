# python3-websockets as event clients of the node's event stream. The server
# under test offers /test/* helpers to change camera statuses, push messages
# and count the hub's clients. Prints one line per check.
import asyncio
import json
import sys
import urllib.error
import urllib.request

import websockets

base, door, yard, ghost, lobby = sys.argv[1:6]
names = {door: "door", yard: "yard", ghost: "ghost"}
events_url = base.replace("http://", "ws://") + "/client-api/ws"


def get(path):
    with urllib.request.urlopen(base + path, timeout=20) as r:
        return r.read().decode()


async def call(path):
    return await asyncio.get_running_loop().run_in_executor(None, get, path)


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
    # Not an upgrade: the upgrader answers it.
    try:
        await call("/client-api/ws")
        print("plain GET answered")
    except urllib.error.HTTPError as e:
        print("plain GET", e.code)

    everything = await websockets.connect(events_url + "?user=u1&group=g1")
    restricted = await websockets.connect(f"{events_url}?user=u2&group=g2&cg={lobby}")

    # The snapshots, then nothing more before the marker.
    snap_all = sorted([describe(await recv(everything)) for _ in range(3)])
    snap_restricted = [describe(await recv(restricted))]
    await call("/test/push?kind=all&type=end")
    print("unrestricted snapshot", *snap_all, "|", *await until_end(everything))
    print("restricted snapshot", *snap_restricted, "|", *await until_end(restricted))

    # Status changes come from the watcher's next pass.
    await call(f"/test/status?camera={door}&state=error&err=401")
    await call(f"/test/status?camera={yard}&state=error&err=timeout")
    got = sorted([describe(await recv(everything)) for _ in range(2)])
    await call("/test/push?kind=user&id=u2&type=to_u2")
    await call("/test/push?kind=all&type=end")
    print("unrestricted pushes", *got, "|", *await until_end(everything))
    print("restricted pushes", *await until_end(restricted))

    pong = await restricted.ping(b"are you there")
    await asyncio.wait_for(pong, 20)
    print("pong")

    await restricted.send("x" * 512)
    await call("/test/push?kind=user&id=u2&type=after_512")
    print("after 512 bytes", describe(await recv(restricted)))
    await restricted.send("x" * 600)
    try:
        await asyncio.wait_for(restricted.recv(), 20)
        print("600 bytes: still open")
    except websockets.ConnectionClosed as e:
        print("600 bytes: closed", e.rcvd.code if e.rcvd else "without close frame")

    # A client that stops reading: its socket fills, then its queue of 64.
    slow = await websockets.connect(events_url + "?user=slow", max_queue=1, read_limit=1024)
    for _ in range(400):
        if int(await call("/test/count")) == 2:
            break
        await asyncio.sleep(0.05)
    await call("/test/flood?id=slow&n=1000&size=131072")
    dropped = False
    for _ in range(400):
        if int(await call("/test/count")) == 1:
            dropped = True
            break
        await asyncio.sleep(0.05)
    print("slow client dropped", dropped)
    await call("/test/push?kind=user&id=u1&type=still_served")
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
