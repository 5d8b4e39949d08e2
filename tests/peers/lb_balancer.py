#!/usr/bin/python3
"""A balancing server for the load-balancer tests (python3-websockets).

  lb_balancer.py [--port N] [--echo] [--fragment]

Listens on 127.0.0.1 (port N, or one the system picks), prints "PORT <n>",
and runs until its standard input closes. Every link is a server. A framed
record (three digits first) or a binary message is relayed to every other
link (--echo: to the sender too; --fragment: texts in two fragments). Any
other text is printed as "RECORD <text>"; "PATH <path>" is printed per link
and "CLOSED" when one ends.
"""
import asyncio
import sys

import websockets


def main(args):
    port = int(args[args.index("--port") + 1]) if "--port" in args else 0
    echo = "--echo" in args
    fragment = "--fragment" in args
    links = set()

    async def send(ws, message):
        if fragment and isinstance(message, str) and len(message) > 1:
            half = len(message) // 2
            await ws.send(iter([message[:half], message[half:]]))
        else:
            await ws.send(message)

    async def link(ws, path=None):
        print("PATH", path if path is not None else ws.path, flush=True)
        links.add(ws)
        try:
            async for message in ws:
                framed = isinstance(message, bytes) or message[:3].isdigit()
                if not framed:
                    print("RECORD", message, flush=True)
                    continue
                for other in list(links):
                    if other is ws and not echo:
                        continue
                    try:
                        await send(other, message)
                    except websockets.ConnectionClosed:
                        pass
        except websockets.ConnectionClosed:
            pass
        finally:
            links.discard(ws)
            print("CLOSED", flush=True)

    async def run():
        async with websockets.serve(link, "127.0.0.1", port) as server:
            print("PORT", server.sockets[0].getsockname()[1], flush=True)
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, sys.stdin.read)

    asyncio.run(run())


if __name__ == "__main__":
    main(sys.argv[1:])
