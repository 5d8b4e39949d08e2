#!/usr/bin/python3
"""The two echo programs that peers and conformance suites are run against,
on loopback with raw sockets: they run in the strictest mode (invalid UTF-8
closes with 1007, protocol errors are answered with a close frame), answer a
registered close code with an orderly close, and kzt-echo-client's exit code
says whether it connected.

  kzt_echo_programs_test.py <kzt-echo-server> <kzt-echo-client>
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

TIMEOUT = 60  # seconds for any one expected event (a failure detector)
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def frame(opcode, payload, masked):
    head = bytes([0x80 | opcode])
    n = len(payload)
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mask_bit | n])
    else:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_payload(code):
    return struct.pack("!H", code)


class Reader:
    """Frames from a socket (unmasked or masked), with a bounded wait."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def _fill(self):
        self.sock.settimeout(TIMEOUT)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            data = b""
        if not data:
            self.closed = True
        self.buffer += data
        return bool(data)

    def head(self):
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill():
                return None
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def frame(self):
        """(opcode, payload), or None when the link ended first."""
        while True:
            b = self.buffer
            if len(b) >= 2:
                n = b[1] & 0x7F
                at = 2
                if n == 126 and len(b) >= 4:
                    n = struct.unpack("!H", b[2:4])[0]
                    at = 4
                elif n == 127 and len(b) >= 10:
                    n = struct.unpack("!Q", b[2:10])[0]
                    at = 10
                masked = b[1] & 0x80
                key = b[at:at + 4] if masked else b""
                at += 4 if masked else 0
                if n < 126 or at > 2:
                    if len(b) >= at + n:
                        payload = b[at:at + n]
                        if masked:
                            payload = bytes(x ^ key[i % 4] for i, x in enumerate(payload))
                        self.buffer = b[at + n:]
                        return b[0] & 0x0F, payload
            if not self._fill():
                return None

    def ended(self):
        """True when the peer closes the TCP link (bounded)."""
        while not self.closed:
            if not self._fill():
                break
        return self.closed


def upgrade(port, path="/echo"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    reader = Reader(sock)
    head = reader.head()
    check(head is not None and head.startswith("HTTP/1.1 101"), f"upgrade answered: {head!r}")
    return sock, reader


def server_checks(exe):
    proc = subprocess.Popen([exe, "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().split()
        check(line[:2] == ["listening", "on"], f"server started: {line}")
        port = int(line[2])

        # Text echoes; a text frame holding FF is answered with close 1007.
        sock, reader = upgrade(port)
        sock.sendall(frame(1, "héllo".encode(), True))
        check(reader.frame() == (1, "héllo".encode()), "text echoed")
        sock.sendall(frame(1, b"\xff", True))
        got = reader.frame()
        check(got is not None and got[0] == 8 and got[1][:2] == close_payload(1007),
              f"invalid UTF-8 closed with 1007: {got}")
        sock.close()

        # A protocol error (reserved opcode) is answered with a close frame.
        sock, reader = upgrade(port)
        sock.sendall(frame(3, b"", True))
        got = reader.frame()
        check(got is not None and got[0] == 8 and got[1][:2] == close_payload(1002),
              f"protocol error closed with 1002: {got}")
        sock.close()

        # Close 1012 (service restart) from the peer: an orderly close.
        for code in (1012, 1013, 1014):
            sock, reader = upgrade(port)
            sock.sendall(frame(8, close_payload(code), True))
            got = reader.frame()
            check(got is not None and got[0] == 8 and got[1][:2] == close_payload(1000),
                  f"close {code} answered with a close frame: {got}")
            check(reader.ended(), f"link ended after close {code}")
            sock.close()
    finally:
        proc.terminate()
        try:
            check(proc.wait(TIMEOUT) == 0, "server stopped cleanly")
        except subprocess.TimeoutExpired:
            proc.kill()
            check(False, "server stopped on SIGTERM")


def client_run(exe, script, tls=None, args=()):
    """Runs kzt-echo-client against a one-connection server that plays
    script(sock, reader); returns the client's exit code. With tls (a server
    SSLContext) the server speaks wss on localhost."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    url = f"wss://localhost:{port}/echo" if tls else f"ws://127.0.0.1:{port}/echo"
    proc = subprocess.Popen([exe, url, *args])
    try:
        listener.settimeout(TIMEOUT)
        sock, _ = listener.accept()
        if tls:
            try:
                sock = tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()  # the client refused the certificate
                return proc.wait(TIMEOUT)
        reader = Reader(sock)
        head = reader.head() or ""
        key = ""
        for line in head.split("\r\n"):
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip()
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        sock.sendall((f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        script(sock, reader)
        sock.close()
        return proc.wait(TIMEOUT)
    except (socket.timeout, subprocess.TimeoutExpired) as e:
        check(False, f"client run: {e}")
        proc.kill()
        return None
    finally:
        listener.close()


def client_checks(exe):
    def echo_then_1012(sock, reader):
        sock.sendall(frame(1, b"ping me", False))
        check(reader.frame() == (1, b"ping me"), "client echoed the text")
        sock.sendall(frame(8, close_payload(1012), False))
        got = reader.frame()
        check(got is not None and got[0] == 8, f"client answered close 1012: {got}")

    check(client_run(exe, echo_then_1012) == 0, "client exits 0 after close 1012")

    def invalid_utf8(sock, reader):
        sock.sendall(frame(1, b"\xff", False))
        got = reader.frame()
        check(got is not None and got[0] == 8 and got[1][:2] == close_payload(1007),
              f"client closed invalid UTF-8 with 1007: {got}")

    check(client_run(exe, invalid_utf8) == 0, "client exits 0 after closing on bad UTF-8")

    # The server drops the link right after the handshake: it did connect.
    check(client_run(exe, lambda sock, reader: None) == 0, "client exits 0 when dropped at once")

    # Nobody listens: it never connected.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    rc = subprocess.run([exe, f"ws://127.0.0.1:{port}/"], timeout=TIMEOUT).returncode
    check(rc == 2, f"client exits 2 when it cannot connect: {rc}")


def client_tls_checks(exe):
    """wss with a test CA: verified against --ca, refused with another CA or
    the system's, taken unverified with --insecure."""
    with tempfile.TemporaryDirectory() as d:
        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=kzt-echo-test-ca")
        openssl("req", "-x509", *ec, "-keyout", "other.key", "-out", "other.pem", "-days", "2",
                "-subj", "/CN=kzt-echo-test-ca")
        openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))

        def echo(sock, reader):
            sock.sendall(frame(1, b"secure", False))
            check(reader.frame() == (1, b"secure"), "client echoed over TLS")
            sock.sendall(frame(8, close_payload(1000), False))
            reader.frame()

        for name, args, expect in [
                ("the right CA", ["--ca", os.path.join(d, "ca.pem")], 0),
                ("another CA", ["--ca", os.path.join(d, "other.pem")], 2),
                ("the system's CAs", [], 2),
                ("no verification", ["--insecure"], 0)]:
            rc = client_run(exe, echo, tls, args)
            check(rc == expect, f"wss with {name}: exit {rc}, wanted {expect}")
    rc = subprocess.run([exe, "wss://localhost:1/", "--ca", "x", "--insecure"],
                        timeout=TIMEOUT, capture_output=True).returncode
    check(rc == 1, f"--ca with --insecure is a usage error: {rc}")


if __name__ == "__main__":
    server_checks(sys.argv[1])
    client_checks(sys.argv[2])
    client_tls_checks(sys.argv[2])
    print("failures:", len(failures))
    sys.exit(1 if failures else 0)
