# A TLS server for one connection: records the SNI it was offered and answers
# one HTTP request (or sees the handshake fail), then exits.
# argv: certfile keyfile
import socket, ssl, sys

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
seen = []
ctx.sni_callback = lambda sock, name, c: seen.append(name)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen()
print(ls.getsockname()[1], flush=True)
ls.settimeout(20)
for _ in range(1):
    try:
        conn, _ = ls.accept()
    except socket.timeout:
        break
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        s.recv(65536)
        body = ("sni=%s" % seen[-1] if seen else "sni=none").encode()
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        s.close()
    except Exception:
        conn.close()
