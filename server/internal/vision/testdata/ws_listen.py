#!/usr/bin/python3
"""Connects to the node's event stream and prints the data of the first
message of the given type as one JSON line, then exits.

usage: ws_listen.py <ws url with token> <type>
"""
import asyncio
import json
import sys

import websockets


async def main(url, want):
    async with websockets.connect(url) as ws:
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 120))
            if m.get("type") == want:
                print(json.dumps(m.get("data")), flush=True)
                return


asyncio.run(main(sys.argv[1], sys.argv[2]))
