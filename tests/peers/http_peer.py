#!/usr/bin/python3
"""HTTP peers for the HTTP client's tests, on 127.0.0.1 with a port the
system picks. Prints "PORT <n>" once listening and serves until its standard
input closes.

  http_peer.py http [--tls CERT KEY]   http.server: /echo, /redirect, /gone,
                                       /slow, /big?n=N
  http_peer.py sse                     aiohttp: /events, an endless event stream
"""
import json
import sys
import threading
import time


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
            elif url.path == "/gone":
                self.reply(404, "gone")
            elif url.path == "/slow":
                time.sleep(10)
                self.reply(200, "late")
            elif url.path == "/big":
                n = int(parse_qs(url.query).get("n", ["0"])[0])
                self.reply(200, b"x" * n, "application/octet-stream")
            else:
                self.reply(400, "unknown path")

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any
        do_HEAD = do_OPTIONS = do_TRACE = handle_any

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


if __name__ == "__main__":
    {"http": http_main, "sse": sse_main}[sys.argv[1]](sys.argv[2:])
