#!/usr/bin/python3
"""The server program end to end: kztTarvenelServer runs headless (memo lines
on its standard output, form commands on its standard input) and
python3-websockets clients sign in as the demo users.

  tarvenel_server_e2e.py <path of kztTarvenelServer>

Exits 0 when every check passed, 77 when python3-websockets is missing.
"""
import asyncio
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from headless_program import TIMEOUT, HeadlessProgram, check, free_port  # noqa: E402

try:
    import websockets
except ImportError:
    print("python3-websockets is not installed: skipped")
    sys.exit(77)

USERS = {
    "user-1": ("kestrel-91", "Dorvak", "Sales", "+00100000000001", 22),
    "user-2": ("kestrel-92", "Lisemi", "Sales", "+0010000000002", 24),
    "user-3": ("kestrel-93", "Tobrin", "Accounting", "+001000000003", 54),
    "user-4": ("kestrel-94", "Helvor", "Accounting", "+00100000000004", 47),
}


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return [("Authorization", f"Basic {token}")]


class Program(HeadlessProgram):
    """The server program; its memo."""

    def memo(self):
        """The memo's lines so far (what is neither an error nor an exception)."""
        return [l for l in self.lines if not l.startswith(("error: ", "exception: "))]


class Client:
    def __init__(self, user):
        self.user = user
        password, self.name, self.department, self.phone, self.age = USERS[user]
        self.password = password

    async def connect(self, port):
        self.ws = await asyncio.wait_for(
            websockets.connect(f"ws://127.0.0.1:{port}/", extra_headers=basic(self.user, self.password),
                               ping_interval=None), TIMEOUT)
        return self

    async def expect(self, *texts):
        for text in texts:
            got = await asyncio.wait_for(self.ws.recv(), TIMEOUT)
            check(got == text, f"{self.user} expected {text!r}, got {got!r}")

    async def close(self):
        await self.ws.close()


async def refused(port, headers):
    """Connecting with these headers ends without an HTTP answer."""
    try:
        ws = await asyncio.wait_for(
            websockets.connect(f"ws://127.0.0.1:{port}/", extra_headers=headers, ping_interval=None),
            TIMEOUT)
    except websockets.InvalidStatusCode as e:
        raise AssertionError(f"refused credentials got an HTTP answer {e.status_code}")
    except (websockets.InvalidMessage, websockets.ConnectionClosed, EOFError, ConnectionError):
        return
    await ws.close()
    raise AssertionError(f"credentials {headers} were accepted")


async def broadcast(program, item, text):
    await program.send(f"select cboBroadcast {item}", f"set txtMessage {text}", "click btnBroadcast")


async def scenario(exe):
    port = free_port("")
    program = Program("server", exe, "--port", str(port))
    await program.start()
    try:
        await program.sync()  # the form has started the server on the given port

        # Start and Stop from the form; a port out of range is refused and the
        # server stays stopped.
        await program.send("click btnStop", "set txtPort 70000", "click btnStart")
        await program.wait_line("exception: '70000' is not a valid port number (1 to 65535)")
        await program.sync()
        try:
            await asyncio.wait_for(websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None),
                                   TIMEOUT)
            raise AssertionError("the stopped server still accepts connections")
        except OSError:
            pass
        port = free_port()
        await program.send(f"set txtPort {port}", "click btnStart")
        await program.sync()
        await program.send("click btnStart")  # disabled while the server runs
        await program.wait_line("error: btnStart is disabled")

        # Refused credentials: the connection is dropped without an answer.
        for headers in (basic("user-1", "kestrel-92"), basic("User-1", "kestrel-91"),
                        basic("user-1", ""), []):
            await refused(port, headers)

        # Sign-in: every member of the department hears of a new member.
        c1 = await Client("user-1").connect(port)
        await c1.expect("Dorvak has logged in.")
        c3 = await Client("user-3").connect(port)
        await c3.expect("Tobrin has logged in.")
        c2 = await Client("user-2").connect(port)
        await c2.expect("Lisemi has logged in.")
        await c1.expect("Lisemi has logged in.")
        c4 = await Client("user-4").connect(port)
        await c4.expect("Helvor has logged in.")
        await c3.expect("Helvor has logged in.")
        clients = [c1, c2, c3, c4]

        # "info" answers the caller's record; other spellings get no answer
        # (the answer that arrives is the one to the last "info").
        for c in clients:
            await c.ws.send("INFO")
            await c.ws.send("info ")
            await c.ws.send("info")
            text = await asyncio.wait_for(c.ws.recv(), TIMEOUT)
            pairs = json.loads(text, object_pairs_hook=list)
            check(pairs == [("Username", c.name), ("Department", c.department), ("Phone", c.phone),
                            ("Age", c.age)], f"{c.user}: info answered {text!r}")
            check(type(pairs[3][1]) is int, f"{c.user}: Age is not a number: {text!r}")

        # Broadcasts by combo item. Each is followed by a marker to all, so a
        # client that got something it should not have sees it before the marker.
        cases = [
            (1, "to sales", [c1, c2]),
            (2, "to accounting", [c3, c4]),
            (0, "to everyone", clients),
            (-1, "to nobody", []),
        ]
        for n, (item, text, targets) in enumerate(cases):
            await broadcast(program, item, text)
            await broadcast(program, 0, f"marker {n}")
            for c in clients:
                await c.expect(*([text] if c in targets else []), f"marker {n}")

        # Leaving: the remaining members of the department hear of it.
        await c1.close()
        await c2.expect("Dorvak has disconnected.")
        await program.wait_line("Dorvak has disconnected.")
        await c2.close()
        await program.wait_line("Lisemi has disconnected.")
        # The empty Sales group stays and a broadcast to it reaches nobody.
        await broadcast(program, 1, "to empty sales")
        await broadcast(program, 0, "last marker")
        for c in (c3, c4):
            await c.expect("last marker")
        await c3.close()
        await c4.expect("Tobrin has disconnected.")
        await c4.close()
        await program.wait_line("Helvor has disconnected.")

        memo = program.memo()
        expected = ["Dorvak has logged in.", "Tobrin has logged in.", "Lisemi has logged in.",
                    "Helvor has logged in.", "Dorvak has disconnected.", "Lisemi has disconnected.",
                    "Tobrin has disconnected.", "Helvor has disconnected."]
        check(memo == expected, f"memo lines {memo}")
        check(not [l for l in program.lines if l.startswith("exception: ") and "70000" not in l],
              f"unexpected exceptions: {program.lines}")
    finally:
        code = await program.close()
    check(code == 0, f"the program ended with {code}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    asyncio.run(scenario(sys.argv[1]))
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
