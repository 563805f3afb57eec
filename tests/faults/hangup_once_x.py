# An X server stand-in on TCP that hangs up on its first connection right
# after the set-up request, as an X server with every core busy now and then
# does, and passes every later connection on to the real server's socket.
# It ends with its parent.
# Usage: python3 hangup_once_x.py PORT /tmp/.X11-unix/XN
import os
import socket
import sys
import threading
import time

port, target = int(sys.argv[1]), sys.argv[2]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen()
parent = os.getppid()


def ends_with_parent():
    while os.getppid() == parent:
        time.sleep(0.1)
    os._exit(0)


def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


threading.Thread(target=ends_with_parent, daemon=True).start()
first = True
while True:
    conn, _ = listener.accept()
    if first:
        first = False
        conn.recv(12)
        conn.close()
        continue
    upstream = socket.socket(socket.AF_UNIX)
    upstream.connect(target)
    threading.Thread(target=pump, args=(conn, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
