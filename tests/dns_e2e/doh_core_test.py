"""The real NorvaneCore's DNS server (config `dns.listen`) asked by dig, its
answers coming through DNS-over-HTTPS upstreams: unbound and dnsdist serving
DoH over HTTP/2 with a test certificate (DoH over HTTP/3 is in
quic_core_test.py), and small servers of this test that
check the request's form, speak only HTTP/1.1, answer 404, send a body that
is no DNS message or too long, close the connection mid-answer or never
answer (over HTTP/1.1 and over HTTP/2).

Usage: doh_core_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import Core, free_port  # noqa: E402

BINARY = None
DIG = shutil.which("dig")


def find(*names):
    for n in names:
        path = shutil.which(n) or next((p for p in ("/usr/sbin/" + n, "/sbin/" + n) if os.path.exists(p)), None)
        if path:
            return path
    return None


def make_cert(directory):
    crt, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    return crt, key


def dig(port, name, qtype="A", timeout=12):
    """(status, answers, seconds) of one UDP query to 127.0.0.1:port."""
    start = time.monotonic()
    r = subprocess.run([DIG, "@127.0.0.1", "-p", str(port), "+tries=1", "+time=%d" % timeout, name, qtype],
                       capture_output=True, text=True, timeout=timeout + 5)
    took = time.monotonic() - start
    status = ""
    answers = []
    section = None
    for line in r.stdout.splitlines():
        if "status:" in line:
            status = line.split("status:")[1].split(",")[0].strip()
        if line.startswith(";; ANSWER SECTION"):
            section = "answer"
            continue
        if line.startswith(";;"):
            section = None
        elif section == "answer" and line.strip():
            answers.append(line.split()[-1])
    return status, answers, took


def wait_dig(port, name, want, seconds=15):
    deadline = time.monotonic() + seconds
    while True:
        got = dig(port, name, timeout=2)
        if got[1] == want or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


# -- DNS wire form, as much as the test servers need ---------------------------

def question_of(msg):
    """(id, name, qtype) of a query."""
    qid = struct.unpack("!H", msg[:2])[0]
    i, labels = 12, []
    while msg[i]:
        labels.append(msg[i + 1:i + 1 + msg[i]].decode())
        i += 1 + msg[i]
    qtype = struct.unpack("!H", msg[i + 1:i + 3])[0]
    return qid, ".".join(labels), qtype, msg[12:i + 5]


def a_answer(query, ip):
    qid, _, qtype, question = question_of(query)
    flags = 0x8180
    answers = b""
    count = 0
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
        count = 1
    return struct.pack("!HHHHHH", qid, flags, 1, count, 0, 0) + question + answers


# -- small DoH servers of this test ---------------------------------------------

class MiniDoH:
    """A DoH server on loopback: plain HTTP/1.1, or TLS with ALPN http/1.1 or
    h2. `mode` says how it answers: "ok" (answers 192.0.2.90), "badid" (the
    same with another id than the request's 0), "404", "garbage", "huge",
    "cut" (closes mid-answer), "silent" (never answers), "slow" (answers
    after a while), "redirect" (302 to what `location` makes of the request
    target, unless the target's path is /moved, which is answered)."""

    SECRET = b"<html>private page of the server</html>"

    def __init__(self, mode, tls=None, alpn="http/1.1"):
        self.mode, self.alpn = mode, alpn
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*tls)
            self.ctx.set_alpn_protocols([alpn])
        self.held = []
        self.accepted = 0
        self.busy = self.most_busy = 0
        self.location = None
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self):
        return "%s://127.0.0.1:%d/dns-query" % ("https" if self.ctx else "http", self.port)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(20)
        try:
            if self.ctx:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            if self.alpn == "h2":
                self._serve_h2(conn)
            else:
                self._serve_h1(conn)
        except (OSError, ssl.SSLError, ValueError):
            conn.close()

    def _serve_h2(self, conn):
        # The client's preface, then frames until its request (HEADERS).
        buf = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
            i, kinds = 24, []
            while len(buf) >= i + 9:
                kinds.append(buf[i + 3])
                i += 9 + struct.unpack("!I", b"\0" + buf[i:i + 3])[0]
            if 1 in kinds:
                break
        frame = lambda kind, flags, stream, payload: (struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) +
                                                      struct.pack("!I", stream) + payload)
        conn.sendall(frame(4, 0, 0, b""))  # SETTINGS
        if self.mode == "silent":
            self.held.append(conn)
            return
        # HEADERS ":status: 200" (static table entry 8), then a part of the
        # body, then the connection ends.
        conn.sendall(frame(1, 4, 1, b"\x88") + frame(0, 0, 1, b"\x00\x01\x81"))
        conn.close()

    def _serve_h1(self, conn):
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(4096)
                if not chunk:
                    conn.close()
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            method, target, _ = lines[0].split(" ")
            headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
            self.requests.append((method, target, headers))
            if self.mode == "silent":
                self.held.append(conn)
                return
            if self.mode == "404":
                self._send(conn, "404 Not Found", b"no such page")
                continue
            if self.mode == "garbage":
                self._send(conn, "200 OK", self.SECRET)
                continue
            if self.mode == "huge":
                self._send(conn, "200 OK", self.SECRET * 2000)
                continue
            url = urllib.parse.urlsplit(target)
            if self.mode == "redirect" and url.path != "/moved":
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                             % self.location(target).encode())
                continue
            if self.mode == "slow":
                self.busy += 1
                self.most_busy = max(self.most_busy, self.busy)
                time.sleep(0.4)
                self.busy -= 1
            params = urllib.parse.parse_qs(url.query)
            msg = base64.urlsafe_b64decode(params["dns"][0] + "=" * (-len(params["dns"][0]) % 4))
            body = a_answer(msg, "192.0.2.90")
            if self.mode == "badid":
                body = b"\x12\x34" + body[2:]
            if self.mode == "cut":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: %d\r\n\r\n"
                             % len(body) + body[:5])
                conn.close()
                return
            self._send(conn, "200 OK", body)

    def _send(self, conn, status, body):
        conn.sendall(b"HTTP/1.1 %s\r\nContent-Type: application/dns-message\r\nContent-Length: %d\r\n\r\n"
                     % (status.encode(), len(body)) + body)


# -- real DoH servers -------------------------------------------------------------

class Server:
    """A DNS server process started on fresh ports: start() runs it and keeps
    it once it answers `probe`, trying other ports up to three times."""

    def start(self, argv, err_path, probe):
        err = open(err_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=err, stderr=err)
        if wait_until(lambda: self.proc.poll() is not None or probe()) and self.proc.poll() is None:
            return True
        self.stop()
        self.proc = None
        return False

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)


class Unbound(Server):
    """unbound answering from local data only (it never asks anyone), over
    plain UDP on one port and DNS over HTTPS (HTTP/2) on another."""

    def __init__(self, directory, crt, key, records):
        self.proc = None
        for _ in range(3):
            self.udp_port, self.doh_port = free_port(), free_port()
            conf = os.path.join(directory, "unbound.conf")
            with open(conf, "w") as f:
                f.write("server:\n  interface: 127.0.0.1@%d\n  interface: 127.0.0.1@%d\n  https-port: %d\n"
                        "  tls-service-key: \"%s\"\n  tls-service-pem: \"%s\"\n  http-endpoint: \"/dns-query\"\n"
                        "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"%s\"\n"
                        "  pidfile: \"%s/unbound.pid\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n"
                        "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
                        "  local-zone: \".\" refuse\n"
                        % (self.udp_port, self.doh_port, self.doh_port, key, crt, directory, directory))
                for name, ip in records:
                    f.write("  local-zone: \"%s.\" redirect\n  local-data: \"%s. 60 IN A %s\"\n" % (name, name, ip))
                f.write("remote-control:\n  control-enable: no\n")
            if self.start([find("unbound"), "-d", "-c", conf], os.path.join(directory, "unbound.err"),
                          lambda: dig(self.udp_port, records[0][0], timeout=1)[1]):
                return


class Dnsdist(Server):
    """dnsdist serving DNS over HTTPS and answering one name itself."""

    def __init__(self, directory, crt, key, name, ip):
        self.proc = None
        for _ in range(3):
            self.port, udp = free_port(), free_port()
            conf = os.path.join(directory, "dnsdist.conf")
            with open(conf, "w") as f:
                f.write('setSecurityPollSuffix("")\nsetLocal("127.0.0.1:%d")\n'
                        'addDOHLocal("127.0.0.1:%d", "%s", "%s", "/dns-query")\n'
                        'smn = newSuffixMatchNode()\nsmn:add(newDNSName("%s"))\n'
                        'addAction(SuffixMatchNodeRule(smn), SpoofAction("%s"))\n'
                        'addAction(AllRule(), RCodeAction(DNSRCode.REFUSED))\n' % (udp, self.port, crt, key, name, ip))
            if self.start([find("dnsdist"), "--supervised", "--disable-syslog", "-C", conf],
                          os.path.join(directory, "dnsdist.err"), lambda: dig(udp, name, timeout=1)[1]):
                return


def wait_until(cond, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    return False


class CoreDnsCase(unittest.TestCase):
    """The real core with a fresh home folder (below the class's `dir`) for
    each test; the cores and the servers a test started (anything with
    close()) are closed after it."""

    @classmethod
    def start_unbound(cls, prefix, records):
        """The class's folder, test certificate and unbound answering
        `records` ((name, ip) pairs); skips the class when it cannot run."""
        if not DIG:
            raise unittest.SkipTest("dig is not installed (Debian package dnsutils)")
        if not find("unbound"):
            raise unittest.SkipTest("unbound is not installed")
        cls.dir = tempfile.mkdtemp(prefix=prefix)
        cls.crt, cls.key = make_cert(cls.dir)
        cls.unbound = Unbound(cls.dir, cls.crt, cls.key, records)
        if not cls.unbound.proc:
            raise unittest.SkipTest("unbound did not start")

    def failure_line(self, core, port, name, seconds):
        """Asks `name`, which must fail within `seconds`; the core's log line
        of the failed exchange."""
        status, answers, took = dig(port, name)
        self.assertEqual((status, answers), ("SERVFAIL", []))
        self.assertLess(took, seconds)
        line = self.log_has(core, "Exchange ;%s." % name)
        self.assertIsNotNone(line)
        return line

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home_", dir=self.dir)
        self.cores, self.servers = [], []

    def tearDown(self):
        for c in self.cores:
            c.close()
            err = c.stderr()
            self.assertNotIn(b"Sanitizer", err, err[-4000:].decode(errors="replace"))
            self.assertNotIn(b"runtime error:", err, err[-4000:].decode(errors="replace"))
        for s in self.servers:
            s.close()

    def start(self, nameservers, policy=None, listen_host="127.0.0.1", more=None):
        """The core with its DNS server on a free port; the port. `more`:
        further keys of the `dns` section."""
        port = free_port()
        dns = {"enable": True, "listen": "%s:%d" % (listen_host, port), "ipv6": False, "nameserver": nameservers}
        dns.update(more or {})
        if policy:
            dns["nameserver-policy"] = policy
        config = "mode: rule\nlog-level: debug\nmixed-port: %d\ndns: %s\nrules:\n  - MATCH,DIRECT\n" % (
            free_port(), json.dumps(dns))
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(config)
        core = Core(BINARY, self.home, "unix").accept()
        self.cores.append(core)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        return core, port

    def log_has(self, core, text, seconds=10):
        """The first line of the core's log (its standard output) holding
        `text`, waiting for it a while; None when none came."""
        deadline = time.monotonic() + seconds
        while True:
            with open(core.out_path, errors="replace") as f:
                line = next((l for l in f if text in l), None)
            if line or time.monotonic() > deadline:
                return line
            time.sleep(0.1)


class DohThroughCore(CoreDnsCase):
    @classmethod
    def setUpClass(cls):
        cls.start_unbound("doh_core_", [("u.doh.test", "192.0.2.80"), ("w.doh.test", "192.0.2.82")])
        cls.dnsdist = Dnsdist(cls.dir, cls.crt, cls.key, "d.doh.test", "192.0.2.81") if find("dnsdist") else None

    @classmethod
    def tearDownClass(cls):
        cls.unbound.stop()
        if cls.dnsdist:
            cls.dnsdist.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def mini(self, mode, tls=False, alpn="http/1.1"):
        s = MiniDoH(mode, (self.crt, self.key) if tls else None, alpn)
        self.servers.append(s)
        return s

    def test_real_doh_servers_answer_through_the_core(self):
        servers = [("unbound", "https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % self.unbound.doh_port,
                    "u.doh.test", "192.0.2.80")]
        if self.dnsdist and self.dnsdist.proc:
            servers.append(("dnsdist", "https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % self.dnsdist.port,
                            "d.doh.test", "192.0.2.81"))
        else:
            print("dnsdist is not installed or did not start: only unbound is asked", file=sys.stderr)
        policy = {"+." + name: url for _, url, name, _ in servers}
        core, port = self.start(["https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % self.unbound.doh_port],
                                policy)
        for label, _, name, ip in servers:
            with self.subTest(label):
                # Several queries at once share the HTTP/2 connection; each
                # answer carries its own query's id (dig checks it).
                results = [None] * 4
                names = ["%s" % name] + ["q%d.%s" % (i, name) for i in range(1, 4)]

                def ask(i):
                    results[i] = dig(port, names[i])
                threads = [threading.Thread(target=ask, args=(i,)) for i in range(4)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                for r in results:
                    self.assertEqual(r[:2], ("NOERROR", [ip]), r)

    def test_certificate_is_checked_unless_skipped(self):
        core, port = self.start(["https://127.0.0.1:%d/dns-query" % self.unbound.doh_port])
        status, answers, _ = dig(port, "w.doh.test")
        self.assertEqual((status, answers), ("SERVFAIL", []))
        self.assertTrue(self.log_has(core, "tls: failed to verify certificate"))

    def test_request_form_and_http1_servers(self):
        plain, tls = self.mini("ok"), self.mini("ok", tls=True)
        secret = "https://user:pa%%3Ass@127.0.0.1:%d/dns-query#skip-cert-verify=true" % tls.port
        core, port = self.start([plain.url()], {"tls.mini.test": secret})
        self.assertEqual(dig(port, "plain.mini.test")[:2], ("NOERROR", ["192.0.2.90"]))
        self.assertEqual(dig(port, "tls.mini.test")[:2], ("NOERROR", ["192.0.2.90"]))
        # A kept HTTP/1.1 connection serves the next query.
        self.assertEqual(dig(port, "again.mini.test")[:2], ("NOERROR", ["192.0.2.90"]))
        for server, auth in ((plain, None), (tls, "Basic " + base64.b64encode(b"user:pa:ss").decode())):
            method, target, headers = server.requests[0]
            url = urllib.parse.urlsplit(target)
            self.assertEqual((method, url.path), ("GET", "/dns-query"))
            params = urllib.parse.parse_qs(url.query)
            self.assertEqual(list(params), ["dns"])
            wire = base64.urlsafe_b64decode(params["dns"][0] + "=" * (-len(params["dns"][0]) % 4))
            self.assertEqual(wire[:2], b"\x00\x00", "every request carries id 0")
            self.assertNotIn("=", params["dns"][0], "no padding")
            self.assertEqual(headers.get("accept"), "application/dns-message")
            self.assertNotIn("user-agent", headers)
            self.assertEqual(headers.get("authorization"), auth)
        self.assertEqual((len(plain.requests), plain.accepted), (2, 1))

    def test_failures_give_errors_never_a_hang(self):
        # A failed exchange drops the HTTP client ("resErr" is the new
        # one's error); the end of the query's own 5 s keeps it.
        cases = [
            # (name, server, expected text in the failure line, at most seconds)
            ("notfound", self.mini("404"), "expected status 200, got 404 from http://127.0.0.1:", 4),
            ("garbage", self.mini("garbage"), "unpacking response from http://127.0.0.1:", 4),
            ("huge", self.mini("huge"), "reading http://127.0.0.1:", 4),
            ("cut", self.mini("cut"), "requesting http://127.0.0.1:", 4),
            ("badid", self.mini("badid"), "first error: dns: id mismatch (resErr:<nil>)", 4),
            ("silent", self.mini("silent"), "context deadline exceeded", 9),
            ("h2cut", self.mini("cut", tls=True, alpn="h2"), "reading https://127.0.0.1:", 4),
            ("h2silent", self.mini("silent", tls=True, alpn="h2"), "context deadline exceeded", 9),
        ]
        policy = {}
        for name, server, _, _ in cases:
            url = server.url() + ("#skip-cert-verify=true" if server.ctx else "")
            policy[name + ".fail.test"] = url
        core, port = self.start(["https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % self.unbound.doh_port],
                                policy)
        for name, server, text, seconds in cases:
            with self.subTest(name):
                payload = self.failure_line(core, port, name + ".fail.test", seconds)
                self.assertIn(text, payload)
                self.assertEqual("(resErr:<nil>)" in payload, "silent" not in name, payload)
                self.assertNotIn("private page", payload, "the body is not repeated in errors")
        # A connection that left a request unanswered is not used again.
        silent = cases[-1][1]
        self.assertEqual(dig(port, "h2silent.fail.test")[:2], ("SERVFAIL", []))
        self.assertGreaterEqual(silent.accepted, 2)
        # The core still answers through its working upstream.
        self.assertEqual(dig(port, "u.doh.test")[:2], ("NOERROR", ["192.0.2.80"]))

    def test_redirects_are_followed_at_most_ten_in_a_row(self):
        target = self.mini("ok")
        away = self.mini("redirect")  # to another origin
        away.location = lambda t: target.url() + "?" + urllib.parse.urlsplit(t).query
        here = self.mini("redirect")  # to another path of the same server
        here.location = lambda t: "/moved?" + urllib.parse.urlsplit(t).query
        loop = self.mini("redirect")  # to itself, for ever
        loop.location = lambda t: t
        core, port = self.start([target.url()], {"away.test": away.url(), "here.test": here.url(),
                                                 "loop.test": loop.url()})
        self.assertEqual(dig(port, "away.test")[:2], ("NOERROR", ["192.0.2.90"]))
        self.assertEqual(dig(port, "here.test")[:2], ("NOERROR", ["192.0.2.90"]))
        self.assertEqual(len(target.requests), 1)
        self.assertEqual([urllib.parse.urlsplit(t).path for _, t, _ in here.requests], ["/dns-query", "/moved"])
        self.assertEqual(here.accepted, 1, "a redirect to the same server reuses its connection")
        status, answers, took = dig(port, "loop.test")
        self.assertEqual((status, answers), ("SERVFAIL", []))
        self.assertLess(took, 4)
        # Each exchange sends the first request and follows 10 redirects; the
        # resolver may try the query again, and the HTTP client may send a
        # request again on a new connection when a kept one was closed under
        # it, so the count is at least 11 and the limit is read from the log.
        self.assertGreaterEqual(len(loop.requests), 11)
        self.assertIsNotNone(self.log_has(core, "stopped after 10 redirects"))

    def test_concurrent_queries_share_two_connections(self):
        slow = self.mini("slow")
        core, port = self.start([slow.url()])
        results = [None] * 6
        def ask(i):
            results[i] = dig(port, "n%d.slow.test" % i)[:2]
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [("NOERROR", ["192.0.2.90"])] * 6)
        self.assertLessEqual(slow.accepted, 2)
        self.assertEqual(slow.most_busy, 2)

    def test_http3_only_upstream_without_quic_fails_at_the_request(self):
        # unbound has no QUIC: the HTTP/3 client is made without a probe and
        # its first request fails, within the query's time.
        core, port = self.start(["https://127.0.0.1:%d/dns-query#h3=true" % self.unbound.doh_port])
        status, answers, took = dig(port, "u.doh.test")
        self.assertEqual((status, answers), ("SERVFAIL", []))
        self.assertLess(took, 9)
        self.assertTrue(self.log_has(core, "[https://127.0.0.1:%d/dns-query] using HTTP/3 for this upstream"
                                     % self.unbound.doh_port))
        self.assertTrue(self.log_has(core, "requesting https://127.0.0.1:%d/dns-query?dns=" % self.unbound.doh_port))

    def test_listen_on_localhost(self):
        core, port = self.start(["https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % self.unbound.doh_port],
                                listen_host="localhost")
        self.assertTrue(self.log_has(core, "DNS server(UDP) listening at: 127.0.0.1:%d" % port))
        self.assertEqual(wait_dig(port, "u.doh.test", ["192.0.2.80"])[:2], ("NOERROR", ["192.0.2.80"]))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
