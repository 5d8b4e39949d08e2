#!/usr/bin/python3
"""HTTP peers for the HTTP client's tests, on 127.0.0.1 with a port the
system picks. Prints "PORT <n>" once listening and serves until its standard
input closes.

  http_peer.py http [--tls CERT KEY] [--lb-answer TEXT]
                                       http.server: /echo, /redirect, /gone, /setcookie,
                                       /slow, /big?n=N, and TEXT as the answer
                                       to /kzt@lb@client@get@binding
  http_peer.py sse                     aiohttp: /events, an endless event stream
  http_peer.py socks4a                 a SOCKS 4A proxy (danted has no 4A names);
                                       prints "CONNECT host:port" per tunnel
  http_peer.py socks5 USER:PASSWORD    a SOCKS 5 proxy that asks for that user name
                                       and password (danted checks system accounts);
                                       prints "CONNECT host:port" per tunnel and
                                       "REFUSED user" per wrong sign-in
"""
import json
import sys
import threading
import time

# The bound of every wait for something that must happen (a connect, an
# answer, a read); it only matters when a run fails, so it is generous.
EVENT_BOUND = 60  # seconds


def wait_for_stdin_then(stop):
    def run():
        sys.stdin.read()
        stop()
    threading.Thread(target=run, daemon=True).start()


def http_main(args):
    import http.server
    import ssl
    from urllib.parse import urlparse, parse_qs

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, code, body, ctype="text/plain; charset=utf-8", extra=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def handle_any(self):
            url = urlparse(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if url.path == "/echo":
                out = {
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                }
                self.reply(200, json.dumps(out), "application/json")
            elif url.path == "/redirect":
                self.reply(302, "moved", extra=[("Location", "/echo")])
            elif url.path == "/setcookie":
                self.reply(200, "set", extra=[("Set-Cookie", "kzt=crumb; Path=/")])
            elif url.path == "/gone":
                self.reply(404, "gone")
            elif url.path == "/slow":
                time.sleep(10)
                self.reply(200, "late")
            elif url.path == "/kzt@lb@client@get@binding":
                self.reply(200, lb_answer, "application/json")
            elif url.path == "/big":
                n = int(parse_qs(url.query).get("n", ["0"])[0])
                self.reply(200, b"x" * n, "application/octet-stream")
            else:
                self.reply(400, "unknown path")

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any
        do_HEAD = do_OPTIONS = do_TRACE = handle_any

    lb_answer = ""
    if "--lb-answer" in args:
        at = args.index("--lb-answer")
        lb_answer = args[at + 1]
        del args[at:at + 2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args[:1] == ["--tls"]:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args[1], args[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    wait_for_stdin_then(server.shutdown)
    server.serve_forever()


def sse_main(args):
    import asyncio
    from aiohttp import web

    async def events(request):
        resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await resp.prepare(request)
        await resp.write(("data: accept=%s\n\n" % request.headers.get("Accept", "")).encode())
        try:
            for i in range(1, 2000):
                await asyncio.sleep(0.02)
                await resp.write(("data: %d\n\n" % i).encode())
        except (ConnectionResetError, asyncio.CancelledError):
            print("CLOSED", flush=True)
            raise
        return resp

    async def main():
        app = web.Application()
        app.router.add_get("/events", events)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print("PORT", port, flush=True)
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        wait_for_stdin_then(lambda: loop.call_soon_threadsafe(done.set_result, None))
        await done
        await runner.cleanup()

    asyncio.run(main())


def pipe(a, b):
    import socket
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve_proxy(serve):
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT", listener.getsockname()[1], flush=True)
    wait_for_stdin_then(lambda: listener.shutdown(socket.SHUT_RDWR))
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            break
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def socks5_main(args):
    import socket
    user, _, password = args[0].partition(":")

    def exactly(conn, n):
        data = conn.recv(n, socket.MSG_WAITALL)
        if len(data) != n:
            raise ValueError("short read")
        return data

    def serve(conn):
        try:
            version, count = exactly(conn, 2)
            methods = exactly(conn, count)
            if version != 5 or 2 not in methods:
                conn.sendall(b"\5\xff")
                conn.close()
                return
            conn.sendall(b"\5\2")
            sub, ulen = exactly(conn, 2)
            got_user = exactly(conn, ulen).decode()
            got_password = exactly(conn, exactly(conn, 1)[0]).decode()
            if sub != 1 or got_user != user or got_password != password:
                print("REFUSED", got_user, flush=True)
                conn.sendall(b"\1\1")
                conn.close()
                return
            conn.sendall(b"\1\0")
            version, command, _, kind = exactly(conn, 4)
            if kind == 1:
                host = socket.inet_ntoa(exactly(conn, 4))
            elif kind == 3:
                host = exactly(conn, exactly(conn, 1)[0]).decode()
            else:
                host = socket.inet_ntop(socket.AF_INET6, exactly(conn, 16))
            port = int.from_bytes(exactly(conn, 2), "big")
            upstream = socket.create_connection((host, port), timeout=EVENT_BOUND)
            upstream.settimeout(None)
            print("CONNECT %s:%d" % (host, port), flush=True)
            conn.sendall(b"\5\0\0\1" + b"\0" * 6)
            threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
            pipe(conn, upstream)
        except (OSError, ValueError):
            conn.close()

    serve_proxy(serve)


def socks4a_main(args):
    import socket

    def read_until_nul(conn):
        out = b""
        while len(out) < 256:
            c = conn.recv(1)
            if not c or c == b"\0":
                return out
            out += c
        raise ValueError("field too long")

    def serve(conn):
        try:
            head = conn.recv(8, socket.MSG_WAITALL)
            if len(head) != 8 or head[0] != 4 or head[1] != 1:
                conn.close()
                return
            port = int.from_bytes(head[2:4], "big")
            ip = head[4:8]
            read_until_nul(conn)  # user id
            if ip[:3] == b"\0\0\0" and ip[3] != 0:
                host = read_until_nul(conn).decode()
            else:
                host = socket.inet_ntoa(ip)
            upstream = socket.create_connection((host, port), timeout=EVENT_BOUND)
            upstream.settimeout(None)
            print("CONNECT %s:%d" % (host, port), flush=True)
            conn.sendall(b"\0\x5a" + b"\0" * 6)
            threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
            pipe(conn, upstream)
        except (OSError, ValueError):
            conn.close()

    serve_proxy(serve)


if __name__ == "__main__":
    {"http": http_main, "sse": sse_main, "socks4a": socks4a_main,
     "socks5": socks5_main}[sys.argv[1]](sys.argv[2:])
