#!/usr/bin/env python3
"""Brings the lift of the Clavimo simulator to the first floor, then ends the connection.

Usage: lift_first_floor.py [PORT]   (default 9999)"""
import socket
import sys
import time

COILS = [1, 2, 4, 8]  # the next coil is one step up, the one before down
FIRST_FLOOR = 139     # step positions from the ground to the first floor

port = int(sys.argv[1]) if len(sys.argv) > 1 else 9999
# One client is served at a time: while another one is, no greeting comes. Give up after
# 5 s instead of waiting for ever.
s = socket.create_connection(("127.0.0.1", port), timeout=5)
greeting = s.makefile("r")
try:
    phase = int(greeting.readline())
    position = int(greeting.readline())
except (socket.timeout, ValueError):
    sys.exit("no greeting from the simulator within 5 s: another client may be connected "
             "(one at a time)")
print("phase", phase, "lift at", position)

twice = False  # the first step after taking up the phase counts two positions
if phase == 0:  # coils released: the first byte only takes up the phase
    s.sendall(bytes([1]))
    phase, twice = 1, True
if phase not in COILS:
    sys.exit(f"phase {phase} is not a coil pattern: the motor cannot step")

i = COILS.index(phase)
while position != FIRST_FLOOR:
    direction = 1 if position < FIRST_FLOOR else -1
    i = (i + direction) % 4
    s.sendall(bytes([COILS[i]]))
    position += direction * (2 if twice else 1)
    twice = False
    time.sleep(0.01)  # slow enough to watch the lift climb

s.sendall(bytes([255]))  # done: the next client can come
s.close()
print("lift at", position)
