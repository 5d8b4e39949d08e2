"""A demo program in its terminal view, driven from asyncio: it prints its
lines on standard output (every one is kept, in order) and takes form
commands on standard input. Shared by the programs' end-to-end scripts."""
import asyncio
import socket

TIMEOUT = 60  # seconds for any one expected line (a failure detector)


def free_port(host="127.0.0.1"):
    """A port the kernel picked and that nobody listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def check(condition, text):
    if not condition:
        raise AssertionError(text)


class HeadlessProgram:
    """One program started with --headless after its arguments."""

    def __init__(self, name, *argv):
        self.name = name
        self.argv = argv
        self.lines = []
        self.changed = asyncio.Condition()
        self.barriers = 0

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            *self.argv, "--headless", stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE)
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                break
            async with self.changed:
                self.lines.append(line.decode().rstrip("\n"))
                self.changed.notify_all()

    async def send(self, *commands):
        for c in commands:
            self.proc.stdin.write((c + "\n").encode())
        await self.proc.stdin.drain()

    async def wait_for(self, predicate, what):
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(lambda: predicate(self.lines)),
                                       TIMEOUT)
            except asyncio.TimeoutError:
                raise AssertionError(f"{self.name}: no {what} in {self.lines}") from None

    async def wait_line(self, text):
        """Waits until a line equal to text has been printed."""
        await self.wait_for(lambda lines: text in lines, repr(text))

    async def sync(self):
        """Returns once every command sent before has been carried out: the
        view runs commands in order, and a click on a control that does not
        exist prints an error line and changes nothing."""
        self.barriers += 1
        name = f"barrier{self.barriers}"
        await self.send(f"click {name}")
        await self.wait_line(f"error: unknown control: {name}")

    async def close(self):
        """Ends the input (the program exits on it) and returns the exit code."""
        if self.proc.returncode is None:
            self.proc.stdin.close()
            code = await asyncio.wait_for(self.proc.wait(), TIMEOUT)
        else:
            code = self.proc.returncode
        await self.reader
        return code

    def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()
