# A learner's program that fails blink.yaml: it blinks four times, but twice as fast.
import os
import socket
import time

port = int(os.environ.get("CLAVIMO_PORT", "9999"))
with socket.create_connection(("127.0.0.1", port)) as s:
    s.recv(64)
    for i in range(8):
        s.sendall(bytes([1 if i % 2 == 0 else 2]))
        time.sleep(0.25)
    s.sendall(bytes([255]))
    s.recv(64)
