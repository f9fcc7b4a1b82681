# A python3-websockets client run against our server; prints one line per check.
import asyncio, sys
import websockets

async def main(url):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send("hello")
        print("text", await ws.recv())
        await ws.send(b"\x00\x01\x02")
        print("binary", (await ws.recv()).hex())
        pong = await ws.ping(b"client-ping")
        await asyncio.wait_for(pong, 5)
        print("pong ok")
        await ws.send("x" * 600)  # over the server's 512-byte limit
        try:
            await asyncio.wait_for(ws.recv(), 5)
            print("no close")
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else "none")

asyncio.run(main(sys.argv[1]))
