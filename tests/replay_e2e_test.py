#!/usr/bin/env python3
"""A recorded run played back: the real simulator, headless on free ports, traces a known byte
sequence; clavimo-send --replay plays that trace into a fresh simulator, which must end in the
same state and trace the same events. Also the trace on standard output, in order with the
simulator's error text. No display is needed.

Usage: replay_e2e_test.py PATH-TO-CLAVIMO PATH-TO-CLAVIMO-SEND [unittest arguments]
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

CLAVIMO = ""
SEND = ""
TIMEOUT = 20


class Simulator:
    """clavimo --headless --port 0 with the given output options; its port read from the
    "listening on" line."""

    def __init__(self, *options):
        self.process = subprocess.Popen([CLAVIMO, "--headless", "--port", "0", *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        match = re.fullmatch(r"listening on 0\.0\.0\.0:(\d+)\n", line)
        if not match:
            self.process.kill()
            raise AssertionError("no listening line: %r %r" % (line, self.process.stderr.read()))
        self.port = int(match.group(1))

    def wait(self):
        out, err = self.process.communicate(timeout=TIMEOUT)
        return self.process.returncode, out, err


def greeted(port):
    """A connection that got its greeting; right after a client's end the simulator refuses
    for a moment, and one queued while a cycle ended is dropped, so connect again."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        except (ConnectionRefusedError, ConnectionResetError):
            time.sleep(0.05)
            continue
        greeting = b""
        while greeting.count(b"\n") < 2:
            try:
                chunk = sock.recv(64)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                break
            greeting += chunk
        if greeting.count(b"\n") == 2:
            return sock, greeting.decode()
        sock.close()
        time.sleep(0.05)
    raise AssertionError("never greeted")


def send_and_leave(port, data, pause=0.0):
    sock, greeting = greeted(port)
    for byte in data:
        sock.sendall(bytes([byte]))
        time.sleep(pause)
    sock.settimeout(TIMEOUT)
    while sock.recv(64):
        pass
    sock.close()
    return greeting


def untimed(trace):
    lines = [line for line in trace.splitlines() if line.startswith("t=")]
    return [re.sub(r"^t=\d+\.\d{3} ", "", line) for line in lines]


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_replay_into_a_fresh_simulator_ends_in_the_same_state(self):
        # Take-up, forward, back, refused, 255, a new client, 0; bytes spaced so that the
        # replay has spacing to keep.
        recorded = Simulator("--trace", self.path("recorded.trace"), "--state",
                             self.path("recorded.json"))
        send_and_leave(recorded.port, [1, 2, 1, 4, 255], pause=0.03)
        send_and_leave(recorded.port, [0])
        status, _, err = recorded.wait()
        self.assertEqual(status, 0, err)

        replayed = Simulator("--trace", self.path("replayed.trace"), "--state",
                             self.path("replayed.json"))
        started = time.monotonic()
        result = subprocess.run([SEND, "--replay", self.path("recorded.trace"), "--port",
                                 str(replayed.port)], capture_output=True, timeout=TIMEOUT)
        took = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"0\n0\n1\n1\n", "both greetings printed")
        self.assertEqual(result.stderr, b"", "the greetings are the recorded ones")
        status, _, err = replayed.wait()
        self.assertEqual(status, 0, err)

        with open(self.path("recorded.trace")) as f:
            recorded_trace = f.read()
        with open(self.path("replayed.trace")) as f:
            replayed_trace = f.read()
        self.assertEqual(untimed(replayed_trace), untimed(recorded_trace))
        self.assertEqual(untimed(recorded_trace)[4],
                         "client=1 event=byte value=4 hex=0x04 bin=00000100 motor=refused "
                         "phase=1 position=1")
        with open(self.path("recorded.json")) as f:
            recorded_state = json.load(f)
        with open(self.path("replayed.json")) as f:
            replayed_state = json.load(f)
        self.assertEqual(replayed_state, recorded_state)
        self.assertEqual(recorded_state["clients"], 2)
        self.assertEqual(recorded_state["refused"], 1)
        self.assertTrue(recorded_state["stopped"])
        # The four data bytes of the first client were 90 ms apart at least.
        self.assertGreaterEqual(took, 0.09)


class ReplayLimitsTest(unittest.TestCase):
    """What no recorded run holds is refused before the first connection, with its line; a
    long wait is told before it begins."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def trace(self, text):
        path = os.path.join(self.dir.name, "run.trace")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_file_that_is_no_recorded_run_is_refused_with_its_line(self):
        # Port 1: nothing listens there, so a replay that went ahead would end with status 3.
        cases = [
            ("/dev/zero", "/dev/zero: line 1: longer than 4096 characters: no trace"),
            (self.trace("listening on 0.0.0.0:1\nt=1.000 client=1 event=connect\n"
                        "t=8640000001.000 client=1 event=stop\n"),
             "line 3: a time beyond 8640000000 ms (100 days)"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                result = subprocess.run([SEND, "--replay", path, "--port", "1"],
                                        capture_output=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr.decode())

    def test_a_long_wait_is_told_before_it_begins(self):
        simulator = Simulator()
        path = self.trace("t=5.000 client=1 event=connect greeting=0/0\n"
                          "t=3600005.000 client=1 event=leave reason=255\n")
        replay = subprocess.Popen([SEND, "--replay", path, "--speed", "2", "--port",
                                   str(simulator.port)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            told = replay.stderr.readline().decode()
            self.assertEqual(told, "clavimo-send: line 2: the trace waits 3600.000 s before "
                                   "this event; waiting 1800 s at --speed 2\n")
            self.assertIsNone(replay.poll(), "the replay waits on")
        finally:
            replay.kill()
            replay.communicate()
            simulator.process.kill()
            simulator.wait()


class StandardOutputTraceTest(unittest.TestCase):
    def test_trace_on_standard_output_comes_before_the_error_text(self):
        simulator = Simulator("--trace", "-")
        send_and_leave(simulator.port, [1, 1, 0])
        status, out, err = simulator.wait()
        self.assertEqual(status, 0, err)
        out = out.decode()
        refused = out.find("value=1 hex=0x01 bin=00000001 motor=refused phase=1 position=0\n")
        error_text = out.find("\nErrore: valore in input non valido!\n")
        self.assertGreaterEqual(refused, 0, out)
        self.assertGreater(error_text, refused, out)
        self.assertEqual(untimed(out), [
            "client=1 event=connect greeting=0/0",
            "client=1 event=byte value=1 hex=0x01 bin=00000001 motor=take-up phase=1 position=0",
            "client=1 event=byte value=1 hex=0x01 bin=00000001 motor=refused phase=1 position=0",
            "client=1 event=byte value=0 hex=0x00 bin=00000000 motor=release phase=0 position=0",
            "client=1 event=stop",
        ])


if __name__ == "__main__":
    CLAVIMO = sys.argv.pop(1)
    SEND = sys.argv.pop(1)
    unittest.main()
