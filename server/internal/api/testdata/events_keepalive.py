# Two python3-websockets event clients: one answers the server's pings as the
# library does, the other never does. Prints one line per check.
import asyncio
import json
import sys
import urllib.request

import websockets

base = sys.argv[1]
events_url = base.replace("http://", "ws://") + "/client-api/ws"


def get(path):
    with urllib.request.urlopen(base + path, timeout=20) as r:
        return r.read().decode()


async def main():
    # No pings of their own: only the server's pings and their pongs count.
    answering = await websockets.connect(events_url + "?user=a", ping_interval=None)
    silent = await websockets.connect(events_url + "?user=s", ping_interval=None)

    for ws in (answering, silent):  # the snapshot: three cameras
        for _ in range(3):
            await asyncio.wait_for(ws.recv(), 20)

    pings = []
    library_pong = answering.pong

    async def counted_pong(data=b""):
        pings.append(data)
        await library_pong(data)

    async def no_pong(data=b""):
        pass

    answering.pong = counted_pong
    silent.pong = no_pong

    try:
        await asyncio.wait_for(silent.recv(), 150)
        print("silent client got a message")
    except websockets.ConnectionClosed:
        print("silent client closed")
    except asyncio.TimeoutError:
        print("silent client still open")

    print("answering client answered a ping", len(pings) > 0)
    await asyncio.get_running_loop().run_in_executor(
        None, get, "/test/push?kind=user&id=a&type=still_open")
    try:
        m = await asyncio.wait_for(answering.recv(), 20)
        print("answering client", json.loads(m)["type"])
    except (websockets.ConnectionClosed, asyncio.TimeoutError) as e:
        print("answering client lost:", repr(e))
    await answering.close()


asyncio.run(main())
