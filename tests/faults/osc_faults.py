#!/usr/bin/python3
"""Peers for the OSC fault tests. Standard library only.

  osc_faults.py fanout PORT COUNT
        COUNT datagrams to 127.0.0.1:PORT, each one bundle that repeats the
        message "/*/*/*" T as often as one datagram holds (4,093 times).
        Prints "sent N" and "bytes B" (the size of one datagram).
  osc_faults.py silent-dns ADDRESS PORT LOG
        A name server that reads every query and answers none: one line per
        query in LOG (its name), until SIGTERM.
"""

import signal
import socket
import struct
import sys


def osc_string(s):
    b = s.encode() + b"\0"
    return b + b"\0" * (-len(b) % 4)


def fanout(port, count):
    message = osc_string("/*/*/*") + osc_string(",T")
    element = struct.pack(">i", len(message)) + message
    head = osc_string("#bundle") + struct.pack(">Q", 1)
    repeat = (65507 - len(head)) // len(element)
    datagram = head + element * repeat
    sent = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        # A send that finds the buffer full waits at most a second (an error).
        s.settimeout(1.0)
        for _ in range(count):
            try:
                s.sendto(datagram, ("127.0.0.1", port))
                sent += 1
            except OSError as e:
                print(f"error {e}", file=sys.stderr)
    print(f"sent {sent}")
    print(f"bytes {len(datagram)}")
    print(f"repeat {repeat}")
    return 0


def query_name(packet):
    labels, i = [], 12
    while i < len(packet) and packet[i]:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode(errors="replace"))
        i += 1 + n
    return ".".join(labels)


def silent_dns(address, port, log):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s, open(log, "a", buffering=1) as out:
        s.bind((address, port))
        print("listening", file=out)
        while True:
            packet, _ = s.recvfrom(4096)
            print(f"query {query_name(packet)}", file=out)


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "fanout":
        return fanout(int(args[0]), int(args[1]))
    if cmd == "silent-dns":
        return silent_dns(args[0], int(args[1]), args[2])
    print(f"unknown command {cmd}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
