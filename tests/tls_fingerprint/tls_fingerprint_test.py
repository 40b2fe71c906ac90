"""The real NorvaneCore, driven over its command channel, dialing Trojan,
VLESS and VMess nodes over TLS with a `client-fingerprint`: the engine's own
TLS client sends the named browser's hello. Peers on loopback: Debian's
trojan (OpenSSL) and v2ray (its own TLS stack); curl through the core's
mixed port reaches a local web server through each. A recording server
shows the hello the core really sends; certificates with the wrong name,
expired ones and wrong pins are refused with the reason in the log.

Usage: tls_fingerprint_test.py <path of NorvaneCore> [unittest arguments]"""

import datetime
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import ProxyNodeTestCase, free_port, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
PASSWORD = "loopback-trojan-secret"
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
NAME = "peer.loopback.test"
FINGERPRINTS = ["random", "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "chrome_psk",
                "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk", "randomized"]


def make_cert(folder, name, host, days_from=-1, days_to=30, rsa=False):
    """A self-signed P-256 (or RSA) certificate for `host`, valid over the
    given days around now: the paths of the certificate and key, and its
    SHA-256."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa as rsa_keys
    from cryptography.x509.oid import NameOID
    key = rsa_keys.generate_private_key(65537, 2048) if rsa else ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=days_from))
            .not_valid_after(now + datetime.timedelta(days=days_to))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    crt, kf = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    with open(crt, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(kf, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return crt, kf, hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()


class HelloRecorder:
    """A TCP server that keeps the first TLS record of each connection and
    then closes it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.hellos = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                c.settimeout(5)
                data = b""
                try:
                    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                with self.lock:
                    self.hellos.append(data[5:5 + int.from_bytes(data[3:5], "big")] if len(data) >= 5 else b"")

    def close(self):
        self.sock.close()


def grease(v):
    return v & 0x0f0f == 0x0a0a and v >> 8 == v & 0xff


def parse_hello(msg):
    """Cipher suites and extension types of a ClientHello message."""
    i = 4 + 2 + 32
    i += 1 + msg[i]
    n = int.from_bytes(msg[i:i + 2], "big")
    suites = [int.from_bytes(msg[i + 2 + k:i + 4 + k], "big") for k in range(0, n, 2)]
    i += 2 + n
    i += 1 + msg[i]
    end = i + 2 + int.from_bytes(msg[i:i + 2], "big")
    i += 2
    types = []
    while i < end:
        types.append(int.from_bytes(msg[i:i + 2], "big"))
        i += 4 + int.from_bytes(msg[i + 2:i + 4], "big")
    return suites, types


def extensions(msg):
    """The extensions of a ClientHello message: [(type, body)]."""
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


def sigalgs(msg):
    body = dict(extensions(msg)).get(0x0d, b"")[2:]
    return [int.from_bytes(body[k:k + 2], "big") for k in range(0, len(body), 2)]


def ja4(msg, keep=None, keep_sigalgs=None):
    """The JA4 fingerprint of a ClientHello message (FoxIO's definition),
    over only the extension types in `keep` and the signature algorithms in
    `keep_sigalgs` when given. Padding is left out: BoringSSL pads a hello
    by its length (256 to 511 bytes), not by choice."""
    suites, _ = parse_hello(msg)
    exts = [(t, b) for t, b in extensions(msg) if not grease(t) and t != 0x15 and (keep is None or t in keep)]
    body = dict(exts)
    versions = [int.from_bytes(body.get(0x2b, b"")[1 + k:3 + k], "big") for k in range(0, len(body.get(0x2b, b"")) - 1, 2)]
    version = max([v for v in versions if not grease(v)] or [0x0303])
    alpn = b""
    if 0x10 in body and len(body[0x10]) > 3:
        alpn = body[0x10][3:3 + body[0x10][2]]
    suites = [v for v in suites if not grease(v)]
    a = "t%s%s%02d%02d%s" % ({0x0304: "13", 0x0303: "12"}[version], "d" if 0 in body else "i", len(suites),
                             len(exts), (chr(alpn[0]) + chr(alpn[-1])) if alpn else "00")
    digest = lambda text: hashlib.sha256(text.encode()).hexdigest()[:12]  # noqa: E731
    schemes = [v for v in sigalgs(msg) if keep_sigalgs is None or v in keep_sigalgs]
    c = ",".join("%04x" % t for t in sorted(t for t, _ in exts if t not in (0, 0x10)))
    c += "_" + ",".join("%04x" % v for v in schemes)
    return "%s_%s_%s" % (a, digest(",".join("%04x" % v for v in sorted(suites))), digest(c))


class TlsFingerprintTest(ProxyNodeTestCase):
    BINARY = BINARY

    def setUp(self):
        super().setUp()
        self.crt, self.key, self.pin = make_cert(self.dir, "peer", NAME)

    def trusted(self, crt=None):
        with open(crt or self.crt) as f:
            pem = f.read().strip()
        return "tls:\n  custom-certifactes:\n    - |\n%s" % "".join("      %s\n" % l for l in pem.splitlines())

    def node(self, proxy_line, extra=""):
        """A core through the one node, logging at debug level: the core and
        its mixed port."""
        port = self.through(proxy_line, extra, "debug")
        return self.cores[-1], port

    def trojan_gfw(self, crt=None, key=None):
        trojan = shutil.which("trojan")
        if not trojan:
            self.skipTest("trojan is not installed (Debian package trojan)")
        port = free_port()
        config = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
                  "remote_addr": "127.0.0.1", "remote_port": self.http_port, "password": [PASSWORD],
                  "log_level": 2, "ssl": {"cert": crt or self.crt, "key": key or self.key, "alpn": ["http/1.1"]}}
        path = os.path.join(self.dir, "trojan-%d.json" % port)
        with open(path, "w") as f:
            json.dump(config, f)
        self.procs.append(subprocess.Popen([trojan, "-c", path], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        self.assertTrue(wait_port(port), "trojan never listened")
        return port

    def v2ray(self, protocol, settings, network="tcp", tls=True):
        v2ray = shutil.which("v2ray")
        if not v2ray:
            self.skipTest("v2ray is not installed (Debian package v2ray)")
        port = free_port()
        stream = {"network": network}
        if tls:
            stream["security"] = "tls"
            stream["tlsSettings"] = {"certificates": [{"certificateFile": self.crt, "keyFile": self.key}]}
        if network == "ws":
            stream["wsSettings"] = {"path": "/ws"}
        config = {"log": {"loglevel": "warning"},
                  "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": protocol, "settings": settings,
                                "streamSettings": stream}],
                  "outbounds": [{"protocol": "freedom"}]}
        path = os.path.join(self.dir, "v2ray-%d.json" % port)
        with open(path, "w") as f:
            json.dump(config, f)
        self.procs.append(subprocess.Popen([v2ray, "-config", path], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        self.assertTrue(wait_port(port), "v2ray never listened")
        return port

    def nginx_tls(self, protocols, target, reuse_log=None, client_ca=None, ciphers=None, extra=""):
        """nginx's stream module ending TLS (only `protocols`) in front of
        `target`: its port. With `reuse_log`, nginx writes a line a
        connection there: "r" for a resumed session, "." for a full
        handshake. With `client_ca`, it requires a client certificate
        issued by it. With `ciphers`, only those TLS 1.2 suites. `extra`:
        more directives of the server."""
        nginx, module = "/usr/sbin/nginx", "/usr/lib/nginx/modules/ngx_stream_module.so"
        if not os.access(nginx, os.X_OK) or not os.access(module, os.R_OK):
            self.skipTest("nginx with its stream module is not installed (nginx-light, libnginx-mod-stream)")
        port = free_port()
        folder = os.path.join(self.dir, "nginx-%d" % port)
        os.makedirs(folder)
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("load_module %s;\ndaemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/nginx.err;\nevents { worker_connections 64; }\n"
                    "stream { %s server { listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s;\n"
                    "  ssl_protocols %s; %s %s %s proxy_pass 127.0.0.1:%d; } }\n"
                    % (module, folder, folder,
                       "log_format reuse '$ssl_session_reused'; access_log %s reuse;" % reuse_log if reuse_log else "",
                       port, self.crt, self.key, protocols,
                       "ssl_verify_client on; ssl_client_certificate %s;" % client_ca if client_ca else "",
                       "ssl_ciphers %s;" % ciphers if ciphers else "", extra, target))
        self.procs.append(subprocess.Popen([nginx, "-e", os.path.join(folder, "nginx.err"), "-p", folder, "-c", conf],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.assertTrue(wait_port(port), "nginx never listened")
        return port

    def log_with(self, core, text, timeout=10):
        return core.wait_message(lambda m: m["type"] == "log" and text in m["data"]["Payload"], timeout)

    # -- every fingerprint through two independent TLS servers -----------------------
    def test_every_fingerprint_reaches_the_web_server_through_trojan(self):
        servers = [("trojan", self.trojan_gfw()),
                   ("v2ray", self.v2ray("trojan", {"clients": [{"password": PASSWORD}]}))]
        for server, server_port in servers:
            for fp in FINGERPRINTS:
                with self.subTest(server=server, fingerprint=fp):
                    node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, "
                            "udp: false, client-fingerprint: %s}" % (server_port, PASSWORD, NAME, fp))
                    core, port = self.node(node, self.trusted())
                    self.assertIn("hello from the test server", self.curl(port))
                    self.assertIsNotNone(self.log_with(core, "fingerprint:" if fp != "random" else "HelloID:"),
                                         "the core never said which hello it used")
                    core.close()

    def test_nginx_tls12_and_tls13_in_front_of_a_plain_trojan_server(self):
        plain = self.v2ray("trojan", {"clients": [{"password": PASSWORD}]}, tls=False)
        for protocols in ("TLSv1.2", "TLSv1.3"):
            front = self.nginx_tls(protocols, plain)
            for fp in ("chrome", "firefox", "safari", "ios", "android", "randomized"):
                with self.subTest(protocols=protocols, fingerprint=fp):
                    node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, "
                            "udp: false, client-fingerprint: %s}" % (front, PASSWORD, NAME, fp))
                    core, port = self.node(node, self.trusted())
                    self.assertIn("hello from the test server", self.curl(port))
                    core.close()

    def test_tls12_servers_limited_to_cbc_or_rsa_key_exchange_suites(self):
        """Old servers: nginx in front of Trojan speaking only TLS 1.2 and
        only one suite with CBC records or RSA key exchange; the browser
        hello that offers the suite gets a download through curl, every
        byte intact. (v2ray 4.34's
        TLS inbound ignores its cipherSuites and version settings, so it
        cannot play such a server.)"""
        plain = self.v2ray("trojan", {"clients": [{"password": PASSWORD}]}, tls=False)
        ecdsa = (self.crt, self.key)
        rsa = make_cert(self.dir, "peer-rsa", NAME, rsa=True)[:2]
        blob = os.urandom(300000)
        with open(os.path.join(self.dir, "blob"), "wb") as f:
            f.write(blob)
        self.http.files_dir = self.dir
        self.addCleanup(setattr, self.http, "files_dir", None)
        cases = [
            ("ECDHE-RSA-AES128-SHA", rsa, "chrome"),
            ("ECDHE-ECDSA-AES256-SHA", ecdsa, "firefox"),
            ("AES128-SHA", rsa, "chrome"),
            ("AES256-SHA", rsa, "safari"),
            ("AES256-GCM-SHA384", rsa, "android"),
            ("ECDHE-RSA-AES256-SHA384", rsa, "ios"),
        ]
        for suite, (crt, key), fp in cases:
            with self.subTest(suite=suite, fingerprint=fp):
                self.crt, self.key = crt, key
                front = self.nginx_tls("TLSv1.2", plain, ciphers=suite)
                node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, "
                        "udp: false, client-fingerprint: %s}" % (front, PASSWORD, NAME, fp))
                core, port = self.node(node, self.trusted(crt))
                got = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5",
                                      "127.0.0.1:%d" % port, "http://127.0.0.1:%d/file/blob" % self.http_port],
                                     capture_output=True, timeout=30)
                self.assertEqual(got.stderr, b"")
                self.assertTrue(got.stdout == blob, "%d bytes came, not the file" % len(got.stdout))
                core.close()

    def test_sessions_are_resumed_where_the_hello_offers_it(self):
        plain = self.v2ray("trojan", {"clients": [{"password": PASSWORD}]}, tls=False)
        for fp, resumes in (("chrome_psk", True), ("chrome_pq_psk", True), ("chrome", False)):
            with self.subTest(fingerprint=fp):
                log = os.path.join(self.dir, "reuse-%s.log" % fp)
                front = self.nginx_tls("TLSv1.3", plain, log)
                node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, "
                        "udp: false, client-fingerprint: %s}" % (front, PASSWORD, NAME, fp))
                core, port = self.node(node, self.trusted())
                for _ in range(3):
                    self.assertIn("hello from the test server", self.curl(port))
                core.close()
                # nginx logs each connection once it has ended.
                deadline = time.time() + 10
                lines = []
                while time.time() < deadline and len(lines) < 4:
                    time.sleep(0.2)
                    with open(log) as f:
                        lines = f.read().split()
                # Four lines: the probe that saw nginx listen, then the three.
                self.assertEqual(len(lines), 4, lines)
                self.assertEqual(lines.count("r"), 2 if resumes else 0, lines)

    def test_sessions_are_resumed_over_websocket_and_grpc(self):
        # The proxy's one ticket store serves every stream transport. nginx
        # ends TLS in front of a plain WebSocket (v2ray) or gRPC (our own
        # VMess inbound) server; it ends an idle connection after a second,
        # so that each request of the pooled gRPC transport needs a new one.
        v2ray_ws = self.v2ray("vmess", {"clients": [{"id": UUID, "alterId": 0}]}, "ws", tls=False)
        grpc = free_port()
        self.start("listeners:\n  - {name: in, type: vmess, listen: 127.0.0.1, port: %d, proxy: DIRECT, "
                   "users: [{username: a, uuid: %s, alterId: 0}], grpc-service-name: g}\n" % (grpc, UUID))
        self.assertTrue(wait_port(grpc), "the gRPC inbound never opened")
        transports = [
            ("websocket", v2ray_ws, "", "network: ws, ws-opts: {path: /ws}"),
            ("grpc", grpc, "ssl_alpn h2;", "network: grpc, grpc-opts: {grpc-service-name: g}"),
        ]
        for what, target, alpn, network in transports:
            for fp in ("chrome_psk", "chrome_padding_psk_shuffle", "chrome_pq_psk"):
                with self.subTest(transport=what, fingerprint=fp):
                    log = os.path.join(self.dir, "reuse-%s-%s.log" % (what, fp))
                    front = self.nginx_tls("TLSv1.3", target, log, extra=alpn + " proxy_timeout 1s;")
                    node = ("{name: p, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, "
                            "cipher: auto, tls: true, servername: %s, udp: false, client-fingerprint: %s, %s}"
                            % (front, UUID, NAME, fp, network))
                    core, port = self.node(node, self.trusted())
                    lines = []
                    for i in range(3):
                        self.assertIn("hello from the test server", self.curl(port))
                        # nginx logs each connection once it has ended:
                        # the probe that saw it listen, then one a request.
                        deadline = time.time() + 10
                        while time.time() < deadline and len(lines) < 2 + i:
                            time.sleep(0.1)
                            with open(log) as f:
                                lines = f.read().split()
                    core.close()
                    self.assertEqual(len(lines), 4, lines)
                    self.assertEqual(lines.count("r"), 2, lines)

    def test_client_certificate_with_a_browser_hello(self):
        plain = self.v2ray("trojan", {"clients": [{"password": PASSWORD}]}, tls=False)
        # The client's certificate and key live in the core's home folder.
        client_crt, client_key, _ = make_cert(self.home, "client", "client.loopback.test")
        for protocols in ("TLSv1.3", "TLSv1.2"):
            front = self.nginx_tls(protocols, plain, client_ca=client_crt)
            for what, option, works in (("with the certificate", ", certificate: client.crt, private-key: client.key",
                                         True), ("without it", "", False)):
                with self.subTest(protocols=protocols, what=what):
                    node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, "
                            "udp: false, client-fingerprint: chrome%s}" % (front, PASSWORD, NAME, option))
                    core, port = self.node(node, self.trusted())
                    out = self.curl(port)
                    if works:
                        self.assertIn("hello from the test server", out)
                    else:
                        self.assertNotIn("hello from the test server", out)
                    core.close()

    def test_vless_vmess_and_websocket_vmess_with_a_browser_hello(self):
        vless = self.v2ray("vless", {"clients": [{"id": UUID}], "decryption": "none"})
        vmess_ws = self.v2ray("vmess", {"clients": [{"id": UUID, "alterId": 0}]}, "ws")
        vmess_tls = self.v2ray("vmess", {"clients": [{"id": UUID, "alterId": 0}]})
        nodes = [
            ("vmess", "{name: p, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, "
                      "tls: true, servername: %s, udp: false, client-fingerprint: safari}" % (vmess_tls, UUID, NAME)),
            ("vless", "{name: p, type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: %s, "
                      "udp: false, client-fingerprint: chrome}" % (vless, UUID, NAME)),
            ("vmess over websocket", "{name: p, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, "
                                     "cipher: auto, tls: true, servername: %s, network: ws, ws-opts: {path: /ws}, "
                                     "udp: false, client-fingerprint: firefox}" % (vmess_ws, UUID, NAME)),
        ]
        for what, node in nodes:
            with self.subTest(what):
                core, port = self.node(node, self.trusted())
                self.assertIn("hello from the test server", self.curl(port))
                core.close()

    # -- the hello the core really sends --------------------------------------------
    def test_the_core_sends_the_named_browser_hello(self):
        recorder = HelloRecorder()
        self.addCleanup(recorder.close)
        node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, udp: false%s}"
                % (recorder.port, PASSWORD, NAME, "%s"))
        cases = [
            # (what, node option, global option, check)
            ("chrome", ", client-fingerprint: chrome", "", "chrome"),
            ("the global firefox", "", "global-client-fingerprint: firefox\n", "firefox"),
            ("none over the global one", ", client-fingerprint: none", "global-client-fingerprint: chrome\n",
             "plain"),
        ]
        for what, option, global_option, want in cases:
            with self.subTest(what):
                before = len(recorder.hellos)
                core, port = self.node(node % option, global_option)
                self.curl(port)
                core.close()
                self.assertGreater(len(recorder.hellos), before, "no hello arrived")
                suites, types = parse_hello(recorder.hellos[before])
                if want == "chrome":
                    self.assertTrue(grease(suites[0]) and grease(types[0]) and grease(types[-1]))
                    self.assertEqual(suites[1:4], [0x1301, 0x1302, 0x1303])
                    self.assertIn(0x44cd, types)  # application settings
                    self.assertIn(0xfe0d, types)  # GREASE ECH
                elif want == "firefox":
                    self.assertFalse(any(grease(s) for s in suites))
                    self.assertEqual(suites[:3], [0x1301, 0x1303, 0x1302])
                    self.assertEqual(types[:3], [0, 23, 0xff01])
                    self.assertIn(28, types)  # record size limit
                    self.assertIn(34, types)  # delegated credentials
                else:
                    self.assertFalse(any(grease(s) for s in suites))
                    self.assertNotIn(0x44cd, types)

    def test_websocket_hellos_look_like_chromium_opening_a_websocket(self):
        # Chromium's WebSocket hello (testdata/README.md) offers ALPN
        # http/1.1 and no application settings. Each Chrome-family profile's
        # WebSocket hello has its JA4 once chromium's is cut down to the
        # extensions and signature algorithms of the profile's version (those
        # of its TLS hello): newer ones such as GREASE ECH or ML-DSA are the
        # browser's later additions.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata",
                               "chromium156_websocket_hello.bin"), "rb") as f:
            chromium = f.read()[5:]
        recorder = HelloRecorder()
        self.addCleanup(recorder.close)
        trojan = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, udp: false, "
                  "client-fingerprint: %s}")
        websocket = ("{name: p, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, "
                     "tls: true, servername: %s, network: ws, ws-opts: {path: /ws}, udp: false, "
                     "client-fingerprint: %s}")
        for profile in ("chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
                        "chrome_pq_psk", "edge"):
            with self.subTest(profile):
                hellos = []
                for node in (trojan % (recorder.port, PASSWORD, NAME, profile),
                             websocket % (recorder.port, UUID, NAME, profile)):
                    before = len(recorder.hellos)
                    core, port = self.node(node)
                    self.curl(port)
                    core.close()
                    self.assertGreater(len(recorder.hellos), before, "no hello arrived")
                    hellos.append(recorder.hellos[before])
                tls, ws = hellos
                version = {t for t, _ in extensions(tls)}
                self.assertEqual(ja4(ws), ja4(chromium, keep=version, keep_sigalgs=set(sigalgs(tls))),
                                 "the profile's own hello: " + ja4(tls))

    def test_the_post_quantum_chrome_profiles_offer_the_kyber_draft_share(self):
        # Chrome 115's hybrid: X25519 (32 bytes) followed by a round-3
        # Kyber768 public key (1,184), beside a plain X25519 share.
        recorder = HelloRecorder()
        self.addCleanup(recorder.close)
        for profile in ("chrome_pq", "chrome_pq_psk"):
            with self.subTest(profile):
                before = len(recorder.hellos)
                core, port = self.node("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, "
                                       "udp: false, client-fingerprint: %s}" % (recorder.port, PASSWORD, NAME, profile))
                self.curl(port)
                core.close()
                self.assertGreater(len(recorder.hellos), before, "no hello arrived")
                body = dict(extensions(recorder.hellos[before]))
                shares, i = {}, 2
                while i + 4 <= len(body[0x33]):
                    length = int.from_bytes(body[0x33][i + 2:i + 4], "big")
                    shares[int.from_bytes(body[0x33][i:i + 2], "big")] = length
                    i += 4 + length
                self.assertEqual({g: n for g, n in shares.items() if not grease(g)}, {0x6399: 1216, 0x1d: 32})
                groups = body[0x0a][2:]
                self.assertIn(0x6399, [int.from_bytes(groups[k:k + 2], "big") for k in range(0, len(groups), 2)])

    # -- servers the core must not trust --------------------------------------------
    def test_untrusted_servers_are_refused_with_the_reason(self):
        expired_crt, expired_key, _ = make_cert(self.dir, "expired", NAME, -30, -1)
        good = self.trojan_gfw()
        expired = self.trojan_gfw(expired_crt, expired_key)
        node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: %s, sni: %s, udp: false, "
                "client-fingerprint: chrome%s}")
        cases = [
            ("wrong name", node % (good, PASSWORD, "other.loopback.test", ""), self.trusted(), "hostname mismatch"),
            ("expired", node % (expired, PASSWORD, NAME, ""), self.trusted(expired_crt), "certificate has expired"),
            ("wrong pin", node % (good, PASSWORD, NAME, ", fingerprint: " + "ab" * 32), "", "fingerprint"),
            ("right pin", node % (good, PASSWORD, NAME, ", fingerprint: " + self.pin), "", None),
        ]
        for what, line, extra, reason in cases:
            with self.subTest(what):
                core, port = self.node(line, extra)
                out = self.curl(port)
                if reason is None:
                    self.assertIn("hello from the test server", out)
                else:
                    self.assertNotIn("hello from the test server", out)
                    self.assertIsNotNone(self.log_with(core, reason), "the log never said: " + reason)
                core.close()


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl"):
        print("skipped: needs the NorvaneCore binary and curl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
