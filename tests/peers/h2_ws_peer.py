#!/usr/bin/python3
"""A WebSocket-over-HTTP/2 echo server (extended CONNECT) on python3-h2.

Cleartext HTTP/2 with prior knowledge on 127.0.0.1, a free port printed as
"PORT n"; it stops when its standard input closes. Options:
  --window N      the INITIAL_WINDOW_SIZE it announces (the client's sends
                  then wait for its WINDOW_UPDATE frames)
  --no-connect    does not announce ENABLE_CONNECT_PROTOCOL
  --status N      answers the CONNECT with this status
  --greet TEXT    sends this text message right behind its answer
  --noise         sends a PRIORITY frame and a frame of an unknown type
                  before its answer (a client must ignore both)
  --ping-first    when a client frame arrives in part, sends a ping before
                  the WINDOW_UPDATE that lets the rest come
  --cert PEM --key PEM
                  speaks TLS with this certificate and key, offering "h2" by
                  ALPN; a client that does not choose it is dropped

On the WebSocket stream: text and binary messages are echoed; the text
"request" is answered with the request's header fields, one "name: value"
per line; "big N" with a binary message of N bytes; "close N" with a close frame
carrying N and the end of the stream; "pongs" with "pongs N", the count of
pongs received; "say TEXT" with TEXT; a close frame with a
close frame carrying 1000, then the end of the stream.
"""
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.settings


def ws_frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def ws_take(buf):
    """(opcode, payload, rest) of the first whole client frame, or None."""
    if len(buf) < 2:
        return None
    opcode = buf[0] & 0x0F
    masked = buf[1] & 0x80
    n = buf[1] & 0x7F
    at = 2
    if n == 126:
        if len(buf) < 4:
            return None
        n = struct.unpack("!H", buf[2:4])[0]
        at = 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n = struct.unpack("!Q", buf[2:10])[0]
        at = 10
    key = b""
    if masked:
        if len(buf) < at + 4:
            return None
        key = buf[at:at + 4]
        at += 4
    if len(buf) < at + n:
        return None
    payload = bytearray(buf[at:at + n])
    if masked:
        for i in range(n):
            payload[i] ^= key[i % 4]
    return opcode, bytes(payload), buf[at + n:], bool(buf[0] & 0x80), bool(masked)


class Link:
    def __init__(self, sock, opts):
        self.sock = sock
        self.opts = opts
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=cfg)
        self.ws = {}        # stream id -> bytes not yet taken apart
        self.pending = {}   # stream id -> bytes waiting for the window
        self.end_after = set()
        self.headers = {}
        self.message = {}   # stream id -> (opcode, collected payload)
        self.closed = set()  # streams whose close frame was sent
        self.pinged = False
        self.pongs = 0

    def flush(self):
        for sid in list(self.pending):
            data = self.pending[sid]
            while data:
                window = min(self.conn.local_flow_control_window(sid),
                             self.conn.max_outbound_frame_size)
                if window <= 0:
                    break
                self.conn.send_data(sid, data[:window])
                data = data[window:]
            self.pending[sid] = data
            if not data:
                del self.pending[sid]
                if sid in self.end_after:
                    self.conn.end_stream(sid)
                    self.end_after.discard(sid)
        self.sock.sendall(self.conn.data_to_send())

    def send(self, sid, data):
        self.pending[sid] = self.pending.get(sid, b"") + data

    def on_ws(self, sid, opcode, payload, fin):
        if opcode == 8:
            if sid not in self.closed:  # a close that answers ours needs no answer
                self.closed.add(sid)
                self.send(sid, ws_frame(8, struct.pack("!H", 1000)))
                self.end_after.add(sid)
            return
        if opcode == 9:
            self.send(sid, ws_frame(10, payload))
            return
        if opcode == 10:
            self.pongs += 1
            return
        if opcode != 0:
            self.message[sid] = (opcode, b"")
        op, collected = self.message.get(sid, (1, b""))
        collected += payload
        if not fin:
            self.message[sid] = (op, collected)
            return
        self.message.pop(sid, None)
        if op == 1 and collected == b"request":
            lines = "\n".join("%s: %s" % (k, v) for k, v in self.headers[sid])
            self.send(sid, ws_frame(1, lines.encode()))
        elif op == 1 and collected.startswith(b"say "):
            self.send(sid, ws_frame(1, collected[4:]))
        elif op == 1 and collected == b"pongs":
            self.send(sid, ws_frame(1, b"pongs %d" % self.pongs))
        elif op == 1 and collected.startswith(b"close "):
            self.closed.add(sid)
            self.send(sid, ws_frame(8, struct.pack("!H", int(collected[6:]))))
            self.end_after.add(sid)
        elif op == 1 and collected.startswith(b"big "):
            n = int(collected[4:])
            self.send(sid, ws_frame(2, bytes((i * 7) & 0xFF for i in range(n))))
        else:
            self.send(sid, ws_frame(op, collected))

    def run(self):
        settings = {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: self.opts["window"]}
        if self.opts["connect"]:
            settings[h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL] = 1
        # All in the first SETTINGS frame, which the client reads for the
        # extended CONNECT.
        self.conn.local_settings = h2.settings.Settings(client=False, initial_values=settings)
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    self.headers[ev.stream_id] = ev.headers
                    fields = dict(ev.headers)
                    answer = [(":status", str(self.opts["status"]))]
                    offered = fields.get("sec-websocket-protocol")
                    if offered:
                        answer.append(("sec-websocket-protocol", offered.split(",")[0].strip()))
                    ok = fields.get(":method") == "CONNECT" and fields.get(":protocol") == "websocket"
                    if self.opts["noise"]:
                        # PRIORITY on the stream (depends on 0, weight 16), then type 0xBB.
                        self.sock.sendall(self.conn.data_to_send() +
                                          struct.pack("!I", 5)[1:] + bytes([2, 0]) +
                                          struct.pack("!I", ev.stream_id) +
                                          struct.pack("!IB", 0, 15) +
                                          struct.pack("!I", 4)[1:] + bytes([0xBB, 0]) +
                                          struct.pack("!I", 0) + b"junk")
                    self.conn.send_headers(ev.stream_id, answer, end_stream=not ok)
                    self.ws[ev.stream_id] = b""
                    if ok and self.opts["greet"] is not None:
                        self.send(ev.stream_id, ws_frame(1, self.opts["greet"].encode()))
                elif isinstance(ev, h2.events.DataReceived):
                    buf = self.ws.get(ev.stream_id, b"") + ev.data
                    while True:
                        taken = ws_take(buf)
                        if taken is None:
                            break
                        opcode, payload, buf, fin, masked = taken
                        if not masked:
                            self.conn.reset_stream(ev.stream_id, 1)
                            buf = b""
                            break
                        self.on_ws(ev.stream_id, opcode, payload, fin)
                    self.ws[ev.stream_id] = buf
                    if buf and self.opts["ping_first"] and not self.pinged:
                        self.pinged = True
                        self.conn.send_data(ev.stream_id, ws_frame(9, b"hold"))
                        self.sock.sendall(self.conn.data_to_send())
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    self.flush()
                    return
            self.flush()


def serve(sock, opts):
    try:
        if opts["tls"] is not None:
            sock = opts["tls"].wrap_socket(sock, server_side=True)
            if sock.selected_alpn_protocol() != "h2":
                return
        Link(sock, opts).run()
    except Exception as e:  # the test reads what the client saw
        sys.stderr.write("h2_ws_peer: %r\n" % (e,))
    finally:
        sock.close()


def main():
    opts = {"window": 65535, "connect": True, "status": 200, "greet": None, "ping_first": False,
            "tls": None, "noise": False}
    cert = key = None
    args = sys.argv[1:]
    i = 0
    while i < len(args):
        if args[i] == "--window":
            opts["window"] = int(args[i + 1])
            i += 1
        elif args[i] == "--ping-first":
            opts["ping_first"] = True
        elif args[i] == "--no-connect":
            opts["connect"] = False
        elif args[i] == "--noise":
            opts["noise"] = True
        elif args[i] == "--greet":
            opts["greet"] = args[i + 1]
            i += 1
        elif args[i] == "--cert":
            cert = args[i + 1]
            i += 1
        elif args[i] == "--key":
            key = args[i + 1]
            i += 1
        elif args[i] == "--status":
            opts["status"] = int(args[i + 1])
            i += 1
        i += 1
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["h2"])
        opts["tls"] = context
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def accept():
        while True:
            try:
                s, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(s, opts), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
