# A python3-websockets server for our dialler: echoes, pings the client once,
# and closes with the code and reason the client asks for ("close CODE REASON").
# argv: seconds [certfile keyfile] (with a certificate it serves wss).
import asyncio, ssl, sys
import websockets

async def handler(ws):
    try:
        async for msg in ws:
            if isinstance(msg, str) and msg.startswith("close "):
                _, code, reason = msg.split(" ", 2)
                await ws.close(int(code), reason)
                return
            if msg == "ping-me":
                await ws.ping(b"server-ping")
                continue
            await ws.send(msg)
    except websockets.ConnectionClosed as e:
        print("client closed", e.rcvd.code if e.rcvd else 1006, flush=True)
        return
    print("client closed", ws.close_code, ws.close_reason, flush=True)

async def main():
    tls = None
    if len(sys.argv) > 3:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ssl=tls) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 20)

asyncio.run(main())
