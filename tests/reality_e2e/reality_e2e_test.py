"""The real NorvaneCore's REALITY listener and REALITY node on loopback,
driven over its command channel. The site the listener imitates is a local
nginx serving HTTPS with its own certificate: a client without the key
(openssl s_client, curl) sees that site's certificate and page through the
REALITY port; the core's own VLESS node with REALITY authenticates to the
listener, and with a wrong short id, a wrong public key or a clock outside
the spread it meets the real site and sends it a browser's request instead.
A client that sends nothing is cut off.

Usage: reality_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import ProxyNodeTestCase, free_port, make_cert, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
NAME = "site.loopback.test"
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
SHORT_ID = "0123abcd"
PAGE = "the real site behind the REALITY port"


def x25519_pair():
    """A private and a public X25519 key, URL-safe Base64 without padding."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    priv = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    enc = lambda b: base64.urlsafe_b64encode(b).decode().rstrip("=")  # noqa: E731
    return enc(priv), enc(pub)


def extensions(msg):
    """The extensions of a ClientHello message, in order: (type, body)."""
    i = 4 + 2 + 32
    i += 1 + msg[i]
    i += 2 + int.from_bytes(msg[i:i + 2], "big")
    i += 1 + msg[i]
    end = i + 2 + int.from_bytes(msg[i:i + 2], "big")
    i += 2
    out = []
    while i < end:
        length = int.from_bytes(msg[i + 2:i + 4], "big")
        out.append((int.from_bytes(msg[i:i + 2], "big"), msg[i + 4:i + 4 + length]))
        i += 4 + length
    return out


def extension_types(msg):
    return [t for t, _ in extensions(msg)]


def key_shares(msg):
    """The key shares of a ClientHello message: {group: share length}."""
    body = dict(extensions(msg)).get(51, b"")
    shares, i = {}, 2
    while i + 4 <= len(body):
        length = int.from_bytes(body[i + 2:i + 4], "big")
        shares[int.from_bytes(body[i:i + 2], "big")] = length
        i += 4 + length
    return shares


class RealityTest(ProxyNodeTestCase):
    BINARY = BINARY

    def setUp(self):
        super().setUp()
        self.crt, self.key = make_cert(self.dir, NAME)
        self.access_log = os.path.join(self.dir, "access.log")
        self.site = self.nginx_site()
        self.private, self.public = x25519_pair()

    def nginx_site(self, crt=None, key=None, extra=""):
        """nginx serving PAGE over HTTPS (HTTP/2 and HTTP/1.1) for NAME
        with the certificate `crt` (the test's own by default), logging each
        request's user agent and cookie: its port."""
        nginx = "/usr/sbin/nginx"
        if not os.access(nginx, os.X_OK):
            self.skipTest("nginx is not installed (nginx-light)")
        port = free_port()
        folder = os.path.join(self.dir, "nginx-%d" % port)
        os.makedirs(os.path.join(folder, "www"))
        with open(os.path.join(folder, "www", "index.html"), "w") as f:
            f.write(PAGE + "\n")
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/nginx.err;\nevents { worker_connections 64; }\n"
                    "http { log_format probe '$server_protocol|$http_user_agent|$http_cookie';\n"
                    "  access_log %s probe; %s\n"
                    "  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s;\n"
                    "  scgi_temp_path %s;\n"
                    "  server { listen 127.0.0.1:%d ssl http2; server_name %s; ssl_certificate %s;\n"
                    "    ssl_certificate_key %s; root %s/www; } }\n"
                    % ((folder, folder, self.access_log, extra) + (folder,) * 5
                       + (port, NAME, crt or self.crt, key or self.key, folder)))
        self.procs.append(subprocess.Popen([nginx, "-e", os.path.join(folder, "nginx.err"), "-p", folder, "-c", conf],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.assertTrue(wait_port(port), "nginx never listened")
        return port

    def reality_server(self, max_time_difference=60000000, site=None):
        """A core with a mixed listener under REALITY imitating the nginx
        site (`site`: another one's port): its port."""
        port = free_port()
        self.start("mode: direct\nlog-level: debug\nlisteners:\n"
                   "  - {name: in-reality, type: mixed, listen: 127.0.0.1, port: %d, reality-config: {"
                   "dest: '127.0.0.1:%d', private-key: '%s', short-id: ['%s'], server-names: [%s], "
                   "max-time-difference: %d}}\n"
                   % (port, site or self.site, self.private, SHORT_ID, NAME, max_time_difference))
        self.assertTrue(wait_port(port), "the REALITY listener never opened")
        return port

    def site_requests(self):
        if not os.path.exists(self.access_log):
            return []
        with open(self.access_log) as f:
            return [line.rstrip("\n").split("|") for line in f if line.strip()]

    def test_probes_without_the_key_see_the_real_site(self):
        port = self.reality_server()
        with open(self.crt) as f:
            site_pem = f.read().strip()
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", NAME,
                            "-showcerts"], input=b"", capture_output=True, timeout=20)
        shown = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", r.stdout.decode(), re.S)
        self.assertEqual(shown, [site_pem], "openssl s_client saw another certificate than the site's")
        for http in ("--http2", "--http1.1"):
            with self.subTest(http):
                r = subprocess.run(["curl", "-s", "-S", "-m", "10", http, "--noproxy", "*", "--cacert", self.crt,
                                    "--resolve", "%s:%d:127.0.0.1" % (NAME, port), "https://%s:%d/" % (NAME, port)],
                                   capture_output=True, timeout=20)
                self.assertEqual(r.stdout.decode().strip(), PAGE, r.stderr.decode())
        # Not even TLS: the bytes still reach the site, which answers them.
        r = subprocess.run(["curl", "-s", "-m", "10", "--noproxy", "*", "http://127.0.0.1:%d/" % port],
                           capture_output=True, timeout=20)
        self.assertIn("plain HTTP request was sent to HTTPS port", r.stdout.decode())

    def node_through(self, port, public_key, short_id, post_quantum=False):
        """A core whose node is a VLESS node with REALITY to `port`,
        trusting the site's certificate as a system root: the core."""
        node = ("{name: p, type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: %s, "
                "udp: false, client-fingerprint: chrome, reality-opts: {public-key: '%s', short-id: '%s', "
                "support-x25519mlkem768: %s}}"
                % (port, UUID, NAME, public_key, short_id, "true" if post_quantum else "false"))
        os.environ["SSL_CERT_FILE"] = self.crt
        try:
            mixed = self.through(node, "", "debug")
        finally:
            del os.environ["SSL_CERT_FILE"]
        self.curl(mixed)
        return self.cores[-1]

    def test_the_node_authenticates_and_the_others_meet_the_site(self):
        port = self.reality_server()
        strict = self.reality_server(max_time_difference=1)
        _, other_public = x25519_pair()
        cases = [
            ("key and short id of the listener", port, self.public, SHORT_ID, True, False),
            ("the post-quantum hello", port, self.public, SHORT_ID, True, True),
            ("a short id the listener does not know", port, self.public, "0123abce", False, False),
            ("another server's public key", port, other_public, SHORT_ID, False, False),
            ("a clock outside the allowed spread", strict, self.public, SHORT_ID, False, False),
        ]
        for what, server, public_key, short_id, authenticated, post_quantum in cases:
            with self.subTest(what):
                before = len(self.site_requests())
                core = self.node_through(server, public_key, short_id, post_quantum)
                outcome = core.wait_message(lambda m: m["type"] == "log" and (
                    "REALITY Authentication: true" in m["data"]["Payload"]
                    or "REALITY authentication failed" in m["data"]["Payload"]), 15)
                self.assertIsNotNone(outcome, "the node never reported the REALITY outcome")
                self.assertEqual("REALITY Authentication: true" in outcome["data"]["Payload"], authenticated,
                                 outcome["data"]["Payload"])
                if authenticated:
                    group = core.wait_message(lambda m: m["type"] == "log" and "for TLS' communication" in
                                              m["data"]["Payload"], 5)
                    self.assertIsNotNone(group, "the node never reported the key-share group")
                    self.assertTrue(group["data"]["Payload"].endswith(
                        "X25519MLKEM768 for TLS' communication: %s" % ("true" if post_quantum else "false")),
                        group["data"]["Payload"])
                    time.sleep(1)
                    self.assertEqual(len(self.site_requests()), before, "the site saw the authenticated client")
                else:
                    # The decoy: an HTTP/2 GET with a browser's name and a
                    # cookie of 30 to 61 zeros.
                    deadline = time.time() + 10
                    while len(self.site_requests()) == before and time.time() < deadline:
                        time.sleep(0.2)
                    requests = self.site_requests()[before:]
                    self.assertTrue(requests, "the site never saw the decoy request")
                    protocol, agent, cookie = requests[0]
                    self.assertEqual((protocol, agent), ("HTTP/2.0", "Chrome"))
                    self.assertRegex(cookie, r"^padding=0{30,61}$")
                    # The request's dial gave up after the first refusal:
                    # one handshake, not the tunnel's ten.
                    gave_up = core.wait_message(lambda m: m["type"] == "log" and "[TCP] dial p" in
                                                m["data"]["Payload"] and "error" in m["data"]["Payload"], 10)
                    self.assertIsNotNone(gave_up, "the tunnel never reported the failed dial")
                    refusals = [m for m in core.messages if m.get("type") == "log"
                                and "REALITY authentication failed" in m["data"]["Payload"]]
                    self.assertEqual(len(refusals), 1, [m["data"]["Payload"] for m in refusals])
                core.close()

    def test_chrome_offers_the_post_quantum_hello_only_where_the_server_takes_it(self):
        # Chrome 133's hello carries the new ALPS extension (0x44cd), Chrome
        # 120's the old one (0x4469).
        for supported, alps in ((False, 0x4469), (True, 0x44cd)):
            with self.subTest(supported=supported):
                with socket.socket() as listener:
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    listener.settimeout(15)
                    node = ("{name: p, type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: %s, "
                            "udp: false, client-fingerprint: chrome, reality-opts: {public-key: '%s', short-id: '%s', "
                            "support-x25519mlkem768: %s}}" % (listener.getsockname()[1], UUID, NAME, self.public,
                                                              SHORT_ID, "true" if supported else "false"))
                    mixed = self.through(node)
                    curl = subprocess.Popen(["curl", "-s", "-m", "5", "--socks5", "127.0.0.1:%d" % mixed,
                                             "http://127.0.0.1:%d/" % self.http_port],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    conn, _ = listener.accept()
                    with conn:
                        conn.settimeout(5)
                        data = b""
                        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
                            chunk = conn.recv(65536)
                            if not chunk:
                                break
                            data += chunk
                    curl.wait(10)
                    types = extension_types(data[5:])
                    self.assertIn(alps, types)
                    self.assertNotIn(alps ^ 0x4469 ^ 0x44cd, types)
                    # The hybrid share: ML-KEM-768's encapsulation key and an
                    # X25519 key.
                    shares = key_shares(data[5:])
                    self.assertEqual(shares.get(0x11EC), 1216 if supported else None)
                    self.assertEqual(shares.get(0x001D), 32)
                    self.cores[-1].close()

    def capture_hello(self):
        """The ClientHello record the core's REALITY node sends for this
        listener's key and short id, as the wire carried it."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(15)
            node = ("{name: p, type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: %s, "
                    "udp: false, client-fingerprint: chrome, reality-opts: {public-key: '%s', short-id: '%s'}}"
                    % (listener.getsockname()[1], UUID, NAME, self.public, SHORT_ID))
            mixed = self.through(node)
            curl = subprocess.Popen(["curl", "-s", "-m", "5", "--socks5", "127.0.0.1:%d" % mixed,
                                     "http://127.0.0.1:%d/" % self.http_port],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(5)
                data = b""
                while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            curl.wait(10)
            self.cores[-1].close()
        return data[:5 + int.from_bytes(data[3:5], "big")]

    @staticmethod
    def answer_to(port, hello, limit=15):
        """Sends `hello` to `port` and reads until the other end closes (or
        `limit` seconds): the answer's records [(type, length)] and how long
        the connection lived."""
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(hello)
            start = time.time()
            s.settimeout(limit)
            data = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except (socket.timeout, ConnectionResetError):
                pass
            lived = time.time() - start
        records, i = [], 0
        while i + 5 <= len(data):
            length = int.from_bytes(data[i + 3:i + 5], "big")
            records.append((data[i], length))
            i += 5 + length
        return records, lived

    def test_a_replayed_hello_meets_the_site(self):
        # The site signs with RSA-PSS, whose signatures have one length, so
        # two answers of the site to one hello have the same record sizes;
        # it speaks TLS 1.3, as a site worth imitating does, and ends a
        # handshake that stalls after 3 s.
        crt, key = os.path.join(self.dir, "rsa.crt"), os.path.join(self.dir, "rsa.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                        "-days", "2", "-subj", "/CN=" + NAME, "-addext", "subjectAltName=DNS:" + NAME],
                       check=True, capture_output=True, timeout=30)
        site = self.nginx_site(crt, key, "client_header_timeout 3s; ssl_protocols TLSv1.2 TLSv1.3;")
        port = self.reality_server(max_time_difference=0, site=site)
        hello = self.capture_hello()
        # Its first sight: the listener's own flight, which the site's is not.
        own, _ = self.answer_to(port, hello, limit=3)
        direct, direct_lived = self.answer_to(site, hello)
        self.assertTrue(own and direct, "no answer: %s, %s" % (own, direct))
        self.assertNotEqual(own, direct, "the hello did not authenticate at the listener")
        for replay in (1, 2):
            with self.subTest(replay=replay):
                replayed, replayed_lived = self.answer_to(port, hello)
                self.assertEqual(replayed, direct, "the replay got another answer than the site gives")
                self.assertLess(direct_lived, 10, "the site never ended the stalled handshake")
                self.assertLess(abs(replayed_lived - direct_lived), 1.5,
                                "the replay lived %.1f s, the site's own %.1f s" % (replayed_lived, direct_lived))

    def test_a_silent_client_is_cut_off(self):
        port = self.reality_server()
        for sent in (b"", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc"):  # nothing; the start of a hello
            with self.subTest(sent=sent):
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.sendall(sent)
                    s.settimeout(30)
                    start = time.time()
                    self.assertEqual(s.recv(100), b"")
                    self.assertLess(time.time() - start, 20, "the REALITY port held a silent client")


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl") or not shutil.which("openssl"):
        print("skipped: needs the NorvaneCore binary, curl and openssl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
