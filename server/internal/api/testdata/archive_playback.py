# python3-websockets as an archive player: "start" at argv[3], then "seek" to
# argv[4]; each stream's binary messages saved as one file in argv[5]
# (start.mp4, seek.mp4). Prints one line per message: its text, or "init" /
# "part".
import asyncio
import json
import sys

import websockets

url, token, start, seek, out = sys.argv[1:6]


async def stream(ws, action, at, path):
    await ws.send(json.dumps({"action": action, "from": at}))
    with open(path, "wb") as f:
        while True:
            m = await asyncio.wait_for(ws.recv(), 60)
            if isinstance(m, bytes):
                f.write(m)
                print(action, "init" if m[4:8] == b"ftyp" else "part")
                continue
            print(action, m)
            if json.loads(m).get("event") in ("ended", "error"):
                return


async def main():
    headers = {"Authorization": "Bearer " + token}
    async with websockets.connect(url, extra_headers=headers, max_size=None) as ws:
        await stream(ws, "start", start, out + "/start.mp4")
        await stream(ws, "seek", seek, out + "/seek.mp4")


asyncio.run(main())
