#!/usr/bin/env python3
"""Opens N TLS connections to the remote port, makes one request on each and
keeps them open; prints kavolind's resident memory before and after and the
growth per connection. Sources are spread over 127.0.0.2.. so that caps per
client address do not stop the run.
Usage: https_idle.py PID PORT N PROTO   (PROTO: http/1.1 or h2)"""
import socket, ssl, struct, sys, time

pid, port, n, proto = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols([proto])

# GET / on stream 1: :method GET, :scheme https, :path / from the static
# table, :authority "x" as a literal.
H2_REQUEST = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + struct.pack(">I", 0)[1:] + b"\x04\x00" + struct.pack(">I", 0)
              + struct.pack(">I", 6)[1:] + b"\x01\x05" + struct.pack(">I", 1) + b"\x82\x87\x84\x41\x01x")

def one(i):
    raw = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{2 + i % 100}", 0))
    s = ctx.wrap_socket(raw)
    if s.selected_alpn_protocol() != proto:
        raise SystemExit(f"ALPN chose {s.selected_alpn_protocol()}")
    if proto == "h2":
        s.sendall(H2_REQUEST)
    else:
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(5)
    s.recv(65536)
    return s

time.sleep(1)
before = rss_kib()
conns = [one(i) for i in range(n)]
time.sleep(2)
# Drain what arrived after the first read, so the server's side is idle.
for s in conns:
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
    except (ssl.SSLWantReadError, BlockingIOError):
        pass
time.sleep(1)
after = rss_kib()
print(f"{proto}: {n} idle TLS connections, RSS {before} KiB -> {after} KiB: {(after - before) / n:.1f} KiB each (goal <= 64)")
for s in conns:
    s.close()
