# Opens N idle keep-alive connections (each after one request) and holds them
# until stdin closes. argv: port count
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /json HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    socks.append(s)
print("open", len(socks), flush=True)
sys.stdin.read()
