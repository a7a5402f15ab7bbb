#!/usr/bin/env python3
"""A client of clavimo's control port: sends each command given and prints its reply.

    python3 examples/control_client.py PORT COMMAND...

for example, with the simulator started as `clavimo --control 7000`:

    python3 examples/control_client.py 7000 state "wait floor=1 timeout=60000" "screenshot /tmp/a.png"

Each reply is one line, "OK ..." or "FAIL reason"; event lines ("EVENT ...", after "watch on")
are printed as they come. The exit status is 1 when a reply was a FAIL.
"""
import socket
import sys


class Control:
    """One connection to the control port, read line by line."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port))
        self.lines = self.sock.makefile("r", encoding="utf-8", newline="\n")
        greeting = self.read_line()
        if greeting != "clavimo-control 1":
            raise RuntimeError(f"not a clavimo control port: {greeting!r}")

    def read_line(self):
        line = self.lines.readline()
        if not line:
            raise EOFError("the simulator closed the connection")
        return line.rstrip("\n")

    def ask(self, command, on_event=print):
        """Sends one command; its reply, with each event before it handed to on_event."""
        self.sock.sendall(command.encode() + b"\n")
        while True:
            line = self.read_line()
            if not line.startswith("EVENT "):
                return line
            on_event(line)

    def close(self):
        self.lines.close()
        self.sock.close()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    control = Control(int(sys.argv[1]))
    failed = False
    for command in sys.argv[2:]:
        reply = control.ask(command)
        print(reply)
        failed = failed or reply.startswith("FAIL")
    control.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
