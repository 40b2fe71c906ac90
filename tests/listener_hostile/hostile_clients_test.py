"""The real NorvaneCore's listeners against clients and upstreams that do
what well-behaved ones never do: chunked request bodies whose upstream
answers before reading them, whose client leaves mid-chunk or whose chunk
size is huge (through the HTTP and mixed ports: no descriptor stays
behind); a flood of stream openings on one multiplexed session (at most
the bound stays open, memory stays bounded, silent streams end at the
handshake deadline); bursts of silent clients (memory returns to where
the first burst left it).

Usage: hostile_clients_test.py <path of NorvaneCore> [unittest arguments]"""

import os
import resource
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import CoreTestCase, fd_count, free_port, rss_kib, wait_for, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
# The streams one multiplexed session serves at once, and the listeners'
# first-handshake deadline in seconds.
MAX_SESSION_STREAMS = 1024
HANDSHAKE_DEADLINE = 10


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def send_quietly(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass


def read_answer(s):
    """One answer with a Content-Length body, or what came before the close."""
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body
    except OSError:
        return got


class Upstream:
    """A raw HTTP server on 127.0.0.1 in one of three manners:
    "early-hold": answers once the head is in, never reads the body, and
    closes 3 s later (a lingering close); "early-close": answers once the
    head is in and closes at once, the body unread; "read-all": reads the
    chunked body to its last chunk, then answers."""

    def __init__(self, manner):
        self.manner = manner
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.threads = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(c,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, c):
        c.settimeout(20)
        try:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = c.recv(65536)
                if not chunk:
                    return
                got += chunk
            if self.manner == "read-all":
                while b"\r\n0\r\n\r\n" not in got and not got.endswith(b"\n0\r\n\r\n"):
                    chunk = c.recv(65536)
                    if not chunk:
                        return
                    got = got[-16:] + chunk
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nread")
                c.recv(1)  # until the proxy closes or sends the next request
                return
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly")
            if self.manner == "early-hold":
                time.sleep(3)  # the server's lingering close, not the test's wait
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()


HEAD = (b"POST http://127.0.0.1:%d/up HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
        b"Transfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n\r\n")


def chunks(total, size=16384):
    one = b"%x\r\n" % size + b"c" * size + b"\r\n"
    return one * (total // size) + b"0\r\n\r\n"


class HostileClientsTest(CoreTestCase):
    def start(self, config):
        core = self.start_core(BINARY, config)
        return core, core.proc.pid

    def settled_fds(self, pid, baseline, seconds=30):
        """Waits until the core holds no more descriptors than `baseline`;
        the count then."""
        wait_for(lambda: fd_count(pid) <= baseline, seconds)
        return fd_count(pid)

    def test_chunked_bodies_leave_no_descriptor_behind(self):
        http_port, mixed_port = free_port(), free_port()
        _, pid = self.start("mode: rule\nlog-level: warning\nport: %d\nmixed-port: %d\nrules:\n  - MATCH,DIRECT\n"
                            % (http_port, mixed_port))
        self.assertTrue(wait_port(http_port) and wait_port(mixed_port))
        upstreams = {m: Upstream(m) for m in ("early-hold", "early-close", "read-all")}
        for u in upstreams.values():
            self.addCleanup(u.close)
        # What each client sends after the head, and the answer it must see
        # before it leaves (None: it leaves without reading). An upstream
        # that closes with the body unread resets its connection, and the
        # reset may destroy its answer before the proxy read it: then the
        # client sees the proxy's 502.
        cases = [
            ("answered before the body, upstream holds", "early-hold", chunks(8 << 20), b"early"),
            ("answered before the body, upstream closes", "early-close", chunks(8 << 20), (b"early", b"\r\n\r\n")),
            ("huge chunk size", "early-hold", b"fffffffffffffff\r\n" + b"h" * (4 << 20), b"early"),
            ("largest chunk size", "early-hold", b"ffffffffffffffff\r\n" + b"h" * (1 << 20), b"early"),
            ("client leaves mid-chunk", "read-all", b"4000\r\n" + b"m" * 100, None),
            ("sound body read first", "read-all", chunks(1 << 20), b"read"),
        ]
        baseline = fd_count(pid)
        for port, kind in ((http_port, "http"), (mixed_port, "mixed")):
            for what, manner, body, want in cases:
                with self.subTest(port=kind, case=what):
                    up = upstreams[manner]
                    answers = []

                    def client():
                        s = socket.create_connection(("127.0.0.1", port), timeout=15)
                        sender = threading.Thread(target=send_quietly,
                                                  args=(s, HEAD % (up.port, up.port) + body), daemon=True)
                        sender.start()
                        if want is None:
                            sender.join(15)
                            s.close()  # leaves with the chunk unfinished
                            return
                        answers.append(read_answer(s))
                        s.close()
                        sender.join(15)

                    clients = [threading.Thread(target=client) for _ in range(8)]
                    for c in clients:
                        c.start()
                    for c in clients:
                        c.join(60)
                    if want is not None:
                        self.assertEqual(len(answers), 8)
                        for a in answers:
                            if isinstance(want, tuple):
                                self.assertRegex(a, rb"(?s)^HTTP/1\.1 (200 OK\r\n.*early|502 Bad Gateway\r\n.*)$")
                            else:
                                self.assertTrue(a.startswith(b"HTTP/1.1 200 "), a[:200])
                                self.assertTrue(a.endswith(want), a[-200:])
                    self.assertLessEqual(self.settled_fds(pid, baseline), baseline)

    # -- multiplexed sessions ----------------------------------------------
    def open_session(self, port, protocol):
        """A connection to the Shadowsocks inbound (no cipher) that asks
        for a multiplexed session of `protocol` (0 smux, 1 yamux)."""
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        host = b"sp.mux.arpa"
        s.sendall(b"\x03" + bytes([len(host)]) + host + struct.pack(">H", 444) + bytes([0, protocol]))
        return s

    def test_stream_floods_keep_the_bound(self):
        ss_port = free_port()
        _, pid = self.start(
            "mode: rule\nlog-level: warning\n"
            "listeners:\n  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d, cipher: none,"
            " password: x}\nrules:\n  - MATCH,DIRECT\n" % ss_port)
        self.assertTrue(wait_port(ss_port))
        syns = 10000

        def smux():
            frames = b"".join(struct.pack("<BBHI", 1, 0, 0, 2 * i + 1) for i in range(syns))

            def closed(buf, ended):
                # ver, cmd, length LE, stream id LE; cmd 1 is FIN.
                at = 0
                while len(buf) - at >= 8:
                    _, cmd, length, sid = struct.unpack_from("<BBHI", buf, at)
                    if len(buf) - at < 8 + length:
                        break
                    if cmd == 1:
                        ended.add(sid)
                    at += 8 + length
                return at
            return 0, frames, closed

        def yamux():
            # version, type 1 (window update), flags SYN, stream id, delta; BE.
            frames = b"".join(struct.pack(">BBHII", 0, 1, 1, 2 * i + 1, 0) for i in range(syns))

            def closed(buf, ended):
                at = 0
                while len(buf) - at >= 12:
                    _, kind, flags, sid, length = struct.unpack_from(">BBHII", buf, at)
                    payload = length if kind == 0 else 0
                    if len(buf) - at < 12 + payload:
                        break
                    if flags & (4 | 8):  # FIN or RST
                        ended.add(sid)
                    at += 12 + payload
                return at
            return 1, frames, closed

        def h2mux():
            # The client preface and empty settings, then one HEADERS frame
            # per stream (POST https / for localhost, not ending the stream).
            block = b"\x83\x87\x84\x01\x09localhost"
            frames = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + struct.pack(">I", 0)[1:] + b"\x04\x00" + struct.pack(">I", 0)
            frames += b"".join(struct.pack(">I", len(block))[1:] + b"\x01\x04" + struct.pack(">I", 2 * i + 1) + block
                               for i in range(syns))

            def closed(buf, ended):
                # length (3), type, flags, stream id; RST_STREAM, or END_STREAM on DATA or HEADERS.
                at = 0
                while len(buf) - at >= 9:
                    length = int.from_bytes(buf[at:at + 3], "big")
                    kind, flags = buf[at + 3], buf[at + 4]
                    sid = struct.unpack_from(">I", buf, at + 5)[0] & 0x7fffffff
                    if len(buf) - at < 9 + length:
                        break
                    if sid and (kind == 3 or (kind in (0, 1) and flags & 1)):
                        ended.add(sid)
                    at += 9 + length
                return at
            return 2, frames, closed

        for name, make in (("smux", smux), ("yamux", yamux), ("h2mux", h2mux)):
            with self.subTest(protocol=name):
                protocol, frames, parse = make()
                before = rss_kib(pid)
                s = self.open_session(ss_port, protocol)
                started = time.monotonic()
                s.sendall(frames)
                ended, buf, peak = set(), b"", 0
                # The streams beyond the bound end at once; the silent ones
                # within it at the handshake deadline.
                beyond_by = None
                s.settimeout(1)
                while len(ended) < syns and time.monotonic() - started < HANDSHAKE_DEADLINE + 20:
                    try:
                        chunk = s.recv(1 << 20)
                    except socket.timeout:
                        chunk = None
                    if chunk == b"":
                        break
                    if chunk:
                        buf += chunk
                        buf = buf[parse(buf, ended):]
                    peak = max(peak, rss_kib(pid))
                    if beyond_by is None and len(ended) >= syns - MAX_SESSION_STREAMS:
                        beyond_by = time.monotonic() - started
                s.close()
                self.assertIsNotNone(beyond_by, "only %d of %d streams ended" % (len(ended), syns))
                self.assertLess(beyond_by, HANDSHAKE_DEADLINE - 2)
                self.assertEqual(len(ended), syns)
                self.assertGreaterEqual(time.monotonic() - started, HANDSHAKE_DEADLINE - 1)
                # Without the bound the 10,000 streams took some 50 MiB.
                self.assertLess(peak - before, 24 << 10, (before, peak))

    # -- idle bursts ---------------------------------------------------------
    def test_bursts_of_idle_clients_keep_memory_bounded(self):
        limit = raise_fd_limit()
        clients = 2000
        if limit < clients + 100:
            self.skipTest("needs %d descriptors, the limit is %d" % (clients + 100, limit))
        http_port = free_port()
        _, pid = self.start("mode: rule\nlog-level: warning\nport: %d\nrules:\n  - MATCH,DIRECT\n" % http_port)
        self.assertTrue(wait_port(http_port))
        baseline = fd_count(pid)
        start = rss_kib(pid)
        after = []
        for burst in range(3):
            before = fd_count(pid)
            socks = [socket.create_connection(("127.0.0.1", http_port), timeout=10) for _ in range(clients)]
            # A few descriptors of the core's own may close meanwhile.
            self.assertTrue(wait_for(lambda: fd_count(pid) >= before + clients - 16, 20), "not all accepted")
            for s in socks:
                s.close()
            self.assertLessEqual(self.settled_fds(pid, baseline), baseline)
            after.append(rss_kib(pid))
        # Later bursts reuse what the first left; an allocator that keeps
        # every high-water mark grows with each burst (some 10 MiB each).
        self.assertLess(after[2] - after[0], 4 << 10, (start, after))


if __name__ == "__main__":
    if not BINARY:
        print("skipped: needs the NorvaneCore binary")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
