#!/usr/bin/python3
"""kzt-http-server end to end: curl fetches files and tries to climb out of
the document root, uploads multipart bodies, and headless Chromium runs the
built-in test page over WebSocket and over the Server-Sent-Events fallback.

  kzt_http_server_e2e.py <path of kzt-http-server> [--engine epoll]
                        [files|uploads|forward|browser|browser_h2|http2|https|h2limits]

With --engine epoll every server runs on the epoll engine (two IO threads)
instead of a thread per connection.

The http2 part speaks HTTP/2 with prior knowledge on the same port: curl,
nghttp (nghttp2-client) and raw frames made with python3-h2.

The https part starts the server with --tls and a certificate made for the
run: curl over HTTP/1.1 and over HTTP/2 by ALPN, nghttp, h2load and a
python3-websockets client over wss.

The h2limits part holds one HTTP/2 connection to the server's limits (open
streams, windows, header lists, uploads) and reads its memory from /proc;
browser_h2 runs the test page in Chromium over https, the page over h2.

Without a part name the first five parts run.

Exits 0 when every check passed.
"""
import email.parser
import email.policy
import filecmp
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60  # seconds for any one program run
SERVER_ARGS = []  # added to every server's command line (the engine choice)


def check(condition, text):
    if not condition:
        raise AssertionError(text)


class Server:
    """kzt-http-server on a port the kernel picks."""

    def __init__(self, exe, root, *args):
        env = dict(os.environ)
        # In a sanitizer build freed blocks wait in a quarantine of 256 MB by
        # default, which would hide whether a file is streamed.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                     "quarantine_size_mb=4"]))
        self.proc = subprocess.Popen([exe, "0", root, *args, *SERVER_ARGS], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        check(line.startswith("listening on "), f"no start-up line: {line!r}")
        self.port = int(line.split()[2])
        self.base = f"http://127.0.0.1:{self.port}"

    def peak_memory_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        try:
            rc = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the server did not stop on SIGTERM")
        check(rc == 0, f"the server exits {rc} on SIGTERM: {self.proc.stderr.read()}")


def curl(*args):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", str(TIMEOUT), *args],
                       capture_output=True, timeout=TIMEOUT + 5)
    check(r.returncode == 0, f"curl {args} failed: {r.stderr!r}")
    return r.stdout


def status_of(url, *args):
    out = curl("-o", "/dev/null", "-w", "%{http_code} %{content_type}", "--path-as-is", *args, url)
    code, _, ctype = out.decode().partition(" ")
    return int(code), ctype


def check_files(exe, work):
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "sub"))
    files = {"index.html": ("<p>hi</p>", "text/html"), "style.css": ("p{}", "text/css"),
             "data.json": ("{}", "application/json"), "sub/app.js": ("1;", "text/javascript"),
             "notes.txt": ("n", "text/plain"), "blob.bin": ("\x00\x01", "application/octet-stream")}
    for name, (content, _) in files.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(content)
    with open(os.path.join(work, "secret.txt"), "w") as f:
        f.write("secret")
    os.symlink(os.path.join(work, "secret.txt"), os.path.join(root, "out-link.txt"))
    os.symlink("notes.txt", os.path.join(root, "in-link.txt"))
    # Folders reached through a link: one leading out of the root, one inside it.
    os.makedirs(os.path.join(work, "outside"))
    with open(os.path.join(work, "outside", "secret.txt"), "w") as f:
        f.write("secret")
    os.symlink(os.path.join(work, "outside"), os.path.join(root, "out-dir"))
    os.symlink("sub", os.path.join(root, "in-dir"))
    big = os.path.join(root, "big.bin")
    with open(big, "wb") as f:
        f.truncate(100 * 1024 * 1024)

    server = Server(exe, root)
    try:
        for name, (content, ctype) in files.items():
            code, got = status_of(f"{server.base}/{name}")
            check(code == 200, f"/{name}: {code}")
            check(got.split(";")[0].strip() == ctype, f"/{name} is {got}, not {ctype}")
            check(curl(f"{server.base}/{name}").decode() == content, f"/{name}: wrong content")
        # Over HTTP/1.1 and HTTP/2 alike: links inside the root are served,
        # and nothing outside it, however the path climbs (dots, encoded dots
        # and slashes, backslashes, links to a file or a folder outside).
        for flags in ([], ["--http2-prior-knowledge"]):
            for path, content in [("/in-link.txt", b"n"), ("/in-dir/app.js", b"1;")]:
                got = curl(*flags, server.base + path)
                check(got == content, f"{flags} {path}: a link inside the root gave {got!r}")
            for path in ["/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
                         "/..%2fsecret.txt", "/%2E%2E%2Fsecret.txt", "/out-link.txt",
                         "/sub%5c..%5c..%5csecret.txt", "/out-dir/secret.txt",
                         "/in-dir/../../secret.txt", "/in-dir/%2e%2e/%2e%2e/secret.txt",
                         "/out-dir%2fsecret.txt"]:
                body = curl(*flags, "--path-as-is", server.base + path)
                code, _ = status_of(server.base + path, *flags)
                check(code == 404, f"{flags} {path} answered {code}")
                check(b"secret" not in body, f"{flags} {path} leaked a file outside the root")

        # A request head that arrives one byte at a time is read whole before
        # it is answered; the answer is complete and the connection closes.
        for head in [b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     b"GET /sub/app.js HTTP/1.0\r\n\r\n"]:
            got = send_slowly(server.port, head)
            check(got.startswith(b"HTTP/1.1 200"), f"{head!r} one byte at a time: {got[:80]!r}")
            name = head.split()[1].decode().lstrip("/")
            check(got.endswith(files[name][0].encode()), f"{head!r}: body {got[-40:]!r}")

        body = curl(server.base + "/missing.html?x=1")
        check(body == b"kzt-http-server: no file /missing.html\n",
              f"a missing file did not reach OnCommandGet: {body!r}")
        # The root folder itself is no file: "/" (and a sub-folder) go on too.
        for path in ["/", "/sub/"]:
            body = curl(server.base + path)
            check(body == f"kzt-http-server: no file {path}\n".encode(),
                  f"{path} did not reach OnCommandGet: {body!r}")

        before = server.peak_memory_kb()
        out = os.path.join(work, "big.out")
        curl("-o", out, f"{server.base}/big.bin")
        check(os.path.getsize(out) == 100 * 1024 * 1024, "the 100 MB file came short")
        grown = server.peak_memory_kb() - before
        print(f"serving 100 MB grew the server's peak memory by {grown} kB")
        check(grown < 32 * 1024, f"serving 100 MB took {grown} kB: the file was not streamed")
        os.remove(out)
    finally:
        server.stop()


def send_slowly(port, data):
    """Sends data one byte per segment, then reads until the server closes."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])
        got = b""
        while chunk := sock.recv(65536):
            got += chunk
        return got
    finally:
        sock.close()


curl_plain = curl
status_of_plain = status_of


def multipart(boundary, parts):
    """A multipart/form-data body: parts are (name, filename or None, bytes)."""
    body = b""
    for name, filename, data in parts:
        body += b"--" + boundary + b"\r\n"
        disposition = b'Content-Disposition: form-data; name="' + name + b'"'
        if filename is not None:
            disposition += b'; filename="' + filename + b'"'
        body += disposition + b"\r\n"
        if filename is not None:
            body += b"Content-Type: application/octet-stream\r\n"
        body += b"\r\n" + data + b"\r\n"
    return body + b"--" + boundary + b"--\r\n"


def python_parts(boundary, body):
    """The same body parsed by Python's own MIME parser: name -> bytes."""
    head = b"Content-Type: multipart/form-data; boundary=" + boundary + b"\r\n\r\n"
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    return {part.get_filename() or part.get_param("name", header="content-disposition"):
            part.get_payload(decode=True) for part in message.iter_parts()}


def check_uploads(exe, work):
    # Over HTTP/1.1, and over HTTP/2 with prior knowledge on the same port.
    for flags in ([], ["--http2-prior-knowledge"]):
        check_uploads_with(exe, os.path.join(work, "h2" if flags else "h1"), flags)


def check_uploads_with(exe, work, flags):
    def curl(*args):
        return curl_plain(*flags, *args)

    def status_of(url, *args):
        return status_of_plain(url, *flags, *args)

    root = os.path.join(work, "root")
    up = os.path.join(work, "up")
    os.makedirs(up)
    if not os.path.exists(root):
        os.symlink(os.path.join(os.path.dirname(work), "root"), root)
    rng = random.Random(7)
    server = Server(exe, root, "--upload", up)
    try:
        # curl's own multipart bodies with binary files over 100,000 bytes.
        sent = []
        for i, size in enumerate([100001, 150000, 262144]):
            path = os.path.join(work, f"file{i}.bin")
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
            sent.append(path)
        args = ["-F", "title=hello"]
        for i, p in enumerate(sent):
            args += ["-F", f"f{i}=@{p}"]
        check(curl(*args, server.base + "/upload") == b"received\n", "the upload was refused")
        for p in sent:
            check(filecmp.cmp(p, os.path.join(up, os.path.basename(p)), shallow=False),
                  f"{p} was not stored as sent")
        check(sorted(os.listdir(up)) == sorted(os.path.basename(p) for p in sent),
              f"more than the files in the upload folder: {os.listdir(up)}")

        # Delimiters placed on every side of the decoder's 100,000-byte block edge.
        boundary = b"kztEdge" + b"x" * 20
        file_head = len(b"--" + boundary + b"\r\n" +
                        b'Content-Disposition: form-data; name="f"; filename="edge.bin"\r\n' +
                        b"Content-Type: application/octet-stream\r\n\r\n")
        delimiter = len(b"\r\n--" + boundary)
        for shift in range(-2, delimiter + 2, 3):
            data = rng.randbytes(100000 - file_head - shift)
            body = multipart(boundary, [(b"f", b"edge.bin", data), (b"after", None, b"tail")])
            check(body.find(b"\r\n--" + boundary, file_head) == 100000 - shift, "bad layout")
            body_file = os.path.join(work, "body.bin")
            with open(body_file, "wb") as f:
                f.write(body)
            curl("--data-binary", "@" + body_file, "-H",
                 "Content-Type: multipart/form-data; boundary=" + boundary.decode(),
                 server.base + "/upload")
            with open(os.path.join(up, "edge.bin"), "rb") as f:
                stored = f.read()
            check(stored == data, f"shift {shift}: the stored file differs")
            check(python_parts(boundary, body)["edge.bin"] == stored,
                  f"shift {shift}: Python parses the body differently")

        # Names that climb out keep only their last component; empty ones are refused.
        before = set(os.listdir(work))
        curl("-F", f"f=@{sent[0]};filename=../../climb.bin", server.base + "/upload")
        check(os.path.exists(os.path.join(up, "climb.bin")), "the climbing name was not reduced")
        check(set(os.listdir(work)) == before, "an upload was written outside its folder")
        for name in ["..", "sub/"]:
            code, _ = status_of(server.base + "/upload", "-F", f"f=@{sent[0]};filename={name}")
            check(code == 400, f"the file name {name!r} answered {code}")
        check(not [n for n in os.listdir(up) if n.endswith(".kzt_ps")],
              "a temporary upload file was left behind")

        # An upload stored as a file is not held to the in-memory body limit
        # (16 MB): without a maximum of its own, 20 MB are taken, on either
        # engine and over HTTP/2, its body going to the file as it comes: the
        # server's resident peak grows by far less than the body.
        big = os.path.join(work, "big20.bin")
        with open(big, "wb") as f:
            f.write(rng.randbytes(20 * 1024 * 1024))
        before = server.peak_memory_kb()
        code, _ = status_of(server.base + "/upload", "-F", f"f=@{big}")
        check(code == 200, f"a 20 MB upload answered {code}")
        check(filecmp.cmp(big, os.path.join(up, "big20.bin"), shallow=False),
              "the 20 MB upload was not stored as sent")
        grown = server.peak_memory_kb() - before
        check(grown < 10 * 1024, f"a 20 MB upload took {grown} kB: the body was held in memory")
        # A body kept in memory still is.
        code, _ = status_of(server.base + "/upload", "--data-binary", f"@{big}", "-H",
                            "Content-Type: application/octet-stream")
        check(code == 413, f"a 20 MB body kept in memory answered {code}")
        os.remove(big)
        os.remove(os.path.join(up, "big20.bin"))
        check(not [n for n in os.listdir(up) if n.endswith(".kzt_ps")],
              "a temporary upload file was left behind")
    finally:
        server.stop()

    # A size maximum answered 413 before the body is stored.
    shutil.rmtree(up)
    os.makedirs(up)
    server = Server(exe, root, "--upload", up, "--max-upload", "120000")
    try:
        code, _ = status_of(server.base + "/upload", "-F", f"f=@{sent[1]}")
        check(code == 413, f"an upload over the maximum answered {code}")
        code, _ = status_of(server.base + "/upload", "-F", f"f=@{sent[0]}")
        check(code == 200, f"an upload under the maximum answered {code}")
        check(os.listdir(up) == ["file0.bin"], f"the upload folder holds {os.listdir(up)}")
    finally:
        server.stop()


# A target for forwarding on Python's http.server: every method is answered
# with what arrived (method, path with query, headers, body) as JSON.
ECHO_SERVER = r"""
import http.server, json, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        if self.path.startswith("/status/"):
            # A redirect or a refusal with its own lines, and a fixed body.
            code, body = int(self.path[8:]), b"not here"
            self.send_response(code)
            self.send_header("Location", "/moved-here")
            self.send_header("WWW-Authenticate", 'Bearer realm="echo"')
            self.send_header("Set-Cookie", "k=v; Path=/")
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        out = json.dumps({"method": self.command, "path": self.path, "body": body,
                          "headers": [[k, v] for k, v in self.headers.items()]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Echo", "yes")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_HEAD = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def start_python(*args):
    proc = subprocess.Popen(["/usr/bin/python3", *args], stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL)
    return proc


def wait_listening(port):
    """Returns once something accepts connections on the port (bounded)."""
    import socket
    import time
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            check(time.monotonic() < deadline, f"nothing listens on {port}")
            time.sleep(0.05)


def check_forward(exe, work):
    import json
    import socket
    root = os.path.join(work, "root")
    files = os.path.join(work, "served")
    os.makedirs(files)
    with open(os.path.join(files, "hello.txt"), "w") as f:
        f.write("hello from python")
    echo = start_python("-c", ECHO_SERVER)
    plain = None
    quiet = socket.socket()
    try:
        echo_port = int(echo.stdout.readline())
        # python3 -m http.server on a port found free just before.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            plain_port = s.getsockname()[1]
        plain = start_python("-m", "http.server", "--bind", "127.0.0.1", "--directory", files,
                             str(plain_port))
        quiet.bind(("127.0.0.1", 0))
        quiet.listen(8)  # accepts connections (the kernel does) but never answers
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()

        server = Server(exe, root, "--forward", f"http://127.0.0.1:{echo_port}")
        try:
            out = json.loads(curl("-H", "X-Custom: kept", "-H", "Cache-Control: no-cache",
                                  "-A", "kzt-test", f"{server.base}/fwd/a/b?x=1&y=%20z"))
            check(out["method"] == "GET" and out["path"] == "/a/b?x=1&y=%20z",
                  f"forwarded as {out['method']} {out['path']}")
            headers = {k.lower(): v for k, v in out["headers"]}
            check(headers.get("x-custom") == "kept", f"a header was lost: {headers}")
            check(headers.get("user-agent") == "kzt-test", f"the user agent changed: {headers}")
            check(headers.get("x-forwarded-for") == "127.0.0.1", f"X-Forwarded-For: {headers}")
            check(headers.get("x-forwarded-host") == f"127.0.0.1:{server.port}",
                  f"X-Forwarded-Host: {headers}")
            check("cache-control" not in headers, f"an excluded header went on: {headers}")
            answer = curl("-i", "-X", "POST", "--data-binary", "payload",
                          f"{server.base}/fwd/post").decode()
            check("X-Echo: yes" in answer, f"the answer's own header was lost: {answer}")
            answer = curl("--http2-prior-knowledge", "-i", "-X", "POST", "--data-binary",
                          "payload", f"{server.base}/fwd/post").decode()
            check(answer.startswith("HTTP/2 200") and "x-echo: yes" in answer,
                  f"the answer's own header was lost over HTTP/2: {answer}")
            check('"body": "payload"' in answer and '"method": "POST"' in answer, answer)
            for method in ["PUT", "DELETE", "OPTIONS"]:
                out = json.loads(curl("-X", method, f"{server.base}/fwd/m"))
                check(out["method"] == method, f"{method} was forwarded as {out['method']}")
            # Answers of every status keep their lines: a redirect can be
            # followed, a refusal says how to sign in, cookies are set.
            for status in [302, 401, 404]:
                answer = curl("-i", f"{server.base}/fwd/status/{status}").decode()
                check(answer.startswith(f"HTTP/1.1 {status} "), answer[:300])
                for line in ["Location: /moved-here", 'WWW-Authenticate: Bearer realm="echo"',
                             "Set-Cookie: k=v; Path=/"]:
                    check(line in answer, f"{status} lost {line}: {answer[:400]}")
                check(answer.endswith("not here"), f"{status} lost its body: {answer[-100:]}")
            # A forwarded HEAD states the size of its GET twin.
            head = curl("-I", f"{server.base}/fwd/status/200").decode()
            check("Content-Length: 8\r\n" in head, f"HEAD: {head}")
            code, _ = status_of(f"{server.base}/fwd/p", "-X", "PATCH")
            check(code == 501, f"a method that is not forwarded answered {code}")
            # Not under /fwd/: served here as usual.
            check(b"no file /elsewhere" in curl(f"{server.base}/elsewhere"), "not forwarded")
        finally:
            server.stop()

        for target, timeout, expected in [
                (f"http://127.0.0.1:{plain_port}", "30000", 200),
                (f"http://127.0.0.1:{closed_port}", "30000", 500),
                (f"http://127.0.0.1:{quiet.getsockname()[1]}", "300", 504)]:
            server = Server(exe, root, "--forward", target, "--forward-timeout", timeout)
            try:
                if expected == 200:
                    wait_listening(plain_port)
                    body = curl(f"{server.base}/fwd/hello.txt?v=1")
                    check(body == b"hello from python", f"python3 -m http.server: {body!r}")
                    continue
                answer = curl("-i", f"{server.base}/fwd/x").decode()
                check(answer.startswith(f"HTTP/1.1 {expected} "), f"{target}: {answer[:200]}")
                check("X-Kzt-Forward-Error: " in answer,
                      f"OnAfterForwardHTTP was not told of the failure: {answer[:300]}")
                answer = curl("--http2-prior-knowledge", "-i", f"{server.base}/fwd/x").decode()
                check(answer.startswith(f"HTTP/2 {expected} ") and "x-kzt-forward-error: " in answer,
                      f"the failure's header over HTTP/2: {answer[:300]}")
            finally:
                server.stop()
    finally:
        quiet.close()
        for proc in [echo, plain]:
            if proc:
                proc.terminate()
                proc.wait(timeout=TIMEOUT)


def browser_log(chromium, server, work, fragment, base=None, extra=(), url=None, budget=10000):
    profile = tempfile.mkdtemp(dir=work)
    r = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + profile, f"--virtual-time-budget={budget}", *extra,
         "--dump-dom", url or f"{base or server.base}/kztWebSockets.html#{fragment}"],
        capture_output=True, text=True, timeout=90)
    dom = r.stdout
    start = dom.find('<pre id="log">')
    check(start >= 0, f"#{fragment}: no page log in {dom[:500]!r} ({r.stderr[-500:]})")
    return dom[start + len('<pre id="log">'):dom.find("</pre>", start)].split("\n")


class CuttingProxy:
    """Relays every connection to a port; the first event stream is cut once
    the server has sent AMark through it (the browser then reconnects)."""

    def __init__(self, port, mark):
        import threading
        self.target, self.mark, self.cut = port, mark, False
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(32)
        self.port = self.listener.getsockname()[1]
        self.base = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        import threading
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        import threading
        server = socket.create_connection(("127.0.0.1", self.target))
        head = bytearray()

        def upstream():
            try:
                while data := client.recv(65536):
                    if len(head) < 8192:
                        head.extend(data)
                    server.sendall(data)
            except OSError:
                pass

        threading.Thread(target=upstream, daemon=True).start()
        seen = b""
        try:
            while data := server.recv(65536):
                client.sendall(data)
                if b"text/event-stream" not in bytes(head).lower():
                    continue
                seen = (seen + data)[-4096:]
                with self.lock:
                    if self.cut or self.mark not in seen:
                        continue
                    self.cut = True
                break
        except OSError:
            pass
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()


# The wrapper over Server-Sent Events through a reconnect: the page sends
# "one", its stream is cut after the echo, and "two" is sent while the
# browser reconnects. It must reach the new connection and come back once;
# the new connection's identifier is never a message.
RECONNECT_PAGE = """<!DOCTYPE html><html><body><pre id="log"></pre>
<script src="/kztWebSockets.js"></script>
<script>
function log(t) { document.getElementById("log").textContent += t + "\\n"; }
var sentTwo = false;
var ws = new kztWebSocket({ host: location.origin.replace(/^http/, "ws"), transport: ["sse"] });
ws.on("open", function () { log("#connected"); ws.send("one"); });
ws.on("message", function (e) {
  log("#received:" + e.message);
  if (e.message === "two") ws.close();
});
ws.on("error", function () {
  log("#error");
  if (!sentTwo) { sentTwo = true; ws.send("two"); }
});
</script></body></html>
"""


def check_browser_reconnect(chromium, exe, work):
    root = os.path.join(work, "reconnect-root")
    os.makedirs(root)
    with open(os.path.join(root, "reconnect.html"), "w") as f:
        f.write(RECONNECT_PAGE)
    expected = ["#connected", "#received:one", "#error", "#received:two"]
    for attempt in range(3):
        server = Server(exe, root)
        proxy = CuttingProxy(server.port, b"data: one\r\n")
        try:
            log = [line for line in browser_log(chromium, server, work, "reconnect",
                                                url=f"{proxy.base}/reconnect.html", budget=30000) if line]
        except subprocess.TimeoutExpired:
            # The page closes its stream once "two" came back; a page whose
            # "two" was lost keeps it open, and Chromium never dumps it.
            raise AssertionError("#reconnect: the page never finished (\"two\" was lost)")
        finally:
            proxy.close()
            server.stop()
        print(f"#reconnect: {log}")
        # A log that stopped early (the virtual time ran out) is taken again.
        if log == expected or log != expected[:len(log)]:
            break
    check(log == expected, f"#reconnect: the page logged {log}")


def check_browser(exe, work, tls=False):
    chromium = "/usr/bin/chromium"
    if not os.access(chromium, os.X_OK):
        print("chromium is not installed: the browser checks are skipped")
        return
    args, base, extra = [], None, []
    if tls:
        cert, key = make_certificate(work)
        args = ["--tls", cert, key]
    server = Server(exe, os.path.join(work, "root"), *args)
    if tls:
        base = f"https://localhost:{server.port}"
    try:
        expected = ["#connected", "#received:Test", "#disconnected:true"]
        for fragment in ["open", "open,sse"]:
            if tls:
                net_log = os.path.join(work, f"netlog-{len(fragment)}.json")
                extra = ["--ignore-certificate-errors", "--log-net-log=" + net_log]
            # Chromium dumps the page when its virtual time runs out, which need not wait for the
            # server's close to come back over the real network: a log that stops early but agrees
            # with what is expected so far is taken again, a log that differs fails at once.
            for attempt in range(3):
                log = browser_log(chromium, server, work, fragment, base, extra)
                print(f"#{fragment}: {log}")
                seen = [line for line in log[:3] if line]
                if log[:3] == expected or seen != expected[:len(seen)]:
                    break
            check(log[:3] == expected, f"#{fragment}: the page logged {log}")
            if tls:
                # The page came over HTTP/2 (ALPN h2 in Chromium's own log), and so did the
                # event stream of the fallback and its message posts: no request was sent
                # back to HTTP/1.1.
                with open(net_log) as f:
                    trace = f.read()
                check('"negotiated_protocol":"h2"' in trace, f"#{fragment}: no h2 session")
                check('"negotiated_protocol":"http/1.1"' not in trace,
                      f"#{fragment}: a request went over HTTP/1.1")
    finally:
        server.stop()
    if not tls:
        check_browser_reconnect(chromium, exe, work)


def make_certificate(work):
    cert, key = os.path.join(work, "tls-cert.pem"), os.path.join(work, "tls-key.pem")
    if not os.path.exists(cert):
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "2", "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost"],
                           capture_output=True, timeout=TIMEOUT)
        check(r.returncode == 0, f"no test certificate: {r.stderr!r}")
    return cert, key


def open_event_stream(port, tls=False):
    """Opens the Server-Sent-Events fallback over HTTP/1.1; returns the socket
    and the connection's identifier, the first event's data."""
    import socket
    import ssl
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        sock = ctx.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
    got = b""
    while b"data: " not in got or not got.endswith(b"\n"):
        chunk = sock.recv(4096)
        check(chunk, f"the event stream ended early: {got!r}")
        got += chunk
    check(got.startswith(b"HTTP/1.1 200"), f"no event stream: {got[:200]!r}")
    ident = got.split(b"data: ", 1)[1].split(b"\n", 1)[0].decode().strip()
    return sock, ident


def read_event(sock, text):
    """Reads the event stream until an event carries text."""
    got = b""
    while ("data: " + text).encode() not in got:
        chunk = sock.recv(4096)
        check(chunk, f"the event stream ended before {text!r}: {got!r}")
        got += chunk


def check_h2_builtins(base, port, flags, tls=False):
    """The built-in files, the Flash movie's 404 and a message posted to the
    event-stream fallback, all over HTTP/2."""
    for name, marker in [("kztWebSockets.html", b"<html"), ("kztWebSockets.js", b"WebSocket")]:
        body = curl(*flags, f"{base}/{name}")
        info = curl(*flags, "-o", "/dev/null", "-w", "%{http_version} %{http_code} %{content_type}",
                    f"{base}/{name}").decode()
        check(info.startswith("2 200 "), f"/{name} over HTTP/2: {info}")
        check(marker in body, f"/{name} over HTTP/2: {body[:200]!r}")
    info = curl(*flags, "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                f"{base}/WebSocketMain.swf").decode()
    check(info == "2 404", f"the Flash movie over HTTP/2: {info}")
    sock, ident = open_event_stream(port, tls)
    try:
        answer = curl(*flags, "-i", "--data-binary", "posted over h2", f"{base}/kzt/xhr/{ident}")
        check(answer.startswith(b"HTTP/2 200"), f"a message post over HTTP/2: {answer[:300]!r}")
        read_event(sock, "posted over h2")
    finally:
        sock.close()
    # Nobody has that identifier: the post is answered 404 on its stream.
    info = curl(*flags, "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                "--data-binary", "x", f"{base}/kzt/xhr/nobody").decode()
    check(info == "2 404", f"a post to an unknown event stream over HTTP/2: {info}")


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class H2Frames:
    """A raw HTTP/2 client connection that counts what the server sends:
    HEADERS per stream and RST_STREAM codes."""

    def __init__(self, port, settings=b""):
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""
        self.headers = set()
        self.resets = {}
        self.goaway = None
        self.settings = []
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, settings))

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, done, what):
        while not done():
            chunk = self.sock.recv(1 << 16)
            check(chunk, f"the server closed before {what} (resets {len(self.resets)}, "
                         f"answers {len(self.headers)}, goaway {self.goaway})")
            self.buf += chunk
            while len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) < 9 + length:
                    break
                ftype, flags = self.buf[3], self.buf[4]
                stream = int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
                payload = self.buf[9:9 + length]
                self.buf = self.buf[9 + length:]
                if ftype == 1:
                    self.headers.add(stream)
                elif ftype == 3:
                    self.resets[stream] = int.from_bytes(payload[:4], "big")
                elif ftype == 7:
                    self.goaway = (int.from_bytes(payload[:4], "big") & 0x7fffffff,
                                   int.from_bytes(payload[4:8], "big"))
                elif ftype == 4 and not flags & 1:
                    self.settings.append(payload)
                    self.sock.sendall(h2_frame(4, 1, 0))

    def close(self):
        self.sock.close()


def setting(ident, value):
    return struct.pack("!HI", ident, value)


def check_h2_limits(exe, work):
    """One connection cannot make the server hold more than its limits allow:
    streams beyond MaxConcurrentStreams are refused, answers wait for the
    windows without being read into memory, uploads get files only when
    admitted, and a large file goes out in pieces."""
    import hpack
    root = os.path.join(work, "h2limits")
    upload = os.path.join(work, "h2uploads")
    os.makedirs(root)
    os.makedirs(upload)
    with open(os.path.join(root, "five.bin"), "wb") as f:
        f.write(random.Random(5).randbytes(5 * 1024 * 1024))
    with open(os.path.join(root, "twenty.bin"), "wb") as f:
        f.write(random.Random(20).randbytes(20 * 1024))
    with open(os.path.join(root, "huge.bin"), "wb") as f:
        f.truncate(200 * 1024 * 1024)
    limit_mb = 64
    server = Server(exe, root, "--upload", upload)
    try:
        pid = server.proc.pid
        enc = hpack.Encoder()

        def request(stream, path, end=True, method="GET", extra=()):
            block = enc.encode([(":method", method), (":scheme", "http"), (":path", path),
                                (":authority", "x"), *extra])
            return h2_frame(1, 0x4 | (0x1 if end else 0), stream, block)

        # What the server advertises.
        link = H2Frames(server.port)
        link.read_until(lambda: link.settings, "the server's SETTINGS")
        advertised = {}
        for i in range(0, len(link.settings[0]), 6):
            ident, value = struct.unpack("!HI", link.settings[0][i:i + 6])
            advertised[ident] = value
        check(advertised.get(3) == 100, f"SETTINGS_MAX_CONCURRENT_STREAMS: {advertised}")
        check(advertised.get(6) == 65536, f"SETTINGS_MAX_HEADER_LIST_SIZE: {advertised}")
        link.close()

        # 150 GETs of a 5 MB file with no stream window: 100 wait for their
        # windows, holding no body in memory; the others are refused.
        before = rss_kb(pid)
        enc = hpack.Encoder()
        link = H2Frames(server.port, setting(4, 0))
        link.send(b"".join(request(1 + 2 * i, "/five.bin") for i in range(150)))
        link.read_until(lambda: len(link.headers) + len(link.resets) >= 150, "150 answers")
        grown = (rss_kb(pid) - before) // 1024
        print(f"150 GETs of 5 MB with window 0: {len(link.headers)} answered, "
              f"{len(link.resets)} refused, +{grown} MB")
        check(len(link.headers) == 100, f"{len(link.headers)} answered")
        check(set(link.resets.values()) == {7}, f"refusals: {set(link.resets.values())}")
        check(grown < limit_mb, f"150 GETs of 5 MB with window 0 took +{grown} MB")
        link.close()

        # 10,000 requests without END_STREAM, each referring 14 times to one
        # 3.9 KB entry of the header table.
        before = rss_kb(pid)
        enc = hpack.Encoder()
        link = H2Frames(server.port)
        big = ("x-big", "v" * 3900)
        frames = [request(1, "/", end=False, extra=[big])]
        block = enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/"),
                            (":authority", "x")]) + bytes([0x80 | 62]) * 14
        frames += [h2_frame(1, 0x4, 3 + 2 * i, block) for i in range(9999)]
        link.send(b"".join(frames))
        link.read_until(lambda: len(link.resets) >= 9900, "9900 refusals")
        grown = (rss_kb(pid) - before) // 1024
        print(f"10,000 open requests of 55 KB header lists: {len(link.resets)} refused, +{grown} MB")
        check(set(link.resets.values()) == {7}, f"refusals: {set(link.resets.values())}")
        check(grown < limit_mb, f"10,000 open requests took +{grown} MB")
        link.close()

        # 500 uploads begun and never finished: files for the admitted only.
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        enc = hpack.Encoder()
        link = H2Frames(server.port)
        kind = ("content-type", "multipart/form-data; boundary=b")
        link.send(b"".join(request(1 + 2 * i, "/up", end=False, method="POST",
                                   extra=[kind, ("content-length", "1000")]) for i in range(500)))
        link.read_until(lambda: len(link.resets) >= 400, "400 refusals")
        opened = len(os.listdir(f"/proc/{pid}/fd")) - fds
        files = len(os.listdir(upload))
        print(f"500 open uploads: {len(link.resets)} refused, {files} files, {opened} descriptors")
        check(files <= 100 and opened <= 110, f"{files} files, {opened} more descriptors")
        link.close()

        # Uploads the peer resets half-way: their files go with their streams,
        # not with the connection (which could otherwise pile up a file and a
        # descriptor per reset stream).
        deadline = time.monotonic() + TIMEOUT
        while os.listdir(upload) and time.monotonic() < deadline:
            time.sleep(0.05)  # the closed link's files go as the server ends it
        check(not os.listdir(upload), f"files of a closed link stay: {os.listdir(upload)}")
        enc = hpack.Encoder()
        link = H2Frames(server.port)
        frames = []
        for i in range(200):
            stream = 1 + 2 * i
            frames.append(request(stream, "/up", end=False, method="POST",
                                  extra=[kind, ("content-length", "1000")]))
            frames.append(h2_frame(0, 0, stream, b"x" * 100))
            frames.append(h2_frame(3, 0, stream, struct.pack(">I", 8)))  # RST_STREAM CANCEL
        frames.append(request(401, "/twenty.bin"))
        link.send(b"".join(frames))
        link.read_until(lambda: 401 in link.headers, "the answer after 200 reset uploads")
        files = len(os.listdir(upload))
        print(f"200 uploads reset half-way: {files} files left while the link is open")
        check(files <= 1, f"{files} files of reset uploads kept")
        link.close()

        # A 200 MB file over HTTP/2 is sent in pieces.
        before = server.peak_memory_kb()
        out = os.path.join(work, "huge.out")
        info = curl("--http2-prior-knowledge", "-o", out, "-w", "%{http_version} %{http_code}",
                    f"{server.base}/huge.bin").decode()
        check(info == "2 200" and os.path.getsize(out) == 200 * 1024 * 1024, info)
        os.remove(out)
        grown = (server.peak_memory_kb() - before) // 1024
        print(f"200 MB over HTTP/2: peak +{grown} MB")
        check(grown < 32, f"serving 200 MB over HTTP/2 took +{grown} MB at its peak")

        # Streams leave the table when their answer ends, however many
        # frames its last write took: the limit never fills up.
        if shutil.which("h2load"):
            r = subprocess.run(["h2load", "-n", "3000", "-c", "1", "-m", "1",
                                f"{server.base}/twenty.bin"],
                               capture_output=True, text=True, timeout=120)
            check("3000 succeeded, 0 failed" in r.stdout, f"h2load: {r.stdout[-600:]}")
        else:
            print("h2load is not installed: its check is skipped")
    finally:
        server.stop()


def nghttp(*args):
    r = subprocess.run(["nghttp", "-t", str(TIMEOUT), *args], capture_output=True, text=True,
                       timeout=TIMEOUT + 5)
    check(r.returncode == 0, f"nghttp {args} failed: {r.stdout[-800:]} {r.stderr[-800:]}")
    return r.stdout


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream) + payload


class RawH2:
    """A socket that sends bytes as given and reads whole frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def frame(self):
        """(type, flags, stream, payload), or None once the server closed."""
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    head, self.buf = self.buf[:9 + length], self.buf[9 + length:]
                    return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF, \
                        head[9:]
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk

    def close(self):
        self.sock.close()


def h2_checks(port):
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings

    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    # A first frame that is not SETTINGS ends the connection with PROTOCOL_ERROR.
    raw = RawH2(port)
    raw.send(preface + h2_frame(6, 0, 0, b"12345678"))
    goaway = None
    while (f := raw.frame()) is not None:
        if f[0] == 7:
            goaway = f
    raw.close()
    check(goaway is not None, "no GOAWAY for a first frame that is not SETTINGS")
    check(int.from_bytes(goaway[3][4:8], "big") == 1,
          f"GOAWAY code {goaway[3][4:8].hex()}, not PROTOCOL_ERROR")

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    # This client takes no pushes: the server must not send any.
    conn.local_settings = h2.settings.Settings(
        client=True, initial_values={h2.settings.SettingCodes.ENABLE_PUSH: 0})
    conn.initiate_connection()
    raw = RawH2(port)

    def flush():
        data = conn.data_to_send()
        if data:
            raw.send(data)

    def events_until(done):
        seen = []
        while not done(seen):
            f = raw.frame()
            check(f is not None, f"the server closed the connection; events {seen}")
            got = conn.receive_data(h2_frame(*f))
            seen += got
            for e in got:
                if isinstance(e, h2.events.DataReceived):
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            flush()
        return seen

    def request(stream, path):
        conn.send_headers(stream, [(":method", "GET"), (":scheme", "http"),
                                   (":authority", f"127.0.0.1:{port}"), (":path", path)],
                          end_stream=True)
        flush()
        seen = events_until(lambda s: any(isinstance(e, h2.events.StreamEnded) and
                                          e.stream_id == stream for e in s))
        status = [dict(e.headers)[b":status"] for e in seen
                  if isinstance(e, h2.events.ResponseReceived) and e.stream_id == stream]
        body = b"".join(e.data for e in seen
                        if isinstance(e, h2.events.DataReceived) and e.stream_id == stream)
        return status, body

    flush()
    # PING is echoed with its data.
    conn.ping(b"kzt-ping")
    flush()
    seen = events_until(lambda s: any(isinstance(e, h2.events.PingAckReceived) for e in s))
    check([e.ping_data for e in seen if isinstance(e, h2.events.PingAckReceived)] == [b"kzt-ping"],
          "the PING came back with other data")
    check(request(1, "/index.html") == ([b"200"], b"<p>hi</p>"), "GET on stream 1")
    check(not raw.buf, "bytes after the answer of a client that takes no pushes")
    # DATA on a stream that has ended is a stream error: RST_STREAM, and the
    # connection goes on serving.
    raw.send(h2_frame(0, 1, 1, b"late"))
    reset = None
    while reset is None:
        f = raw.frame()
        check(f is not None, "the connection closed after a stream error")
        if f[0] == 3:
            reset = f
        else:
            conn.receive_data(h2_frame(*f))
    check(reset[2] == 1, f"RST_STREAM on stream {reset[2]}, not 1")
    check(request(3, "/style.css") == ([b"200"], b"p{}"), "GET after the stream error")
    raw.close()

    # The preface, SETTINGS and a request, each byte in a segment of its own.
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "http"),
                          (":authority", f"127.0.0.1:{port}"), (":path", "/app.js")],
                      end_stream=True)
    raw = RawH2(port)
    raw.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for b in conn.data_to_send():
        raw.send(bytes([b]))
    seen = events_until(lambda s: any(isinstance(e, h2.events.StreamEnded) for e in s))
    body = b"".join(e.data for e in seen if isinstance(e, h2.events.DataReceived))
    check(body == b"1;", f"a request sent one byte at a time: {body!r}")
    raw.close()


def check_http2(exe, work):
    root = os.path.join(work, "h2root")
    os.makedirs(root)
    small = {"index.html": b"<p>hi</p>", "style.css": b"p{}", "app.js": b"1;"}
    for name, content in small.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)
    rng = random.Random(7)
    with open(os.path.join(root, "large.bin"), "wb") as f:
        f.write(rng.randbytes(10 * 1024 * 1024))
    server = Server(exe, root, "--push", "/index.html", "/style.css",
                    "--push", "/index.html", "/app.js")
    try:
        h2c = "--http2-prior-knowledge"
        # Every file, and several at once over one connection, byte for byte.
        for name in list(small) + ["large.bin"]:
            out = os.path.join(work, "h2-" + name)
            info = curl(h2c, "-o", out, "-w", "%{http_version} %{http_code}",
                        f"{server.base}/{name}").decode()
            check(info == "2 200", f"{name}: {info}")
            check(filecmp.cmp(out, os.path.join(root, name), shallow=False), f"{name} differs")
        outdir = os.path.join(work, "parallel")
        os.makedirs(outdir)
        args = []
        for name in list(small) + ["large.bin"]:
            args += ["-o", os.path.join(outdir, name), f"{server.base}/{name}"]
        curl(h2c, "--parallel", "--parallel-immediate", *args)
        for name in list(small) + ["large.bin"]:
            check(filecmp.cmp(os.path.join(outdir, name), os.path.join(root, name),
                              shallow=False), f"{name} differs after --parallel")
        # HEAD: the head only; a GET nothing answers: 404 on its stream.
        head = curl(h2c, "-I", f"{server.base}/index.html").decode()
        check(head.startswith("HTTP/2 200") and "content-length: 9" in head, head)
        check(status_of(f"{server.base}/missing.txt", h2c)[0] == 404, "missing file over HTTP/2")
        # An upload larger than one window.
        upload = os.path.join(work, "upload.bin")
        with open(upload, "wb") as f:
            f.write(rng.randbytes(300 * 1024))
        check(curl(h2c, "-H", "Content-Type: application/octet-stream", "--data-binary",
                   "@" + upload, f"{server.base}/post") == b"received\n",
              "POST over HTTP/2")
        # HTTP/1.1 on the same port still works.
        check(curl(f"{server.base}/style.css") == b"p{}", "HTTP/1.1 next to HTTP/2")
        check_h2_builtins(server.base, server.port, [h2c])

        if shutil.which("nghttp"):
            trace = nghttp("-nv", f"{server.base}/index.html")
            check("recv SETTINGS frame" in trace and "flags=0x01" in trace, "no SETTINGS ACK")
            check(trace.count("recv PUSH_PROMISE frame") == 2, f"pushes: {trace}")
            check(":path: /style.css" in trace and ":path: /app.js" in trace, trace)
            trace = nghttp("-nv", "--no-push", f"{server.base}/index.html")
            check("PUSH_PROMISE" not in trace, "a push although the client refused them")
            # 10 MB through 16 KB windows.
            stat = nghttp("-ns", "-w", "14", "-W", "14", f"{server.base}/large.bin")
            check(" 200 " in stat and "10M /large.bin" in stat, stat)
            trace = nghttp("-nv", "-m", "1", "-d", upload, f"{server.base}/post")
            check("recv DATA frame <length=9" in trace, "POST through nghttp")
        else:
            print("nghttp is not installed: its checks are skipped")

        try:
            import h2  # noqa: F401
        except ImportError:
            print("python3-h2 is not installed: the frame checks are skipped")
        else:
            h2_checks(server.port)
    finally:
        server.stop()


def check_https(exe, work):
    root = os.path.join(work, "tlsroot")
    os.makedirs(root)
    rng = random.Random(11)
    files = {"index.html": b"<p>over tls</p>", "large.bin": rng.randbytes(3 * 1024 * 1024)}
    for name, content in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)
    cert, key = make_certificate(work)
    server = Server(exe, root, "--tls", cert, key)
    base = f"https://localhost:{server.port}"
    try:
        for version, flag in [("1.1", "--http1.1"), ("2", "--http2")]:
            for name, content in files.items():
                out = os.path.join(work, "tls-" + name)
                info = curl("--cacert", cert, flag, "-o", out, "-w", "%{http_version} %{http_code}",
                            f"{base}/{name}").decode()
                check(info == f"{version} 200", f"{name} over {flag}: {info}")
                with open(out, "rb") as f:
                    check(f.read() == content, f"{name} over {flag} differs")
        check_h2_builtins(base, server.port, ["--cacert", cert, "--http2"], tls=True)
        if shutil.which("nghttp"):
            trace = nghttp("-nv", f"{base}/index.html")
            check("The negotiated protocol: h2" in trace, f"nghttp did not get h2: {trace[-400:]}")
        if shutil.which("h2load"):
            r = subprocess.run(["h2load", "-n", "100", "-c", "4", "-m", "10", f"{base}/index.html"],
                               capture_output=True, text=True, timeout=TIMEOUT + 5)
            check("100 succeeded, 0 failed" in r.stdout, f"h2load: {r.stdout[-600:]}")
        peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "ws_peer.py")
        r = subprocess.run(["/usr/bin/python3", peer, "client", f"wss://localhost:{server.port}/",
                            '[{"send":"wss through kzt-http-server"},{"recv":1},{"close":1000}]',
                            "--cafile", cert], capture_output=True, text=True, timeout=TIMEOUT)
        check("wss through kzt-http-server" in r.stdout, f"wss echo: {r.stdout[-400:]} {r.stderr[-400:]}")
    finally:
        server.stop()


def main():
    exe = sys.argv[1]
    parts = sys.argv[2:]
    if parts[:1] == ["--engine"]:
        SERVER_ARGS.extend(["--engine", parts[1], "--threads", "2"])
        parts = parts[2:]
    parts = parts or ["files", "uploads", "forward", "browser", "http2"]
    if not shutil.which("curl"):
        print("curl is not installed: skipped")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="kzt-http-server-")
    try:
        os.makedirs(os.path.join(work, "root"))
        checks = {"files": check_files, "uploads": check_uploads, "forward": check_forward,
                  "browser": check_browser, "http2": check_http2,
                  "https": check_https, "h2limits": check_h2_limits,
                  "browser_h2": lambda exe, work: check_browser(exe, work, tls=True)}
        for part in parts:
            checks[part](exe, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()

