#!/usr/bin/python3
"""How a demo program starts, seen by a person: --help, an unknown argument
and the start-up line in headless mode.

  tarvenel_start.py server <path of kztTarvenelServer>
  tarvenel_start.py client <path of kztTarvenelClient>

Exits 0 when every check passed.
"""
import os
import selectors
import socket
import subprocess
import sys
import time

TIMEOUT = 60  # seconds for any one program run or expected line (a failure detector)


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(exe, *args):
    return subprocess.run([exe, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=TIMEOUT)


def check_help(exe, options):
    r = run(exe, "--help")
    check(r.returncode == 0, f"--help exits {r.returncode}")
    check(r.stdout.startswith("usage: "), f"--help prints no usage: {r.stdout!r}")
    for word in options:
        check(word in r.stdout, f"the usage does not name {word}: {r.stdout!r}")


def check_unknown(exe, options):
    for args in (["--bogus"], ["--headless", "extra"]):
        r = run(exe, *args)
        check(r.returncode == 2, f"{args} exits {r.returncode}")
        first = r.stderr.splitlines()[0] if r.stderr else ""
        check(first.startswith("error: ") and args[-1] in first,
              f"{args}: no error line naming the argument: {r.stderr!r}")
        check("usage: " in r.stderr and options[0] in r.stderr,
              f"{args}: no usage on standard error: {r.stderr!r}")
        check(r.stdout == "", f"{args}: standard output is not empty: {r.stdout!r}")


def check_bad_port(exe, options):
    """A port that is no number from 1 to 65535 is a usage error: non-zero
    exit, an error line naming it, nothing started."""
    for value in ["abc", "0", "70000", "-1", "80x", ""]:
        r = run(exe, "--headless", "--port", value)
        check(r.returncode == 2, f"--port {value!r} exits {r.returncode}: {r.stderr!r}")
        first = r.stderr.splitlines()[0] if r.stderr else ""
        check(first.startswith("error: ") and "--port" in first,
              f"--port {value!r}: no error line: {r.stderr!r}")
        check("usage: " in r.stderr and options[0] in r.stderr,
              f"--port {value!r}: no usage on standard error: {r.stderr!r}")
        check(r.stdout == "", f"--port {value!r}: standard output is not empty: {r.stdout!r}")


def check_startup(exe, args, expect):
    """Starts the program headless, waits for its start-up line on standard
    error, closes it and checks standard output stayed empty."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    proc = subprocess.Popen([exe, "--headless", *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stderr, selectors.EVENT_READ)
        err = b""
        deadline = time.monotonic() + TIMEOUT
        while b"\n" not in err:
            left = deadline - time.monotonic()
            check(left > 0, f"no start-up line on standard error: {err!r}")
            if sel.select(left):
                chunk = os.read(proc.stderr.fileno(), 4096)
                check(chunk, f"standard error ended early: {err!r}")
                err += chunk
        line = err.decode().splitlines()[0]
        for word in expect:
            check(word in line, f"the start-up line lacks {word!r}: {line!r}")
        out, rest = proc.communicate(b"close\n", timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    check(proc.returncode == 0, f"the program exits {proc.returncode} after close")
    check(out == b"", f"standard output holds more than the log: {out!r}")
    check(rest.strip() == b"", f"more on standard error: {rest!r}")


def main():
    kind, exe = sys.argv[1], sys.argv[2]
    if kind == "server":
        options = ["--headless", "--port", "close", "btnBroadcast"]
        port = free_port()
        expect = ["listening on", f"0.0.0.0:{port}", "close"]
        check_help(exe, options)
        check_unknown(exe, options)
        check_bad_port(exe, options)
        check_startup(exe, ["--port", str(port)], expect)
    else:
        options = ["--headless", "txtHost", "btnConnect", "close"]
        check_help(exe, options)
        check_unknown(exe, options)
        # The client takes no --port (its port is set in the form): that is
        # an unknown argument, whatever its value.
        check_bad_port(exe, options)
        check_startup(exe, [], ["ready for commands", "127.0.0.1:5422", "close"])
    print("ok")


if __name__ == "__main__":
    main()
