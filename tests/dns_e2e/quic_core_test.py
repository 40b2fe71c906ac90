"""The real NorvaneCore's DNS server (config `dns.listen`) asked by dig, its
answers coming through DNS-over-QUIC (`quic://`) and DNS-over-HTTP/3
(`https://…#h3=true`, `prefer-h3`) upstreams. No Debian package serves
either protocol, so the upstreams are this test's own servers on the
engine's QUIC endpoint (quic_dns_server), which pass each query on to a real
unbound over UDP, or misbehave as told: never answer, cut the answer, close
the connection after an answer, answer 404.

Usage: quic_core_test.py <path of NorvaneCore> <path of quic_dns_server> [unittest arguments]"""

import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
import doh_core_test  # noqa: E402
from doh_core_test import dig  # noqa: E402

SERVER = None


class QuicDns:
    """One quic_dns_server process: "doq" or "doh3" in front of unbound."""

    def __init__(self, kind, crt, key, upstream_port, behaviour="answer"):
        self.proc = subprocess.Popen([SERVER, kind, crt, key, str(upstream_port), behaviour],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port "):
            raise RuntimeError("quic_dns_server did not start: %r" % line)
        self.port = int(line.split()[1])

    def stats(self):
        """(connections, queries, malformed queries) seen so far."""
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        words = self.proc.stdout.readline().split()
        return int(words[1]), int(words[3]), int(words[5])

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class QuicThroughCore(doh_core_test.CoreDnsCase):
    @classmethod
    def setUpClass(cls):
        cls.start_unbound("quic_core_", [("doq.test", "192.0.2.70"), ("h3.test", "192.0.2.71")])

    @classmethod
    def tearDownClass(cls):
        cls.unbound.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def server(self, kind, behaviour="answer"):
        s = QuicDns(kind, self.crt, self.key, self.unbound.udp_port, behaviour)
        self.servers.append(s)
        return s

    def ask_together(self, port, names):
        results = [None] * len(names)

        def ask(i):
            results[i] = dig(port, names[i])[:2]
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(names))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def test_doq_and_doh3_answer_through_the_core(self):
        doq, doh3 = self.server("doq"), self.server("doh3")
        core, port = self.start(["quic://127.0.0.1:%d#skip-cert-verify=true" % doq.port],
                                {"+.h3.test": "https://127.0.0.1:%d/dns-query#skip-cert-verify=true&h3=true"
                                              % doh3.port})
        for label, zone, ip, server in (("DoQ", "doq.test", "192.0.2.70", doq), ("DoH3", "h3.test", "192.0.2.71",
                                                                                 doh3)):
            with self.subTest(label):
                # Queries at once share one QUIC connection, one stream each;
                # dig checks that each answer carries its own query's id.
                names = [zone] + ["q%d.%s" % (i, zone) for i in range(1, 5)]
                self.assertEqual(self.ask_together(port, names), [("NOERROR", [ip])] * len(names))
                connections, queries, bad = server.stats()
                self.assertGreaterEqual(queries, len(names))
                self.assertEqual(bad, 0, "each query on the wire has id 0 (and DoQ's length prefix)")
        self.assertEqual(doq.stats()[0], 1, "one DoQ connection for all queries")
        self.assertTrue(self.log_has(core, "using HTTP/3 for this upstream: QUIC was faster"))

    def test_prefer_h3_takes_whichever_handshake_finishes_first(self):
        # QUIC answers on the port while TCP accepts and stays silent: HTTP/3.
        # The server's UDP port comes from the system; the TCP port of the
        # same number may be held by another program, so draw again then.
        for _ in range(20):
            doh3 = self.server("doh3")
            mute = socket.socket()
            try:
                mute.bind(("127.0.0.1", doh3.port))
                break
            except OSError:
                mute.close()
                self.servers.remove(doh3)
                doh3.close()
        else:
            self.fail("no port number free for both UDP and TCP")
        mute.listen(8)
        self.servers.append(mute)
        quic_url = "https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % doh3.port
        # unbound serves DoH over HTTP/2 and has no QUIC: HTTP/2.
        tls_url = "https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % self.unbound.doh_port
        core, port = self.start([tls_url], {"+.h3.test": quic_url}, more={"prefer-h3": True})
        self.assertEqual(dig(port, "h3.test")[:2], ("NOERROR", ["192.0.2.71"]))
        self.assertEqual(dig(port, "doq.test")[:2], ("NOERROR", ["192.0.2.70"]))
        self.assertGreaterEqual(doh3.stats()[1], 1)
        self.assertTrue(self.log_has(core, "[%s] using HTTP/3 for this upstream: QUIC was faster"
                                     % quic_url.split("#")[0]))
        self.assertTrue(self.log_has(core, "[%s] using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it"
                                     % tls_url.split("#")[0]))

    def test_failures_give_errors_never_a_hang(self):
        cases = [
            # (name, kind, behaviour, expected text in the failure line, at most seconds)
            ("doqsilent", "doq", "silent", "context deadline exceeded", 9),
            ("doqcut", "doq", "cut", ": unexpected EOF", 4),
            ("h3notfound", "doh3", "404", "expected status 200, got 404 from https://127.0.0.1:", 4),
            ("h3huge", "doh3", "cut", "http3: response body too large", 4),
            ("h3silent", "doh3", "silent", "context deadline exceeded", 9),
        ]
        policy, servers = {}, {}
        for name, kind, behaviour, _, _ in cases:
            s = servers[name] = self.server(kind, behaviour)
            policy[name + ".fail.test"] = ("quic://127.0.0.1:%d#skip-cert-verify=true" % s.port if kind == "doq" else
                                           "https://127.0.0.1:%d/dns-query#skip-cert-verify=true&h3=true" % s.port)
        core, port = self.start(["udp://127.0.0.1:%d" % self.unbound.udp_port], policy)
        for name, kind, _, text, seconds in cases:
            with self.subTest(name):
                line = self.failure_line(core, port, name + ".fail.test", seconds)
                self.assertIn(text, line)
                if kind == "doq" and name == "doqcut":
                    self.assertIn("unpacking response from 127.0.0.1:%d" % servers[name].port, line)
                self.assertNotIn("xxxxxxxx", line, "the body is not repeated in errors")
        # The core still answers through its working upstream.
        self.assertEqual(dig(port, "doq.test")[:2], ("NOERROR", ["192.0.2.70"]))

    def test_doq_opens_a_new_connection_when_the_server_closed_its_own(self):
        doq = self.server("doq", "close")
        core, port = self.start(["quic://127.0.0.1:%d#skip-cert-verify=true" % doq.port])
        self.assertEqual(dig(port, "doq.test")[:2], ("NOERROR", ["192.0.2.70"]))
        time.sleep(0.5)  # the server has closed the connection with code 0
        self.assertEqual(dig(port, "a.doq.test")[:2], ("NOERROR", ["192.0.2.70"]))
        self.assertEqual(doq.stats()[0], 2)

    def test_certificate_is_checked_unless_skipped(self):
        doq, doh3 = self.server("doq"), self.server("doh3")
        core, port = self.start(["quic://127.0.0.1:%d" % doq.port],
                                {"+.h3.test": "https://127.0.0.1:%d/dns-query#h3=true" % doh3.port})
        for name, text in (("doq.test", "opening quic connection to 127.0.0.1:%d: " % doq.port),
                           ("h3.test", "requesting https://127.0.0.1:%d/dns-query" % doh3.port)):
            with self.subTest(name):
                self.assertIn(text, self.failure_line(core, port, name, 9))
        self.assertEqual(doq.stats()[1] + doh3.stats()[1], 0, "no query reached an unchecked server")


if __name__ == "__main__":
    doh_core_test.BINARY = sys.argv.pop(1)
    SERVER = sys.argv.pop(1)
    unittest.main()
