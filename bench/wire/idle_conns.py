#!/usr/bin/env python3
"""Holds N idle GIOP connections open to the server of an IOR.

Each connection sends one GIOP 1.2 LocateRequest for the IOR's object key
and reads the LocateReply, so the server has really taken it on; then it
stays connected and silent. Prints "READY n" once all are open and holds
them until SIGTERM or SIGINT. --plain: connect only, send nothing.

  idle_conns.py IOR_FILE N [--plain]
"""
import signal
import socket
import struct
import sys


class Cdr:
    """Reads a CDR encapsulation: byte order octet first, alignment from 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 1
        self.order = "<" if data[0] & 1 else ">"

    def align(self, n):
        self.pos = (self.pos + n - 1) // n * n

    def ulong(self):
        self.align(4)
        (value,) = struct.unpack_from(self.order + "I", self.data, self.pos)
        self.pos += 4
        return value

    def ushort(self):
        self.align(2)
        (value,) = struct.unpack_from(self.order + "H", self.data, self.pos)
        self.pos += 2
        return value

    def octets(self):
        n = self.ulong()
        value = self.data[self.pos:self.pos + n]
        self.pos += n
        return value

    def octet(self):
        value = self.data[self.pos]
        self.pos += 1
        return value


def iiop_address(ior):
    """(host, port, object key) of the first IIOP profile of an IOR string."""
    ior = ior.strip()
    if not ior.startswith("IOR:"):
        raise ValueError("not an IOR string")
    cdr = Cdr(bytes.fromhex(ior[4:]))
    cdr.octets()  # type id
    for _ in range(cdr.ulong()):
        tag = cdr.ulong()
        body = cdr.octets()
        if tag != 0:
            continue
        profile = Cdr(body)
        profile.octet()  # major
        profile.octet()  # minor
        host = profile.octets().rstrip(b"\0").decode()
        port = profile.ushort()
        return host, port, profile.octets()
    raise ValueError("the IOR has no IIOP profile")


def locate_request(request_id, key):
    """A little-endian GIOP 1.2 LocateRequest with a KeyAddr target."""
    body = struct.pack("<IhxxI", request_id, 0, len(key)) + key
    return b"GIOP" + bytes([1, 2, 1, 3]) + struct.pack("<I", len(body)) + body


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by the server")
        data += chunk
    return data


def open_one(host, port, key, request_id, plain):
    sock = socket.create_connection((host, port), timeout=10)
    if not plain:
        sock.sendall(locate_request(request_id, key))
        header = read_exactly(sock, 12)
        if header[:4] != b"GIOP" or header[7] != 4:
            raise ConnectionError("no LocateReply (message type %d)" % header[7])
        order = "<" if header[6] & 1 else ">"
        (size,) = struct.unpack(order + "I", header[8:12])
        read_exactly(sock, size)
    return sock


def main():
    args = [a for a in sys.argv[1:] if a != "--plain"]
    plain = "--plain" in sys.argv[1:]
    if len(args) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(args[0]) as f:
        host, port, key = iiop_address(f.read())
    count = int(args[1])
    held = []
    try:
        for i in range(count):
            held.append(open_one(host, port, key, i + 1, plain))
    except (OSError, ConnectionError) as e:
        print("FAILED after %d connections: %s" % (len(held), e), flush=True)
        return 1
    print("READY %d" % len(held), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            signal.pause()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
