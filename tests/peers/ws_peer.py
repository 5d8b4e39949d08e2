#!/usr/bin/python3
"""A WebSocket peer built on python3-websockets, for interoperability tests.

  ws_peer.py server [--deflate] [--subprotocol NAME] [--basic USER:PASSWORD]
                    [--cert PEM --key PEM [--alpn P1,P2]]
                                       listen on 127.0.0.1, port 0; print "PORT <n>";
                                       echo every message; run until stdin closes
                                       (wss with the certificate and key given)
  ws_peer.py client URL STEPS [--deflate] [--header "Name: value"] [--cafile PEM] ...
                                       connect, run the steps, print events as JSON lines
                                       (wss:// URLs trust the certificates in PEM)

STEPS is a JSON list of {"send": "text"}, {"send_hex": "00ff"} (binary),
{"ping": "data"}, {"recv": n} (wait for n messages), {"close": code, "reason": ""}.
Each event is printed as one JSON line: {"event": "open"}, {"event": "message",
"type": "text"|"binary", "data": ...}, {"event": "pong"}, {"event": "closed",
"code": c, "reason": r}, {"event": "error", "text": ...}.
"""
import asyncio
import json
import ssl
import sys

import websockets

# The bound of every wait for something that must happen (a connect, an
# answer, a read); it only matters when a run fails, so it is generous.
EVENT_BOUND = 60  # seconds


def emit(**event):
    print(json.dumps(event), flush=True)


def compression(args):
    return "deflate" if "--deflate" in args else None


def option(args, name):
    return args[args.index(name) + 1] if name in args[:-1] else None


async def serve(args):
    async def echo(ws, path=None):
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    extra = {}
    if option(args, "--subprotocol"):
        extra["subprotocols"] = [option(args, "--subprotocol")]
    if option(args, "--basic"):
        user, _, password = option(args, "--basic").partition(":")
        extra["create_protocol"] = websockets.basic_auth_protocol_factory(
            realm="peer", credentials=(user, password))
    if option(args, "--cert"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(option(args, "--cert"), option(args, "--key"))
        if option(args, "--alpn"):
            context.set_alpn_protocols(option(args, "--alpn").split(","))
        extra["ssl"] = context
    server = await websockets.serve(echo, "127.0.0.1", 0, compression=compression(args),
                                    max_size=2**26, **extra)
    port = server.sockets[0].getsockname()[1]
    emit(event="listening", port=port)
    print(f"PORT {port}", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()
    await server.wait_closed()


async def client(url, steps, args):
    headers = []
    for i, a in enumerate(args):
        if a == "--header" and i + 1 < len(args):
            name, _, value = args[i + 1].partition(":")
            headers.append((name.strip(), value.strip()))
    tls = {}
    if url.startswith("wss:"):
        tls["ssl"] = ssl.create_default_context(cafile=option(args, "--cafile"))
    try:
        ws = await asyncio.wait_for(
            websockets.connect(url, compression=compression(args), extra_headers=headers,
                               max_size=2**26, ping_interval=None, open_timeout=EVENT_BOUND,
                               close_timeout=EVENT_BOUND, **tls), EVENT_BOUND)
    except Exception as e:  # noqa: BLE001 - report every failure to the test
        emit(event="error", text=f"{type(e).__name__}: {e}")
        return 1
    emit(event="open", extensions=ws.response_headers.get("Sec-WebSocket-Extensions", ""),
         protocol=ws.subprotocol or "")
    try:
        for step in steps:
            if "send" in step:
                await ws.send(step["send"])
            elif "send_hex" in step:
                await ws.send(bytes.fromhex(step["send_hex"]))
            elif "send_fragments" in step:
                await ws.send(iter(step["send_fragments"]))
            elif "ping" in step:
                waiter = await ws.ping(step["ping"].encode())
                await asyncio.wait_for(waiter, EVENT_BOUND)
                emit(event="pong")
            elif "recv" in step:
                for _ in range(step["recv"]):
                    message = await asyncio.wait_for(ws.recv(), EVENT_BOUND)
                    if isinstance(message, bytes):
                        emit(event="message", type="binary", data=message.hex())
                    else:
                        emit(event="message", type="text", data=message)
            elif "close" in step:
                await ws.close(step["close"], step.get("reason", ""))
        await asyncio.wait_for(ws.wait_closed(), EVENT_BOUND) if any("close" in s for s in steps) else None
    except websockets.ConnectionClosed:
        pass
    except Exception as e:  # noqa: BLE001
        emit(event="error", text=f"{type(e).__name__}: {e}")
    emit(event="closed", code=ws.close_code, reason=ws.close_reason or "")
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "server":
        asyncio.run(serve(sys.argv[2:]))
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "client":
        return asyncio.run(client(sys.argv[2], json.loads(sys.argv[3]), sys.argv[4:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
