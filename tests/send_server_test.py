#!/usr/bin/env python3
"""clavimo-send and the example clients against the real simulator on port 9999.

Usage: send_server_test.py --simulator PATH --send PATH tool
       send_server_test.py --simulator PATH --send PATH example COMMAND [ARGUMENT]...

Each run starts its own simulator in the display of $DISPLAY (without one the test is
skipped with status 77; scripts/test.sh provides one) and ends it with SIGTERM. The simulator binds port 9999, so these runs must not overlap.
"""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
PORT = 9999


def fail(message, simulator=None):
    print("FAIL:", message, file=sys.stderr)
    if simulator is not None:
        print("simulator output:\n" + simulator.output(), file=sys.stderr)
    sys.exit(1)


def wait_for_free_port(seconds):
    deadline = time.monotonic() + seconds
    while True:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", PORT))
                return True
            except OSError:
                if time.monotonic() > deadline:
                    return False
        time.sleep(0.2)


def die_with_this_test():
    """Run in each child before exec: should this test be killed, its children end too."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_until_listening(simulator, seconds=20):
    """Watches the kernel's socket table, so that no client connection is spent on it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as table:
            rows = [line.split() for line in table.readlines()[1:]]
        if any(row[1].endswith(f":{PORT:04X}") and row[3] == "0A" for row in rows):
            return
        if not simulator.still_running():
            break
        time.sleep(0.05)
    fail(f"the simulator is not listening on port {PORT}", simulator)


class Simulator:
    def __init__(self, path, display):
        self.log = tempfile.TemporaryFile()
        env = dict(os.environ, DISPLAY=display)
        self.process = subprocess.Popen([path], stdout=self.log, stderr=subprocess.STDOUT,
                                        env=env, preexec_fn=die_with_this_test)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def still_running(self):
        return self.process.poll() is None

    def stop(self):
        if self.still_running():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Session:
    def __init__(self, send, simulator):
        self.send = send
        self.simulator = simulator

    def run(self, *args, stdin=None, status=0):
        """Runs clavimo-send; returns its output. --wait covers the simulator's start-up and
        the moment between two clients when no socket listens."""
        command = [self.send, "--wait", "20", "--timeout", "10", *args]
        result = subprocess.run(command, input=stdin, capture_output=True, timeout=120)
        if result.returncode != status:
            fail(f"{' '.join(command[1:])}: status {result.returncode}, wanted {status}; "
                 f"stderr: {result.stderr.decode()}", self.simulator)
        if not self.simulator.still_running():
            fail(f"the simulator ended during {' '.join(args)}", self.simulator)
        return result

    def expect_greeting(self, phase, position, why):
        out = self.run().stdout.decode()
        if out != f"{phase}\n{position}\n":
            fail(f"{why}: greeting {out!r}, wanted phase {phase} and position {position}",
                 self.simulator)


def test_tool(session):
    session.expect_greeting(0, 0, "fresh simulator")
    session.run("--floor", "1")
    # Take-up with 1, a double first step, 137 more: the coil after 138 steps from 1 is 4.
    session.expect_greeting(4, 139, "after --floor 1 from a fresh start")
    session.run("--floor", "3", "--delay", "1")
    session.expect_greeting(1, 417, "after --floor 3")
    session.run("--steps", "-420")
    session.expect_greeting(1, -3, "after --steps -420")
    session.run("-", stdin=b"8 0x4\n0b10\n")
    session.expect_greeting(2, -6, "after three steps back from standard input")
    session.run("--floor", "0")
    session.expect_greeting(8, 0, "back at the ground")
    session.run("0")
    # Serving has stopped for good: a new client is refused, or at least never greeted.
    result = subprocess.run([session.send, "--timeout", "2"], capture_output=True, timeout=30)
    if result.returncode not in (3, 4):
        fail(f"a client after 0: status {result.returncode}, wanted 3 (refused) or 4 (not "
             f"greeted); stdout {result.stdout!r}", session.simulator)
    if not session.simulator.still_running():
        fail("the simulator ended after 0; it should keep its window", session.simulator)


def greeted_silent_client():
    """Connected and greeted, again while nobody listens between two cycles."""
    deadline = time.monotonic() + 20
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            if sock.makefile("rb").readline():
                return sock
            sock.close()
        except OSError:
            if time.monotonic() > deadline:
                raise
        time.sleep(0.05)


def test_example(session, command):
    wait_until_listening(session.simulator)
    result = subprocess.run(command, capture_output=True, timeout=120)
    if result.returncode != 0:
        fail(f"{' '.join(command)}: status {result.returncode}; "
             f"stderr: {result.stderr.decode()}", session.simulator)
    session.expect_greeting(4, 139, "after the example")
    # One client that connects and then stays silent holds the simulator: the example must
    # give up with a clear message instead of waiting for ever.
    silent = greeted_silent_client()
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, timeout=60)
    took = time.monotonic() - start
    silent.sendall(b"\xff")
    silent.close()
    if result.returncode == 0 or b"no greeting" not in result.stderr or took > 10:
        fail(f"{' '.join(command)} while another client was served: status "
             f"{result.returncode} after {took:.1f} s; stderr: {result.stderr.decode()}",
             session.simulator)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--send", required=True)
    parser.add_argument("mode", choices=["tool", "example"])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()

    # The resource lock keeps one test suite's runs apart; another suite, from a second build
    # directory, may hold the port for a while.
    if not wait_for_free_port(60):
        fail(f"port {PORT} is taken by another process; stop it and run again")
    display = os.environ.get("DISPLAY", "")
    if not display:
        print("SKIPPED: no X display (run the suite through scripts/test.sh)", file=sys.stderr)
        sys.exit(SKIPPED)
    simulator = None
    try:
        simulator = Simulator(args.simulator, display)
        session = Session(args.send, simulator)
        if args.mode == "tool":
            test_tool(session)
        else:
            test_example(session, args.command)
    finally:
        if simulator:
            simulator.stop()
    print("passed")


if __name__ == "__main__":
    main()
