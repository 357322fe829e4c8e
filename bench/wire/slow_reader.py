#!/usr/bin/env python3
"""Does a client that never reads its replies hold up everyone else?

Opens N greedy connections to the echo server, each with a small receive
buffer (SO_RCVBUF set before connect), that pipeline GIOP 1.2 echoOctets
requests (a SIZE-octet sequence each) as fast as the socket takes them and
never read a reply. Beside them one checker connection sends a ping every
INTERVAL seconds for DURATION seconds and waits for each reply up to
TIMEOUT seconds. Prints the checker's pings, failures (no reply within the
timeout, an exception reply, a closed connection) and the worst, p50 and
p99 round trip in ms, then what happened to the greedy connections.

A ping that timed out still has its round trip measured if its reply comes
later (the checker keeps reading it while it goes on pinging), and one
whose reply never came counts from its sending to the end of the run (a
lower bound, marked ">="). So the percentiles are over every ping sent.

  slow_reader.py TARGET [options]        TARGET: an IOR string, a corbaloc URL,
                                         or a file holding either
  slow_reader.py HOST PORT [--key Echo] [options]
"""
import argparse
import os
import select
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # the import below leaves nothing in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_conns import iiop_address, read_exactly  # noqa: E402

MSG_REQUEST, MSG_REPLY, MSG_CLOSE, MSG_ERROR = 0, 1, 5, 6


def corbaloc_address(url):
    """(host, port, object key) of the first address of a corbaloc URL."""
    rest = url[len("corbaloc:"):]
    addresses, _, key = rest.partition("/")
    first = addresses.split(",")[0]
    if first.startswith("iiop:"):
        first = first[len("iiop:"):]
    elif first.startswith(":"):
        first = first[1:]
    else:
        raise ValueError("not an IIOP corbaloc address: " + first)
    if "@" in first:
        first = first.split("@", 1)[1]
    port = 2809
    if first.startswith("["):
        host, _, tail = first[1:].partition("]")
        if tail.startswith(":") and tail[1:]:
            port = int(tail[1:])
    else:
        host, sep, p = first.rpartition(":")
        if not sep:
            host = p
        elif p:
            port = int(p)
    return host, port, unescape(key)


def unescape(text):
    """The octets of a corbaloc key: %XX escapes, everything else as is."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "%" and i + 2 < len(text):
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


def resolve(target, port, key):
    if port is not None:
        return follow_forward(target, int(port), key.encode())
    text = target
    if not (text.startswith("IOR:") or text.startswith("corbaloc:")):
        with open(text) as f:
            text = f.read().strip()
    if text.startswith("corbaloc:"):
        return follow_forward(*corbaloc_address(text))
    return follow_forward(*iiop_address(text))


def follow_forward(host, port, key, hops=4):
    """(host, port, key) that answer a ping themselves: a readable key such
    as "Echo" answers LOCATION_FORWARD with the object's own reference, which
    is followed once here rather than on every request."""
    for _ in range(hops):
        with socket.create_connection((host, port), timeout=10) as sock:
            sock.sendall(request(1, key, "ping"))
            kind, order, body = read_message(sock)
        if kind != MSG_REPLY:
            raise ValueError("no Reply to a ping (message type %d)" % kind)
        _, status, contexts = struct.unpack_from(order + "III", body, 0)
        if status != 3:  # not LOCATION_FORWARD
            return host, port, key
        pos = 12
        for _ in range(contexts):
            pos = (pos + 3) // 4 * 4
            (length,) = struct.unpack_from(order + "I", body, pos + 4)
            pos += 8 + length
        pos = (pos + 12 + 7) // 8 * 8 - 12  # the body starts at a multiple of 8
        # The reference as an encapsulation: its own byte order octet and
        # padding to 4 (it holds nothing aligned past 4), then its octets.
        encap = bytes([1 if order == "<" else 0, 0, 0, 0]) + body[pos:]
        host, port, key = iiop_address("IOR:" + encap.hex())
    raise ValueError("more than %d forwards" % hops)


class Body:
    """Little-endian CDR written after a GIOP header (alignment from the
    start of the message, so positions begin at 12)."""

    def __init__(self):
        self.data = bytearray()

    def align(self, n):
        pad = -(12 + len(self.data)) % n
        self.data += b"\0" * pad

    def ulong(self, value):
        self.align(4)
        self.data += struct.pack("<I", value)

    def short(self, value):
        self.align(2)
        self.data += struct.pack("<h", value)

    def octets(self, value):
        self.ulong(len(value))
        self.data += value


def request(request_id, key, operation, args=b""):
    """A little-endian GIOP 1.2 Request with a KeyAddr target, a reply
    expected, no service contexts; args: the body's CDR, placed at the next
    8 boundary (it must not depend on its own offset beyond that)."""
    body = Body()
    body.ulong(request_id)
    body.data += bytes([3, 0, 0, 0])  # response flags: a reply, reserved
    body.short(0)                     # KeyAddr
    body.octets(key)
    body.octets(operation.encode() + b"\0")
    body.ulong(0)                     # service contexts
    if args:
        body.align(8)
        body.data += args
    return b"GIOP" + bytes([1, 2, 1, MSG_REQUEST]) + struct.pack("<I", len(body.data)) + body.data


def octet_sequence(size):
    return struct.pack("<I", size) + bytes(i & 0xFF for i in range(size))


def read_message(sock):
    """(message type, order, body) of the next GIOP message."""
    header = read_exactly(sock, 12)
    if header[:4] != b"GIOP":
        raise ConnectionError("not GIOP: %r" % header[:4])
    order = "<" if header[6] & 1 else ">"
    (size,) = struct.unpack(order + "I", header[8:12])
    return header[7], order, read_exactly(sock, size)


class Greedy(threading.Thread):
    """One connection that writes echoOctets requests and never reads.
    A blocking socket in a thread of its own: a send that waits for the
    server waits here only."""

    def __init__(self, index, address, key, size, rcvbuf, reconnect, stop, t0):
        super().__init__(daemon=True)
        self.index = index
        self.address = address
        self.key = key
        self.args = octet_sequence(size)
        self.rcvbuf = rcvbuf
        self.reconnect = reconnect
        self.stop = stop
        self.t0 = t0
        self.sock = None
        self.lock = threading.Lock()
        self.sent = 0         # requests written whole
        self.octets = 0       # octets the socket took
        self.connections = 0
        self.events = []      # (seconds into the run, what happened)

    def connect(self):
        family = socket.AF_INET6 if ":" in self.address[0] else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.settimeout(10)
        sock.connect(self.address)
        sock.settimeout(None)
        with self.lock:
            self.sock = sock
        self.connections += 1
        return sock

    def close(self):
        with self.lock:
            sock = self.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def run(self):
        request_id = 1
        while not self.stop.is_set():
            try:
                sock = self.connect()
            except OSError as e:
                self.events.append((time.monotonic() - self.t0, "connect failed: %s" % e))
                if not self.reconnect:
                    return
                self.stop.wait(0.1)
                continue
            try:
                while not self.stop.is_set():
                    message = request(request_id, self.key, "echoOctets", self.args)
                    request_id += 1
                    sock.sendall(message)
                    self.sent += 1
                    self.octets += len(message)
            except OSError as e:
                if not self.stop.is_set():
                    self.events.append((time.monotonic() - self.t0,
                                        "closed by the server after %d requests: %s"
                                        % (self.sent, e.strerror or e)))
            finally:
                with self.lock:
                    self.sock = None
                sock.close()
            if not self.reconnect:
                return


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    rank = max(0, min(len(sorted_values) - 1, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[rank]


class RssSampler(threading.Thread):
    """The peak VmRSS of a process, read every 0.2 s."""

    def __init__(self, pid, stop):
        super().__init__(daemon=True)
        self.path = "/proc/%d/status" % pid
        self.stop = stop
        self.first = None
        self.peak = 0
        self.last = None

    def sample(self):
        try:
            with open(self.path) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            return None
        return None

    def run(self):
        while not self.stop.is_set():
            kb = self.sample()
            if kb is not None:
                if self.first is None:
                    self.first = kb
                self.peak = max(self.peak, kb)
                self.last = kb
            self.stop.wait(0.2)


def checker(address, key, duration, interval, timeout, t0):
    """Pings every interval; returns (per ping: [sent, rtt or None, ok],
    errors as (time, text))."""
    pings = []
    errors = []
    by_id = {}
    sock = None
    request_id = 0
    deadline_run = t0 + duration

    def connect():
        s = socket.create_connection(address, timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def take_reply(s, wait_until):
        """Reads one message before wait_until; False on a timeout."""
        remaining = wait_until - time.monotonic()
        if remaining <= 0:
            return False
        s.settimeout(remaining)
        try:
            kind, order, body = read_message(s)
        except socket.timeout:
            # A message begun and not finished leaves the stream unusable.
            raise ConnectionError("no whole reply in time, the stream is lost")
        now = time.monotonic()
        if kind in (MSG_CLOSE, MSG_ERROR):
            raise ConnectionError("server sent %s" % ("CloseConnection" if kind == MSG_CLOSE
                                                      else "MessageError"))
        if kind != MSG_REPLY:
            raise ConnectionError("unexpected message type %d" % kind)
        rid, status = struct.unpack_from(order + "II", body, 0)
        ping = by_id.pop(rid, None)
        if ping is not None:
            ping[1] = now - ping[0]
            if status != 0:
                ping[2] = False
                ping[3] = "reply status %d" % status
        return True

    def wait_readable(s, wait_until):
        remaining = wait_until - time.monotonic()
        if remaining <= 0:
            return False
        r, _, _ = select.select([s], [], [], remaining)
        return bool(r)

    next_send = t0
    while True:
        now = time.monotonic()
        if now >= deadline_run:
            break
        if now < next_send:
            # Between pings: take late replies of earlier pings.
            if sock is not None and by_id and wait_readable(sock, next_send):
                try:
                    take_reply(sock, next_send + timeout)
                except (OSError, ConnectionError) as e:
                    errors.append((time.monotonic() - t0, str(e)))
                    sock.close()
                    sock = None
                    by_id.clear()
                continue
            time.sleep(max(0.0, next_send - time.monotonic()))
            continue
        next_send += interval
        try:
            if sock is None:
                sock = connect()
            request_id += 1
            ping = [time.monotonic(), None, True, None]
            pings.append(ping)
            by_id[request_id] = ping
            sock.sendall(request(request_id, key, "ping"))
            wait_until = ping[0] + timeout
            while request_id in by_id and time.monotonic() < wait_until:
                if not wait_readable(sock, wait_until):
                    break
                take_reply(sock, wait_until + timeout)
            if request_id in by_id:
                ping[2] = False
                ping[3] = "timeout"
        except (OSError, ConnectionError) as e:
            errors.append((time.monotonic() - t0, str(e)))
            for p in by_id.values():
                p[2] = False
                p[3] = p[3] or "connection lost"
            by_id.clear()
            if sock is not None:
                sock.close()
            sock = None
        # A ping that took longer than the interval is followed at once.
        if next_send < time.monotonic():
            next_send = time.monotonic()
    # Late replies still due: wait up to one timeout for them.
    grace = time.monotonic() + timeout
    while sock is not None and by_id and time.monotonic() < grace:
        try:
            if not wait_readable(sock, grace):
                break
            take_reply(sock, grace + timeout)
        except (OSError, ConnectionError) as e:
            errors.append((time.monotonic() - t0, str(e)))
            break
    end = time.monotonic()
    if sock is not None:
        sock.close()
    return pings, errors, end


def main():
    parser = argparse.ArgumentParser(
        description="Checker pings beside clients that pipeline echoOctets and never read.",
        usage="%(prog)s TARGET | HOST PORT [options]")
    parser.add_argument("target", help="IOR string, corbaloc URL, a file holding one, or HOST")
    parser.add_argument("port", nargs="?", help="with HOST: the port")
    parser.add_argument("--key", default="Echo", help="object key with HOST PORT (default Echo)")
    parser.add_argument("-n", "--greedy", type=int, default=2, help="greedy connections (2)")
    parser.add_argument("-d", "--duration", type=float, default=15.0, help="seconds of pings (15)")
    parser.add_argument("--interval", type=float, default=0.1, help="seconds between pings (0.1)")
    parser.add_argument("--timeout", type=float, default=2.0,
                        help="seconds a ping waits for its reply before it fails (2)")
    parser.add_argument("--size", type=int, default=4096, help="octets per echoOctets (4096)")
    parser.add_argument("--rcvbuf", type=int, default=4096, help="greedy SO_RCVBUF (4096)")
    parser.add_argument("--no-reconnect", action="store_true",
                        help="a greedy connection the server closes stays closed")
    parser.add_argument("--server-pid", type=int,
                        help="also report that process's VmRSS during the run")
    opts = parser.parse_args()

    try:
        host, port, key = resolve(opts.target, opts.port, opts.key)
    except (OSError, ValueError) as e:
        print("slow_reader: %s" % e, file=sys.stderr)
        return 2
    address = (host, port)
    stop = threading.Event()
    t0 = time.monotonic()
    rss = None
    if opts.server_pid:
        rss = RssSampler(opts.server_pid, stop)
        rss.start()
    greedy = [Greedy(i, address, key, opts.size, opts.rcvbuf, not opts.no_reconnect, stop, t0)
              for i in range(opts.greedy)]
    for g in greedy:
        g.start()
    time.sleep(0.2)  # let the greedy ones fill their windows first
    t_check = time.monotonic()
    pings, errors, end = checker(address, key, opts.duration, opts.interval, opts.timeout,
                                 t_check)
    stop.set()
    for g in greedy:
        g.close()
    for g in greedy:
        g.join(2)

    rtts = []
    unanswered = 0
    failures = 0
    for sent, rtt, ok, _ in pings:
        if rtt is None:
            unanswered += 1
            rtt = end - sent
        rtts.append(rtt * 1000.0)
        if not ok:
            failures += 1
    ordered = sorted(rtts)
    reasons = {}
    for p in pings:
        if not p[2]:
            reasons[p[3]] = reasons.get(p[3], 0) + 1
    mark = ">=" if unanswered else ""

    print("target %s:%d, %d greedy x echoOctets %d octets, rcvbuf %d, %.0f s, ping every %.0f ms,"
          " timeout %.1f s" % (host, port, opts.greedy, opts.size, opts.rcvbuf, opts.duration,
                               opts.interval * 1000, opts.timeout))
    print("pings %d  failures %d  worst %s%.1f ms  p50 %.1f ms  p99 %.1f ms"
          % (len(pings), failures, mark, ordered[-1] if ordered else float("nan"),
             percentile(ordered, 50), percentile(ordered, 99)))
    if reasons:
        print("  failures: " + ", ".join("%s %d" % (k, v) for k, v in sorted(reasons.items())))
    if unanswered:
        print("  %d pings never answered (counted up to the end of the run)" % unanswered)
    slow = [(p[0] - t_check, p[1] if p[1] is not None else end - p[0]) for p in pings]
    slow = [s for s in slow if s[1] >= 0.5]
    if slow:
        print("  pings of 500 ms or more (sent at s: ms): " +
              ", ".join("%.1f: %.0f" % (t, r * 1000) for t, r in slow[:20]) +
              (" ..." if len(slow) > 20 else ""))
    for t, e in errors:
        print("  checker at %.1f s: %s" % (t, e))
    for g in greedy:
        print("greedy %d: %d requests written (%.1f MiB), %d connection(s)"
              % (g.index, g.sent, g.octets / 1048576.0, g.connections))
        for t, e in g.events:
            print("  at %.1f s: %s" % (t - (t_check - t0), e))
    if rss is not None:
        print("server VmRSS: first %s kB, peak %s kB, last %s kB"
              % (rss.first, rss.peak, rss.last))
    return 0


if __name__ == "__main__":
    sys.exit(main())
