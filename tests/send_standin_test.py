#!/usr/bin/env python3
"""clavimo-send against a stand-in server on a free loopback port: what reaches the wire,
what is printed, and the exit status of each failure.

Usage: send_standin_test.py PATH-TO-CLAVIMO-SEND [unittest arguments]
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SEND = ""
# Linux: each received segment stamped by the kernel as it arrives (struct timespec).
SO_TIMESTAMPNS = 35


class StandIn:
    """Greets like the simulator (one send per line) and records what the client sends."""

    def __init__(self, greeting=(b"0\n", b"0\n"), close_after_greeting=False,
                 close_on_control=True, bound=None, turn_away=()):
        """turn_away: how each of the first connections goes unserved, as the simulator's
        do: "drop" (closed unanswered), "reset", or "hold" (never greeted). bound: a socket
        already bound (held_port) to listen on instead of a port of its own."""
        self.turn_away = list(turn_away)
        self.held = []
        self.greeting = greeting
        self.close_after_greeting = close_after_greeting
        self.close_on_control = close_on_control
        self.received = bytearray()
        self.arrivals = []
        if bound is None:
            bound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            bound.bind(("127.0.0.1", 0))
        self.listener = bound
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        for how in self.turn_away:
            conn, _ = self.listener.accept()
            if how == "hold":
                self.held.append(conn)
                continue
            if how == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        with conn:
            for i, line in enumerate(self.greeting):
                if i > 0:
                    time.sleep(0.02)  # the lines arrive apart, as from the simulator
                conn.sendall(line)
            if self.close_after_greeting:
                return
            while True:
                byte, ancillary, _, _ = conn.recvmsg(1, socket.CMSG_SPACE(16))
                if not byte:
                    return
                self.received += byte
                # When the byte reached this machine's socket, not when this thread got to it:
                # under load the thread may read two bytes sent apart one right after the other.
                stamp = [struct.unpack("qq", data[:16]) for level, kind, data in ancillary
                         if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS]
                self.arrivals.append(stamp[0][0] + stamp[0][1] / 1e9 if stamp else time.time())
                if byte[0] in (0, 255) and self.close_on_control:
                    return

    def finish(self):
        self.thread.join(timeout=20)
        self.listener.close()
        for conn in self.held:
            conn.close()
        return list(self.received)


def run_send(args, port, stdin=None):
    return subprocess.run([SEND, "--port", str(port), *args], input=stdin,
                          capture_output=True, timeout=60)


def held_port():
    """A port bound and not listening, so that a connection to it is refused: (socket, port).
    Keep the socket until the test is done: a port merely free a moment ago may meanwhile be
    taken by a simulator of a test running beside this one, which would then get our client."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def coil_run(first, count):
    """count forward coils starting with `first`."""
    cycle = [1, 2, 4, 8]
    start = cycle.index(first)
    return [cycle[(start + i) % 4] for i in range(count)]


class WireTest(unittest.TestCase):
    def test_bytes_reaching_the_server(self):
        cases = [
            # (what, greeting lines, arguments, standard input, bytes on the wire)
            ("numbers in three notations", ("0\n", "0\n"), ["1", "0x2", "0b100"], None,
             [1, 2, 4, 255]),
            ("no bytes: only the greeting", ("4\n3\n",), [], None, [255]),
            ("--no-restart leaves 255 out", ("0\n", "0\n"), ["-n", "1"], None, [1]),
            ("nothing after a 0", ("0\n", "0\n"), ["1", "0"], None, [1, 0]),
            ("a 255 of the user's is the end", ("0\n", "0\n"), ["7", "255"], None, [7, 255]),
            ("standard input", ("0\n", "0\n"), ["-"], b"1 0x2\n  0b100\n", [1, 2, 4, 255]),
            ("standard input stops at 255", ("0\n", "0\n"), ["-"], b"8 255 3\n", [8, 255]),
            ("empty standard input", ("0\n", "0\n"), ["-"], b"", [255]),
            ("steps take up the phase first", ("0\n", "0\n"), ["--steps", "3"], None,
             [1, 2, 4, 8, 255]),
            ("steps back from the greeted phase", ("4\n", "3\n"), ["--steps", "-2"], None,
             [2, 1, 255]),
            ("first floor from a fresh start", ("0\n", "0\n"), ["--floor", "1"], None,
             [1] + coil_run(2, 138) + [255]),
            ("already at the floor", ("2\n", "0\n"), ["--floor", "0"], None, [255]),
        ]
        for what, greeting, args, stdin, expected in cases:
            with self.subTest(what):
                server = StandIn(greeting=[line.encode() for line in greeting])
                result = run_send(args, server.port, stdin)
                self.assertEqual(server.finish(), expected)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), "".join(greeting))
                self.assertEqual(result.stderr, b"")

    def test_delay_spaces_the_data_bytes(self):
        server = StandIn()
        result = run_send(["--delay", "150", "1", "2", "4"], server.port)
        self.assertEqual(server.finish(), [1, 2, 4, 255])
        self.assertEqual(result.returncode, 0, result.stderr)
        gaps = [b - a for a, b in zip(server.arrivals, server.arrivals[1:3])]
        self.assertTrue(all(gap >= 0.12 for gap in gaps), gaps)

    def test_wait_retries_until_the_server_listens(self):
        bound, port = held_port()
        client = subprocess.Popen([SEND, "--port", str(port), "--wait", "10", "1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.7)
        server = StandIn(bound=bound)
        out, err = client.communicate(timeout=30)
        self.assertEqual(server.finish(), [1, 255])
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(out, b"0\n0\n")


    def test_wait_keeps_trying_on_every_outcome_that_is_not_served_yet(self):
        cases = [
            ("dropped unanswered from the queue", ["drop", "drop"]),
            ("reset", ["reset"]),
            ("no greeting within the timeout (another client served)", ["hold"]),
        ]
        for what, turn_away in cases:
            with self.subTest(what):
                server = StandIn(turn_away=turn_away)
                result = run_send(["--wait", "10", "--timeout", "1", "1"], server.port)
                self.assertEqual(server.finish(), [1, 255])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"0\n0\n")

    def test_timeout_bounds_a_connect_to_a_full_queue(self):
        # A listener that never accepts, its queue full: the kernel leaves further connection
        # requests unanswered, and a blocking connect would wait about two minutes.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        queued = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            queued.append(s)
        time.sleep(0.2)
        for args, status in ((["--timeout", "1"], 3), (["--timeout", "1", "--wait", "2"], 3)):
            with self.subTest(" ".join(args)):
                start = time.monotonic()
                result = run_send(args + ["1"], port)
                took = time.monotonic() - start
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(b"within 1 s", result.stderr)
                self.assertLess(took, 5, "the timeout did not bound the connect")
        for s in queued:
            s.close()
        listener.close()


class FailureTest(unittest.TestCase):
    def test_each_failure_has_its_message_and_exit_status(self):
        cases = [
            # (what, stand-in settings or None, arguments, stdin, status, stderr part, wire)
            ("cannot step from phase 3", {"greeting": [b"3\n", b"0\n"]}, ["--floor", "1"],
             None, 1, "phase is 3", [255]),
            ("cannot step, no restart", {"greeting": [b"16\n", b"0\n"]},
             ["--steps", "1", "-n"], None, 1, "phase is 16", []),
            ("bad number on standard input", {}, ["-"], b"1 2 x 4", 2, "'x' is not a byte",
             [1, 2, 255]),
            ("bad argument", None, ["--floor", "9"], None, 2, "Try 'clavimo-send --help'", None),
            ("connection refused", None, [], None, 3, "Connection refused", None),
            ("greeting cut short", {"greeting": [b"0\n"], "close_after_greeting": True}, [],
             None, 4, "before its greeting", []),
            ("no greeting in time", {"greeting": []}, ["--timeout", "1"], None, 4,
             "no greeting", []),
            ("not the simulator", {"greeting": [b"hello\n", b"world\n"]}, [], None, 4,
             "unexpected greeting", []),
            ("server keeps the connection after 255", {"close_on_control": False},
             ["--timeout", "1"], None, 4, "did not end the connection", [255]),
        ]
        for what, settings, args, stdin, status, message, wire in cases:
            with self.subTest(what):
                server = StandIn(**settings) if settings is not None else None
                held, port = (None, server.port) if server else held_port()
                result = run_send(args, port, stdin)
                if held:
                    held.close()
                if server:
                    self.assertEqual(server.finish(), wire)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr.decode())
                self.assertTrue(result.stderr.startswith(b"clavimo-send: "), result.stderr)


def trace_file(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".trace", delete=False)
    f.write(text)
    f.close()
    return f.name


class ReplayTest(unittest.TestCase):
    TRACE = (
        "listening on 0.0.0.0:9999\n"
        "t=5.000 client=1 event=connect greeting=0/0\n"
        "t=105.000 client=1 event=byte value=1 hex=0x01 bin=00000001 motor=take-up phase=1 position=0\n"
        "t=405.000 client=1 event=byte value=2 hex=0x02 bin=00000010 motor=forward phase=2 position=2\n"
        "t=705.500 client=1 event=byte value=4 hex=0x04 bin=00000100 motor=forward phase=4 position=3\n"
        "t=805.000 client=1 event=leave reason=255\n"
    )

    def test_replay_keeps_the_recorded_spacing_at_its_speed(self):
        path = trace_file(self.TRACE)
        try:
            for speed, gap in (("2", 0.15), ("0.5", 0.6)):
                with self.subTest(speed=speed):
                    server = StandIn()
                    result = run_send(["--replay", path, "--speed", speed], server.port)
                    self.assertEqual(server.finish(), [1, 2, 4, 255])
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, b"0\n0\n")
                    # Each byte is due at a time counted from the start of the replay, so one
                    # sent late is followed by a shorter gap. Every byte must be within 0.1 s of
                    # that schedule, started where the byte least behind it puts it.
                    due = (0, gap, 2 * gap, 2 * gap + gap / 3)
                    behind = [at - when for at, when in zip(server.arrivals, due)]
                    late = [b - min(behind) for b in behind]
                    self.assertLess(max(late), 0.1, (late, server.arrivals))
        finally:
            os.unlink(path)

    def test_a_simulator_not_in_the_recorded_state_is_named(self):
        path = trace_file(self.TRACE)
        try:
            server = StandIn(greeting=(b"4\n", b"3\n"))
            result = run_send(["--replay", path, "--speed", "10"], server.port)
            self.assertEqual(server.finish(), [1, 2, 4, 255])
        finally:
            os.unlink(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("greeted with 4/3 where the trace recorded 0/0", result.stderr.decode())

    def test_a_file_without_trace_lines_is_refused_before_connecting(self):
        # Nothing listens on the port: trying to connect would give status 3.
        for what, text in (("empty", ""), ("no trace line", "listening on 0.0.0.0:9999\n")):
            with self.subTest(what):
                path = trace_file(text)
                held, port = held_port()
                try:
                    result = run_send(["--replay", path], port)
                finally:
                    os.unlink(path)
                    held.close()
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("no trace line", result.stderr.decode())
        held, port = held_port()
        result = run_send(["--replay", "/nonexistent/run.trace"], port)
        held.close()
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("cannot read", result.stderr.decode())


class HelpTest(unittest.TestCase):
    def test_help_and_version(self):
        result = subprocess.run([SEND, "--help"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"Usage: clavimo-send"))
        self.assertIn(b"Exit status:", result.stdout)
        result = subprocess.run([SEND, "--version"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.decode(), r"^clavimo-send \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    SEND = sys.argv.pop(1)
    unittest.main()
