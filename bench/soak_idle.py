#!/usr/bin/env python3
"""Holds N idle keep-alive connections to kavolind's web port for S seconds,
as apps that keep their connection between requests: each asks GET /api/info
once, then waits; every 60 s (spread over the connections) it asks again, so
the server's 120 s idle limit does not close it. A connection the server
closes while idle is opened again and counted. Sources are spread over
127.0.0.2.. so the cap per client address does not count.
Usage: soak_idle.py PORT N SECONDS   (prints one summary line at the end)"""
import selectors, socket, sys, time

port, n, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
REQUEST = b"GET /api/info HTTP/1.1\r\nHost: kavolin.local\r\n\r\n"
PING_EVERY, ANSWER_WITHIN = 60.0, 10.0

sel = selectors.DefaultSelector()
answers = errors = reopened = 0
first_errors = []


def error(text):
    global errors
    errors += 1
    if len(first_errors) < 5:
        first_errors.append(text)


class Conn:
    def __init__(self, i):
        self.i = i
        self.open()

    def open(self):
        self.sock = None
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_WITHIN,
                                         source_address=(f"127.0.0.{2 + self.i % 100}", 0))
        except OSError as e:
            error(f"connect: {e}")
            self.retry_at = time.monotonic() + 1
            return
        s.setblocking(False)
        self.sock, self.buf, self.asked_at, self.ping_at = s, b"", None, 0.0
        sel.register(s, selectors.EVENT_READ, self)
        self.ask()

    def ask(self):
        try:
            self.sock.sendall(REQUEST)
        except OSError as e:
            error(f"send: {e}")
            self.reopen()
            return
        self.asked_at = time.monotonic()

    def reopen(self):
        sel.unregister(self.sock)
        self.sock.close()
        self.open()

    def readable(self):
        global answers, reopened
        try:
            got = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError as e:
            got, why = b"", str(e)
        else:
            why = "closed by the server"
        if not got:
            if self.asked_at is not None:
                error(f"no answer: {why}")
            else:
                reopened += 1
            self.reopen()
            return
        self.buf += got
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return
        head = self.buf[:end].decode("latin-1").split("\r\n")
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        if len(self.buf) < end + 4 + length:
            return
        self.buf = self.buf[end + 4 + length:]
        status = head[0].split(" ")[1] if " " in head[0] else "?"
        if status == "200":
            answers += 1
        else:
            error(f"answer {head[0]}")
        self.asked_at = None
        # Spread over the interval, so the pings do not come as one burst.
        self.ping_at = time.monotonic() + PING_EVERY * (0.5 + (self.i % 100) / 100)


conns = [Conn(i) for i in range(n)]
stop_at = time.monotonic() + seconds
while time.monotonic() < stop_at:
    for key, _ in sel.select(timeout=0.2):
        key.data.readable()
    now = time.monotonic()
    for c in conns:
        if c.sock is None:
            if now >= c.retry_at:
                c.open()
        elif c.asked_at is not None:
            if now - c.asked_at > ANSWER_WITHIN:
                error("answer timed out")
                c.reopen()
        elif now >= c.ping_at:
            c.ask()

held = sum(1 for c in conns if c.sock is not None)
print(f"idle: {held}/{n} connections open at the end, {answers} answers, {errors} errors, "
      f"{reopened} closed while idle and opened again" + (f"; first errors: {first_errors}" if first_errors else ""))
