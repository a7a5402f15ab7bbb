# A learner's program that passes third_to_first.yaml: it reads where the lift stands from the
# greeting and steps back to position 139.
import os
import socket

COILS = [1, 2, 4, 8]
port = int(os.environ.get("CLAVIMO_PORT", "9999"))
with socket.create_connection(("127.0.0.1", port)) as s:
    greeting = b""
    while greeting.count(b"\n") < 2:
        greeting += s.recv(64)
    phase, position = (int(x) for x in greeting.split())
    data = []
    coil = COILS.index(phase) if phase in COILS else None
    double = coil is None
    if coil is None:  # released: take up the phase with coil 1 first
        coil = 0
        data.append(COILS[coil])
    while position > 139:
        coil = (coil - 1) % 4
        data.append(COILS[coil])
        position -= 2 if double else 1
        double = False
    s.sendall(bytes(data + [255]))
    s.recv(64)
