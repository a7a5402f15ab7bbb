# A learner's program that fails third_to_first.yaml: it ignores the greeting and goes one floor
# up from where it thinks the ground is, so the lift ends at the fourth floor.
import os
import socket

COILS = [1, 2, 4, 8]
port = int(os.environ.get("CLAVIMO_PORT", "9999"))
with socket.create_connection(("127.0.0.1", port)) as s:
    s.recv(64)
    s.sendall(bytes([1] + [COILS[(i + 1) % 4] for i in range(138)] + [255]))
    s.recv(64)
