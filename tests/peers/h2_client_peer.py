#!/usr/bin/python3
"""An HTTP/2 client on python3-h2, driven line by line.

  h2_client_peer.py PORT

Connects to 127.0.0.1:PORT in cleartext with prior knowledge (the client
preface and SETTINGS), then reads commands from standard input, one a line:
  get STREAM PATH [NAME=VALUE|...]    a GET with these extra header fields
                                      (separated by "|"; values may hold blanks)
  post STREAM PATH BODY               a POST whose body is the rest of the line
  reset STREAM                        RST_STREAM CANCEL on the stream
  close                               ends the connection and the program
End of input does the same as close.

What the server sends is printed as it comes, one line each:
  HEADERS STREAM STATUS NAME=VALUE ...   an answer's head
  DATA STREAM TEXT                       a DATA frame (TEXT escaped as Python
                                         escapes a byte string)
  END STREAM                             the server ended the stream
  RESET STREAM CODE                      the server reset the stream
  GOAWAY CODE                            the server said GOAWAY
  CLOSED                                 the connection ended
"""
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                header_encoding="utf-8"))
    lock = threading.Lock()
    out_lock = threading.Lock()

    def say(line):
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def flush():
        data = conn.data_to_send()
        if data:
            sock.sendall(data)

    with lock:
        conn.initiate_connection()
        flush()

    def reader():
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                with lock:
                    events = conn.receive_data(chunk)
                    for e in events:
                        if isinstance(e, h2.events.ResponseReceived):
                            fields = dict(e.headers)
                            rest = " ".join(f"{k}={v}" for k, v in e.headers if k != ":status")
                            say(f"HEADERS {e.stream_id} {fields.get(':status')} {rest}")
                        elif isinstance(e, h2.events.DataReceived):
                            conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                            say(f"DATA {e.stream_id} {repr(e.data)[2:-1]}")
                        elif isinstance(e, h2.events.StreamEnded):
                            say(f"END {e.stream_id}")
                        elif isinstance(e, h2.events.StreamReset):
                            say(f"RESET {e.stream_id} {int(e.error_code)}")
                        elif isinstance(e, h2.events.ConnectionTerminated):
                            say(f"GOAWAY {int(e.error_code)}")
                    flush()
        except OSError:
            pass
        say("CLOSED")

    threading.Thread(target=reader, daemon=True).start()

    def request(stream, method, path, extra=(), body=None):
        headers = [(":method", method), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
                   (":path", path)] + list(extra)
        with lock:
            conn.send_headers(stream, headers, end_stream=body is None)
            if body is not None:
                conn.send_data(stream, body, end_stream=True)
            flush()

    for line in sys.stdin:
        words = line.rstrip("\n").split(" ")
        try:
            if words[0] == "get":
                fields = " ".join(words[3:])
                extra = [tuple(f.split("=", 1)) for f in fields.split("|") if "=" in f]
                request(int(words[1]), "GET", words[2], extra)
            elif words[0] == "post":
                request(int(words[1]), "POST", words[2], body=" ".join(words[3:]).encode())
            elif words[0] == "reset":
                with lock:
                    conn.reset_stream(int(words[1]), h2.errors.ErrorCodes.CANCEL)
                    flush()
            elif words[0] == "close":
                break
        except OSError:
            break
    try:
        with lock:
            conn.close_connection()
            flush()
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


if __name__ == "__main__":
    main()
