#!/usr/bin/python3
"""A TLS client that controls how its ciphertext reaches the wire.

tls_split_peer.py HOST PORT CAFILE MODE MESSAGE [CHUNK DELAY_MS [COUNT]]

TLS runs over memory BIOs, so every byte of ciphertext (handshake and
records) is written by this script: in CHUNK-byte TCP segments with DELAY_MS
between them (TCP_NODELAY), so records arrive split across segments.
MODE:
  echo   send MESSAGE, print the first len(MESSAGE) bytes read back, close TLS
  reset  send MESSAGE, read it back, then send half of a record and reset
  sink   send MESSAGE, then read COUNT bytes and print "sunk: <count>"
  stall  send MESSAGE, then read nothing for COUNT milliseconds and leave
  upgrade  a WebSocket upgrade right behind the last handshake message, then
         after DELAY_MS a text frame of MESSAGE; prints "echo: <text>" from
         the frame that comes back
  upgrades  COUNT upgrades on connections one after another, the i-th with
         the text "MESSAGE i" and a pause of i % 3 ms
  hello  send the ClientHello and nothing more; prints "closed" once the
         server has ended the connection
Prints "echo: <text>" (echo, reset) and then "done", or "error: <reason>".
"""
import fcntl
import socket
import ssl
import struct
import sys
import termios
import time

# The bound of every wait for something that must happen (a connect, an
# answer, a read); it only matters when a run fails, so it is generous.
EVENT_BOUND = 60  # seconds


def wait_read_by_peer(sock, limit=30.0):
    """Returns once the server (a socket on this machine) has read every byte
    sent on sock: none left in sock's send queue or in the server's receive
    queue, as /proc/net/tcp shows it. Bounded by limit seconds (a failure
    detector: it then returns anyway)."""
    def endpoint(address):
        host, port = address[0], address[1]
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(host))[0], port)
    near, far = endpoint(sock.getsockname()), endpoint(sock.getpeername())

    def unread():
        queued = struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0" * 4))[0]
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[1] == far and fields[2] == near:
                    return queued + int(fields[4].split(":")[1], 16)
        return queued
    deadline = time.monotonic() + limit
    while unread() > 0 and time.monotonic() < deadline:
        time.sleep(0.001)


def upgrade(tls, flush, pump, message, delay):
    tls.write(b"GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Sec-WebSocket-Version: 13\r\n\r\n")
    flush()  # the last handshake message and the request in one segment
    time.sleep(delay)
    payload = message.encode()
    mask = b"\x01\x02\x03\x04"
    tls.write(bytes([0x81, 0x80 | len(payload)]) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    flush()
    got = b""
    while True:
        try:
            piece = tls.read(65536)
        except ssl.SSLWantReadError:
            pump()
            continue
        if not piece:
            raise ConnectionError("the server ended TLS")
        got += piece
        head, sep, rest = got.partition(b"\r\n\r\n")
        if sep and len(rest) >= 2 and len(rest) >= 2 + (rest[1] & 0x7F):
            print("echo: " + rest[2:2 + (rest[1] & 0x7F)].decode(), flush=True)
            return


def main():
    host, port, cafile, mode, message = sys.argv[1:6]
    chunk = int(sys.argv[6]) if len(sys.argv) > 6 else 1 << 16
    delay = (int(sys.argv[7]) if len(sys.argv) > 7 else 0) / 1000.0
    count = int(sys.argv[8]) if len(sys.argv) > 8 else 0
    if mode == "upgrades":
        # COUNT upgrades one after another, the i-th with MESSAGE i and a
        # pause of i % 3 ms (DELAY_MS is not used).
        for i in range(count):
            session(host, port, cafile, "upgrade", "%s %d" % (message, i), chunk, (i % 3) / 1000.0, 0)
        return
    session(host, port, cafile, mode, message, chunk, delay, count)


def session(host, port, cafile, mode, message, chunk, delay, count):
    ctx = ssl.create_default_context(cafile=cafile)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    sock = socket.create_connection((host, int(port)), timeout=EVENT_BOUND)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def flush(limit=None):
        data = outgoing.read()
        if limit is not None:
            data = data[:limit]
        for i in range(0, len(data), chunk):
            sock.sendall(data[i:i + chunk])
            if delay:
                time.sleep(delay)

    def pump():
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed the connection")
        incoming.write(data)

    if mode == "hello":
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        flush()
        while sock.recv(65536):  # the server's first flight, then its close
            pass
        print("closed", flush=True)
        return
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            pump()
    if mode == "upgrade":
        upgrade(tls, flush, pump, message, delay)
        sock.close()
        print("done", flush=True)
        return
    flush()
    tls.write(message.encode())
    flush()
    if mode == "stall":
        time.sleep(count / 1000.0)
        sock.close()
        print("done", flush=True)
        return
    if mode == "sink":
        total = 0
        while total < count:
            try:
                piece = tls.read(65536)
            except ssl.SSLWantReadError:
                flush()
                pump()
                continue
            if not piece:
                raise ConnectionError("the server ended TLS")
            total += len(piece)
        print("sunk: %d" % total, flush=True)
        print("port: %d" % sock.getsockname()[1], flush=True)
        sock.close()
        print("done", flush=True)
        return
    got = b""
    while len(got) < len(message):
        try:
            piece = tls.read(len(message) - len(got))
        except ssl.SSLWantReadError:
            flush()
            pump()
            continue
        if not piece:
            raise ConnectionError("the server ended TLS")
        got += piece
    print("echo: " + got.decode(), flush=True)
    if mode == "reset":
        tls.write(b"x" * 200)
        data = outgoing.read()
        sock.sendall(data[: len(data) // 2])
        wait_read_by_peer(sock)  # the reset comes in the middle of a record the server has read
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
    else:
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        flush()
        sock.close()
    print("done", flush=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test reads the reason
        print("error: %s" % e, flush=True)
        sys.exit(1)
