#!/usr/bin/env python3
"""atelnetdemo.py FW USER PASSWORD HOST [LINE]: one session through the
authenticated Telnet server on loopback (an ephemeral port): FW runs as
in.atelnetd with the accepted connection on descriptor 0, this script is
the client. Prints what the client sees, the Telnet negotiation as <IAC ..>."""
import socket
import subprocess
import sys
import time

fw, user, password, host = sys.argv[1:5]
line = sys.argv[5] if len(sys.argv) > 5 else "hello"

ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
client = socket.create_connection(ls.getsockname())
conn, _ = ls.accept()
ls.close()
server = subprocess.Popen(["in.atelnetd"], executable=fw, stdin=conn.fileno(),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
conn.close()

seen = b""


def until(text, timeout=10.0):
    global seen
    end = time.monotonic() + timeout
    while text.encode() not in seen and time.monotonic() < end:
        client.settimeout(max(0.05, end - time.monotonic()))
        try:
            b = client.recv(4096)
        except socket.timeout:
            break
        if not b:
            break
        seen += b


until("Login: ")
client.sendall(user.encode() + b"\r\0")       # Enter as a Telnet client sends it
until("Password: ")
client.sendall(password.encode() + b"\r\0")
until("Host: ")
client.sendall(host.encode() + b"\r\0")
until("Connected to")
time.sleep(0.3)
client.sendall(line.encode() + b"\r\n")
until(line, 3.0)
time.sleep(0.3)
client.shutdown(socket.SHUT_WR)
until("\0\0never", 3.0)
server.wait(timeout=10)
text = seen.replace(b"\xff\xfb\x01", b"<IAC WILL ECHO>").replace(b"\xff\xfe\x01", b"<IAC DONT ECHO>") \
           .replace(b"\xff\xfb\x03", b"<IAC WILL SGA>").replace(b"\r\n\r", b"\n").replace(b"\r\n", b"\n")
sys.stdout.write(text.decode("utf-8", "replace"))
print(f"\n(atelnetd ended with status {server.returncode})")
