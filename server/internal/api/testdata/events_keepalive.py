# Two python3-websockets event clients of a node, each with the access token
# of an account of its own: one answers the server's pings as the library
# does, the other never does. Prints one line per check.
#
# The one argument is JSON: "node" and "control" (URLs) and "clients"
# ({"token", "id"} of "answering" and "silent").
import asyncio
import json
import sys
import urllib.request

import websockets

args = json.loads(sys.argv[1])
clients = args["clients"]
events_url = args["node"].replace("http://", "ws://") + "/client-api/ws"


def get(url):
    with urllib.request.urlopen(url, timeout=20) as r:
        return r.read().decode()


def connect(who):
    # No pings of their own: only the server's pings and their pongs count.
    return websockets.connect(events_url + "?token=" + clients[who]["token"],
                              ping_interval=None)


async def main():
    answering = await connect("answering")
    silent = await connect("silent")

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
        None, get,
        args["control"] + "/test/push?kind=user&id=" + clients["answering"]["id"] +
        "&type=still_open")
    try:
        m = await asyncio.wait_for(answering.recv(), 20)
        print("answering client", json.loads(m)["type"])
    except (websockets.ConnectionClosed, asyncio.TimeoutError) as e:
        print("answering client lost:", repr(e))
    await answering.close()


asyncio.run(main())
