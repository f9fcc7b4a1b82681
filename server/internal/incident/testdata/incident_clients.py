# Two python3-websockets clients of the node's event stream, one with every
# camera and one limited to a camera group. Each prints the incident pushes
# it gets, one line each as they come, and "done" once it has seen the
# incident titled "end".
import asyncio
import json
import sys

import websockets

base, token_all, token_lobby = sys.argv[1:4]
events_url = base.replace("http://", "ws://") + "/client-api/ws?token="


async def client(name, token):
    async with websockets.connect(events_url + token) as ws:
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 120))
            if not m["type"].startswith("incident"):
                continue
            d = m["data"]
            if d["title"] == "end":
                break
            line = " ".join([m["type"], d["status"], d["title"], "/", d.get("description", "")])
            if d.get("resolution"):
                line += " / " + d["resolution"]
            print(name, line, flush=True)
    print(name, "done", flush=True)


async def main():
    await asyncio.gather(client("all", token_all), client("lobby", token_lobby))


asyncio.run(main())
