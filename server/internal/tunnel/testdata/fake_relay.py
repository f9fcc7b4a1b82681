#!/usr/bin/python3
"""A relay for the tunnel's peer tests, on 127.0.0.1 only.

Accepts the node's WebSocket (ws, or wss with --cert/--key), records its
handshake headers, relays three HTTP requests and maps every connection of its
TCP listener to a TCP stream. With --password it then logs in as "admin"
through the tunnel, asks an authenticated route with and without the token
and opens the events WebSocket with it. Writes "<ws port> <tcp port>" to
--ports and one JSON line per event to --record.
"""
import argparse
import asyncio
import http
import json
import os
import ssl
import struct

import logging

import websockets
from websockets.datastructures import Headers

logging.basicConfig(level=logging.WARNING)

HTTP_REQUEST, HTTP_RESPONSE = 1, 2
WS_OPEN, WS_DATA, WS_CLOSE = 3, 4, 5
TCP_OPEN, TCP_DATA, TCP_CLOSE = 6, 7, 8
REQUESTS = {
    1: b"GET /health HTTP/1.1\r\nHost: relay\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n",
    2: b"POST /internal/cluster/join HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n{}",
    3: b"GET /client-api/../internal/sync/seq HTTP/1.1\r\nHost: relay\r\n\r\n",
}


def frame(kind, stream_id, payload=b""):
    return struct.pack(">BI", kind, stream_id) + payload


class Relay:
    def __init__(self, args):
        self.args = args
        self.record_file = open(args.record, "a", buffering=1)
        self.node = None
        self.next_id = 100
        self.tcp = {}  # stream id -> (reader, writer)
        self.opened = {}  # stream id -> set once the node has answered the open
        self.replies = {}  # stream id -> future of the node's HTTP response

    def record(self, **event):
        self.record_file.write(json.dumps(event) + "\n")

    async def refuse(self, path, headers):
        if self.args.refuse:
            return (http.HTTPStatus(self.args.refuse), Headers(), b"refused\n")
        return None

    async def serve_node(self, ws, path=None):
        self.node = ws
        headers = {k: ws.request_headers.get(k, "") for k in ("X-Cluster-ID", "X-Node-ID", "Authorization")}
        self.record(event="connect", headers=headers)
        for sid, req in REQUESTS.items():
            await ws.send(frame(HTTP_REQUEST, sid, req))
        session = asyncio.ensure_future(self.session(ws)) if self.args.password else None
        try:
            async for msg in ws:
                kind, sid = struct.unpack(">BI", msg[:5])
                payload = msg[5:]
                if kind == HTTP_RESPONSE:
                    self.record(event="http", id=sid, payload=payload.decode("latin-1"))
                    if sid in self.replies:
                        self.replies.pop(sid).set_result(payload)
                elif kind == WS_OPEN:
                    self.record(event="ws_open", id=sid)
                elif kind == WS_DATA:
                    self.record(event="ws_data", id=sid, type=payload[0],
                                payload=payload[1:].decode("latin-1"))
                    # One event is enough: the relay's client leaves.
                    await ws.send(frame(WS_CLOSE, sid))
                elif kind == WS_CLOSE:
                    self.record(event="ws_close", id=sid, payload=payload.decode("latin-1"))
                elif kind == TCP_DATA and sid in self.tcp:
                    self.tcp[sid][1].write(payload)
                elif kind == TCP_CLOSE and sid in self.tcp:
                    self.tcp.pop(sid)[1].close()
                elif kind == TCP_OPEN and sid in self.opened:
                    self.opened[sid].set()
        finally:
            self.node = None
            if session:
                session.cancel()

    async def request(self, ws, sid, req):
        self.replies[sid] = asyncio.get_running_loop().create_future()
        await ws.send(frame(HTTP_REQUEST, sid, req))
        return await self.replies[sid]

    async def session(self, ws):
        body = json.dumps({"login": "admin", "password": self.args.password}).encode()
        login = await self.request(
            ws, 4, b"POST /client-api/auth/login HTTP/1.1\r\nHost: relay\r\n"
            b"X-Forwarded-For: 198.51.100.7, 203.0.113.9\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        token = json.loads(login.split(b"\r\n\r\n", 1)[1])["access_token"].encode()
        route = b"GET /client-api/remote-access HTTP/1.1\r\nHost: relay\r\n"
        await self.request(ws, 5, route + b"Authorization: Bearer " + token + b"\r\n\r\n")
        await self.request(ws, 6, route + b"\r\n")
        await ws.send(frame(WS_OPEN, 7,
                            b"GET /client-api/ws HTTP/1.1\r\nHost: relay\r\n"
                            b"Authorization: Bearer " + token + b"\r\nUpgrade: websocket\r\n"
                            b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))

    async def serve_tcp(self, reader, writer):
        if self.node is None:
            writer.close()
            return
        sid = self.next_id
        self.next_id += 1
        self.tcp[sid] = (reader, writer)
        self.opened[sid] = asyncio.Event()
        node = self.node
        await node.send(frame(TCP_OPEN, sid))
        try:
            # The node drops data for a stream it has not opened yet.
            await self.opened[sid].wait()
            while data := await reader.read(65536):
                await node.send(frame(TCP_DATA, sid, data))
        finally:
            if self.tcp.pop(sid, None) is not None:
                await node.send(frame(TCP_CLOSE, sid))

    async def main(self):
        tls = None
        if self.args.cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(self.args.cert, self.args.key)
        ws_server = await websockets.serve(self.serve_node, "127.0.0.1", 0, ssl=tls,
                                           process_request=self.refuse, max_size=None,
                                           ping_interval=None)
        tcp_server = await asyncio.start_server(self.serve_tcp, "127.0.0.1", 0)
        ws_port = ws_server.sockets[0].getsockname()[1]
        tcp_port = tcp_server.sockets[0].getsockname()[1]
        with open(self.args.ports + ".tmp", "w") as f:
            f.write(f"{ws_port} {tcp_port}\n")
        os.rename(self.args.ports + ".tmp", self.args.ports)
        await asyncio.Future()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--ports", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--refuse", type=int, default=0)
    p.add_argument("--password")
    asyncio.run(Relay(p.parse_args()).main())
