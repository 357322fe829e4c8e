#!/usr/bin/env python3
"""Captures the GIOP messages a real omniORB client (Debian's nameclt) sends,
for the decoder's test vectors and fuzz corpus. A loopback listener plays
the server: it answers a LocateRequest with OBJECT_HERE, the first Request
(the client's _is_a) with TRUE and later ones with a SYSTEM_EXCEPTION reply
(OBJECT_NOT_EXIST), so the client sends its real call and then ends.

  scripts/capture-omniorb-giop.py OUTDIR

writes OUTDIR/omni-nameclt-<op>-1<minor>, one client connection's messages
each, for GIOP 1.0, 1.1 and 1.2. omniORB is only a peer here: nothing of it
is linked or copied into the library.
"""
import os
import socket
import struct
import subprocess
import sys
import threading

OBJECT_NOT_EXIST = b"IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0\0"


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def pad(buf, n):
    return buf + b"\0" * ((-len(buf)) % n)


def answer(header, body, first):
    """The reply to one message, in its version and byte order (or None)."""
    minor, flags, mtype = header[5], header[6], header[7]
    end = "<" if flags & 1 else ">"
    if mtype not in (0, 3):
        return None
    if minor == 2:
        request_id = struct.unpack(end + "I", body[:4])[0]
    else:
        # 1.0/1.1: the service contexts come first; skip them.
        at, count = 4, struct.unpack(end + "I", body[:4])[0]
        for _ in range(count):
            at = (at + 3) & ~3
            at += 4
            length = struct.unpack(end + "I", body[at:at + 4])[0]
            at += 4 + length
        at = (at + 3) & ~3
        request_id = struct.unpack(end + "I", body[at:at + 4])[0] if mtype == 0 else None
        if mtype == 3:
            request_id = struct.unpack(end + "I", body[:4])[0]
    if mtype == 3:  # LocateRequest -> LocateReply OBJECT_HERE
        reply_body = struct.pack(end + "II", request_id, 1)
        mtype_out = 4
    elif first:  # _is_a -> Reply NO_EXCEPTION TRUE
        if minor == 2:
            reply_body = struct.pack(end + "III", request_id, 0, 0) + b"\1"
        else:
            reply_body = struct.pack(end + "III", 0, request_id, 0) + b"\1"
        mtype_out = 1
    else:  # Request -> Reply SYSTEM_EXCEPTION OBJECT_NOT_EXIST
        if minor == 2:
            head = struct.pack(end + "III", request_id, 2, 0)
        else:
            head = struct.pack(end + "III", 0, request_id, 2)
        exc = struct.pack(end + "I", len(OBJECT_NOT_EXIST)) + OBJECT_NOT_EXIST
        exc = pad(exc, 4) + struct.pack(end + "II", 0, 0)
        reply_body = head + exc  # 12 + 12 = 24: the body is on 8 already
        mtype_out = 1
    return b"GIOP" + bytes([1, minor, flags & 1, mtype_out]) + struct.pack(
        end + "I", len(reply_body)) + reply_body


def serve(listener, captured):
    listener.settimeout(20)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        return
    conn.settimeout(10)
    with conn:
        while True:
            try:
                header = read_exact(conn, 12)
            except socket.timeout:
                return
            if header is None or header[:4] != b"GIOP":
                return
            end = "<" if header[6] & 1 else ">"
            size = struct.unpack(end + "I", header[8:12])[0]
            body = read_exact(conn, size)
            if body is None:
                return
            captured.append(header + body)
            reply = answer(header, body, sum(1 for m in captured if m[7] == 0) == 1)
            if reply is not None:
                conn.sendall(reply)


def capture(outdir, minor, args, name):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    captured = []
    thread = threading.Thread(target=serve, args=(listener, captured))
    thread.start()
    ref = "NameService=corbaloc:iiop:1.%d@127.0.0.1:%d/NameService" % (minor, port)
    subprocess.run(["nameclt", "-ORBInitRef", ref, "-ORBclientCallTimeOutPeriod", "5000"] + args,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)
    thread.join()
    listener.close()
    if captured:
        path = os.path.join(outdir, "omni-nameclt-%s-1%d" % (name, minor))
        with open(path, "wb") as f:
            f.write(b"".join(captured))
        print(path, [m[7] for m in captured], sum(len(m) for m in captured), "octets")


def main():
    outdir = sys.argv[1]
    for minor in (0, 1, 2):
        capture(outdir, minor, ["list"], "list")
        capture(outdir, minor, ["bind_new_context", "a.kind/b"], "bind-new-context")
        capture(outdir, minor, ["resolve", "x"], "resolve")


if __name__ == "__main__":
    main()
