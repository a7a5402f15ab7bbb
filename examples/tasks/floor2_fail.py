# A learner's program that fails floor2.yaml: one step short of the second floor.
import os
import socket

COILS = [1, 2, 4, 8]
host = os.environ.get("CLAVIMO_HOST", "127.0.0.1")
port = int(os.environ.get("CLAVIMO_PORT", "9999"))
with socket.create_connection((host, port)) as s:
    s.recv(64)
    data = bytes([1] + [COILS[(i + 1) % 4] for i in range(276)] + [255])
    s.sendall(data)
    s.recv(64)
