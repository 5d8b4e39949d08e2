#!/usr/bin/env python3
"""idle_connections.py SERVER [CONNECTIONS] [SECONDS] [-- SERVER ARGS...]

Starts SERVER (an echo server taking PORT as its first argument, such as
kzt-echo-server), opens CONNECTIONS upgraded WebSocket connections to it on
127.0.0.1 and leaves them idle. Prints the server's threads, resident memory
(in all and per connection over the empty server) and the CPU it used while
the connections sat idle for SECONDS, then checks that one connection still
echoes and stops the server. Loopback only; bounded in count and time.
"""
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import time

UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def masked_text(payload):
    mask = b"\x01\x02\x03\x04"
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + body


def open_connections(port, count, deadline):
    """Opens and upgrades COUNT connections, many at a time."""
    sel = selectors.DefaultSelector()
    done, pending = [], {}
    started = 0
    while len(done) < count and time.monotonic() < deadline:
        while started < count and len(pending) < 256:
            s = socket.socket()
            s.connect(("127.0.0.1", port))
            s.sendall(UPGRADE)
            s.setblocking(False)
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
            started += 1
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("a connection was refused")
            pending[s] += chunk
            if b"\r\n\r\n" in pending[s]:
                if not pending[s].startswith(b"HTTP/1.1 101"):
                    raise SystemExit("upgrade refused: " + pending[s][:80].decode("latin-1"))
                sel.unregister(s)
                del pending[s]
                done.append(s)
    return done


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    server = args[0]
    count = int(args[1]) if len(args) > 1 else 10000
    seconds = float(args[2]) if len(args) > 2 else 10
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    proc = subprocess.Popen([server, "0"] + extra, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        port = int(line.split()[-1])
        time.sleep(0.5)
        base_rss = status(proc.pid, "VmRSS")
        base_threads = status(proc.pid, "Threads")
        conns = open_connections(port, count, time.monotonic() + 300)
        if len(conns) < count:
            raise SystemExit(f"only {len(conns)} of {count} connections opened")
        time.sleep(2)  # let the handshakes settle
        threads = status(proc.pid, "Threads")
        rss = status(proc.pid, "VmRSS")
        before = cpu_seconds(proc.pid)
        time.sleep(seconds)
        used = cpu_seconds(proc.pid) - before
        print(f"connections        {count}")
        print(f"threads            {threads} (empty server {base_threads})")
        print(f"resident KiB       {rss} (empty server {base_rss}), "
              f"{(rss - base_rss) / count:.1f} KiB per connection")
        print(f"CPU at idle        {used:.3f} s over {seconds:.0f} s = "
              f"{100 * used / seconds:.2f}% of one core")
        probe = conns[0]
        probe.setblocking(True)
        probe.settimeout(10)
        probe.sendall(masked_text(b"still there"))
        echoed = probe.recv(64)
        print("echo after idling  " + ("ok" if b"still there" in echoed else "FAILED"))
        for s in conns:
            s.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    main()
