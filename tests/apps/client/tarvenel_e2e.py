#!/usr/bin/python3
"""Both demo programs end to end, headless: kztTarvenelServer on a free port
and four kztTarvenelClient programs signed in as user-1 to user-4. Each
program prints its log lines on standard output and takes form commands on
standard input.

  tarvenel_e2e.py <path of kztTarvenelClient> <path of kztTarvenelServer>

Exits 0 when every check passed, 77 when the server program is not built.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from headless_program import HeadlessProgram, check, free_port  # noqa: E402

USERS = [  # user item, name, department, phone, age
    ("user-1", "Dorvak", "Sales", "+00100000000001", 22),
    ("user-2", "Lisemi", "Sales", "+0010000000002", 24),
    ("user-3", "Tobrin", "Accounting", "+001000000003", 54),
    ("user-4", "Helvor", "Accounting", "+00100000000004", 47),
]


class Program(HeadlessProgram):
    """A demo program; for a client, its log."""

    def log(self):
        """The log's lines so far (without the terminal view's own lines)."""
        return [l for l in self.lines if not l.startswith(("error: unknown control: ",))]


async def scenario(client_exe, server_exe):
    port = free_port()
    server = Program("server", server_exe, "--port", str(port))
    clients = [Program(user, client_exe) for user, *_ in USERS]
    programs = [server] + clients
    try:
        # The server form starts its server while it is created.
        await server.start()
        await server.sync()

        # Each user signs in in turn: the client logs "#connected", then the
        # notices of its own department's arrivals from its own on.
        for item, client in enumerate(clients):
            user, name, department, _, _ = USERS[item]
            await client.start()
            await client.send(f"set txtPort {port}", f"select cboUser {item}",
                              "click btnConnect")
            await client.wait_line(f"{name} has logged in.")
            await server.wait_line(f"{name} has logged in.")
            check(client.log()[0] == "#connected", f"{user}: {client.log()}")
            for other_item, other in enumerate(clients[:item]):
                if USERS[other_item][2] == department:
                    await other.wait_line(f"{name} has logged in.")
        expected_notices = {
            "user-1": ["Dorvak has logged in.", "Lisemi has logged in."],
            "user-2": ["Lisemi has logged in."],
            "user-3": ["Tobrin has logged in.", "Helvor has logged in."],
            "user-4": ["Helvor has logged in."],
        }
        for client in clients:
            await client.sync()
            check(client.log() == ["#connected"] + expected_notices[client.name],
                  f"{client.name}: {client.log()}")

        # Info brings the user's own record, one line of compact JSON.
        for item, client in enumerate(clients):
            user, name, department, phone, age = USERS[item]
            record = json.dumps({"Username": name, "Department": department, "Phone": phone,
                                 "Age": age}, separators=(",", ":"))
            await client.send("click btnReqInfo")
            await client.wait_line(record)

        # Broadcasts by the server's operator: to every member, then to each
        # department. A last one to all marks the end: messages to one
        # connection arrive in order, so what has not come by then never will.
        async def broadcast(item, text):
            await server.send(f"select cboBroadcast {item}", f"set txtMessage {text}",
                              "click btnBroadcast")

        await broadcast(0, "Hello everyone")
        await broadcast(1, "Sales meeting at ten")
        await broadcast(2, "Ledgers close tonight")
        await broadcast(0, "end of broadcasts")
        for item, client in enumerate(clients):
            await client.wait_line("end of broadcasts")
            department = USERS[item][2]
            got = [l for l in client.log() if l in
                   ("Hello everyone", "Sales meeting at ten", "Ledgers close tonight",
                    "end of broadcasts")]
            want = ["Hello everyone",
                    "Sales meeting at ten" if department == "Sales" else "Ledgers close tonight",
                    "end of broadcasts"]
            check(got == want, f"{client.name} got broadcasts {got}")

        # user-1 disconnects: the rest of Sales hears of it, Accounting does not.
        await clients[0].send("click btnDisconnect")
        await clients[0].wait_line("#disconnected")
        await clients[1].wait_line("Dorvak has disconnected.")
        await server.wait_line("Dorvak has disconnected.")
        await broadcast(0, "after the departure")
        for client in clients[1:]:
            await client.wait_line("after the departure")
        for client in clients[2:]:
            check("Dorvak has disconnected." not in client.log(), f"{client.name}: {client.log()}")
        check("after the departure" not in clients[0].log(), "a gone client still hears")
        await clients[0].sync()
        check(clients[0].log()[-1] == "#disconnected", f"user-1: {clients[0].log()}")

        # A client without a user item connects with no credentials the server
        # knows: it is refused, logs the component's error lines and stays idle
        # (Connect still takes a press, Disconnect does not).
        stranger = Program("stranger", client_exe)
        programs.append(stranger)
        await stranger.start()
        await stranger.send(f"set txtPort {port}", "select cboUser -1", "click btnConnect")
        await stranger.wait_for(
            lambda lines: any(l.startswith(("#error: ", "#exception: ")) for l in lines),
            "error line")
        await stranger.sync()
        check("#connected" not in stranger.log(), f"stranger: {stranger.log()}")
        await stranger.send("click btnDisconnect")  # disabled: nothing happens
        await stranger.sync()
        check(not any("has logged in." in l for l in stranger.log()), "stranger signed in")

        # Every program ends when its input ends.
        for program in programs:
            code = await program.close()
            check(code == 0, f"{program.name} exited with {code}")
        check(not any(l.startswith("exception: ") for p in programs for l in p.lines),
              "a handler raised: " + str([l for p in programs for l in p.lines
                                          if l.startswith("exception: ")]))
    finally:
        for program in programs:
            if hasattr(program, "proc"):
                program.kill()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    client_exe, server_exe = sys.argv[1:]
    if not os.access(server_exe, os.X_OK):
        print(f"{server_exe} is not built: skipped")
        return 77
    try:
        asyncio.run(scenario(client_exe, server_exe))
    except AssertionError as e:
        print(f"FAILED: {e}")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
