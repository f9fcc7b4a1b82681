# A client of a node's event stream (python3-websockets): prints "connected"
# once the stream is open, then the data of the first message of <type> whose
# <key> is <value> as one JSON line, and exits; exits 1 after two minutes.
#
#   events_wait.py <api base> <access token> <type> <key> <value>
import asyncio
import json
import sys

import websockets


async def main(base, token, want, key, value):
    url = base.replace("http://", "ws://") + "/client-api/ws?token=" + token
    async with websockets.connect(url) as ws:
        print("connected", flush=True)
        while True:
            m = json.loads(await ws.recv())
            data = m.get("data") or {}
            if m.get("type") == want and str(data.get(key)) == value:
                print(json.dumps(data, ensure_ascii=False), flush=True)
                return


try:
    asyncio.run(asyncio.wait_for(main(*sys.argv[1:6]), 120))
except asyncio.TimeoutError:
    print("timeout", flush=True)
    sys.exit(1)
