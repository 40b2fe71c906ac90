"""The real NorvaneCore, driven over its command channel, against real peers
on loopback: a Shadowsocks node (ss-server) in front of a server that speaks
first, a Trojan node over gRPC served by the gRPC C-core library with a
certificate that only the configuration's own trusted certificates vouch
for, and listeners whose settings this core cannot honour.

Usage: core_peers_test.py <path of NorvaneCore> [unittest arguments]"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import ProxyNodeTestCase, free_port, make_cert, start_http_server, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None

# The refused handshakes are expected; the library need not log them.
os.environ.setdefault("GRPC_VERBOSITY", "NONE")
try:
    import grpc
    HAVE_GRPC = True
except ImportError:
    HAVE_GRPC = False


def socks5_connect(port, host, dst_port, timeout=5):
    """A SOCKS5 CONNECT through the core's mixed port; the open socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("SOCKS5 method refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", dst_port))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise OSError("SOCKS5 reply cut short")
        reply += chunk
    if reply[1] != 0:
        raise OSError("SOCKS5 CONNECT failed: %d" % reply[1])
    return s


def read_line(s, timeout=5):
    """What `s` sends up to its first CR LF (less when it closes first)."""
    s.settimeout(timeout)
    got = b""
    while not got.endswith(b"\r\n"):
        chunk = s.recv(1024)
        if not chunk:
            break
        got += chunk
    return got


class BannerServer:
    """Greets every client before it has said anything, the way SMTP, FTP and
    MySQL servers do, then echoes one line."""

    GREETING = b"220 loopback.test ESMTP ready\r\n"

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._greet, args=(c,), daemon=True).start()

    def _greet(self, c):
        with c:
            c.settimeout(10)
            try:
                c.sendall(self.GREETING)
                line = c.recv(1024)
                c.sendall(b"250 " + line)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


def gun_payload(message):
    """The bytes of field 1 of a tunnel message."""
    if not message or message[0] != 0x0A:
        raise ValueError("not a tunnel message")
    n, shift, i = 0, 0, 1
    while True:
        b = message[i]
        n |= (b & 0x7F) << shift
        i += 1
        if b < 0x80:
            return message[i:i + n]
        shift += 7


class TrojanOverGrpc:
    """A Trojan server inside a gRPC stream-stream call /GunService/Tun served
    by the gRPC C-core library over TLS: each message carries stream bytes."""

    def __init__(self, password, key_pem, cert_pem):
        self.hash = hashlib.sha224(password.encode()).hexdigest().encode()
        self.server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=8))
        handler = grpc.method_handlers_generic_handler(
            "GunService", {"Tun": grpc.stream_stream_rpc_method_handler(self._tun)})
        self.server.add_generic_rpc_handlers((handler,))
        self.port = self.server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key_pem, cert_pem)]))
        self.calls = 0
        self.server.start()

    def _header(self, buf):
        """(target, rest) once the whole request is in `buf`."""
        if len(buf) < 56 + 2 + 2 or buf[:56] != self.hash:
            if len(buf) >= 56 and buf[:56] != self.hash:
                raise ValueError("wrong password")
            return None
        i = 58 + 1  # hash, CRLF, command
        atyp = buf[i]
        if atyp == 1 and len(buf) >= i + 1 + 4 + 2 + 2:
            host, i = socket.inet_ntoa(buf[i + 1:i + 5]), i + 5
        elif atyp == 3 and len(buf) > i + 1 and len(buf) >= i + 2 + buf[i + 1] + 4:
            host, i = buf[i + 2:i + 2 + buf[i + 1]].decode(), i + 2 + buf[i + 1]
        else:
            return None
        port = struct.unpack(">H", buf[i:i + 2])[0]
        return (host, port), buf[i + 4:]

    def _tun(self, requests, context):
        self.calls += 1
        buf = b""
        for message in requests:
            buf += gun_payload(message)
            got = self._header(buf)
            if got:
                break
        else:
            return
        target, rest = got
        upstream = socket.create_connection(target, timeout=10)

        def pump():
            try:
                if rest:
                    upstream.sendall(rest)
                for message in requests:
                    upstream.sendall(gun_payload(message))
                upstream.shutdown(socket.SHUT_WR)
            except (OSError, grpc.RpcError):
                pass

        threading.Thread(target=pump, daemon=True).start()
        with upstream:
            while True:
                try:
                    data = upstream.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                yield b"\x0a" + varint(len(data)) + data

    def close(self):
        self.server.stop(0)


class CorePeersTest(ProxyNodeTestCase):
    BINARY = BINARY

    # -- Shadowsocks node, server speaks first -------------------------------------
    def test_shadowsocks_node_reaches_a_server_that_speaks_first(self):
        ss_server = shutil.which("ss-server")
        if not ss_server:
            self.skipTest("ss-server is not installed (Debian package shadowsocks-libev)")
        banner = BannerServer()
        self.addCleanup(banner.close)
        for cipher in ("aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb"):
            with self.subTest(cipher=cipher):
                ss_port = free_port()
                self.procs.append(subprocess.Popen(
                    [ss_server, "-s", "127.0.0.1", "-p", str(ss_port), "-k", "loopback-ss-secret", "-m", cipher],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                self.assertTrue(wait_port(ss_port), "ss-server never listened")
                port = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: %s, "
                                    "password: loopback-ss-secret}" % (ss_port, cipher))
                with socks5_connect(port, "127.0.0.1", banner.port) as s:
                    # Nothing is written before the greeting arrives.
                    self.assertEqual(read_line(s), BannerServer.GREETING)
                    s.sendall(b"EHLO client\r\n")
                    self.assertEqual(s.recv(1024), b"250 EHLO client\r\n")
                # Ordinary client-first traffic goes through as before.
                self.assertIn("hello from the test server", self.curl(port))
                self.cores[-1].close()

    # -- Shadowsocks node behind simple-obfs -------------------------------------------
    def test_shadowsocks_obfs_plugin_through_obfs_server(self):
        ss_server, obfs_server = shutil.which("ss-server"), shutil.which("obfs-server")
        if not ss_server or not obfs_server:
            self.skipTest("ss-server or obfs-server is missing (Debian packages shadowsocks-libev, simple-obfs)")
        files = os.path.join(self.home, "files")
        os.makedirs(files)
        body = os.urandom(3 << 20)
        with open(os.path.join(files, "big"), "wb") as f:
            f.write(body)
        web = start_http_server(files_dir=files)
        self.addCleanup(web.shutdown)
        banner = BannerServer()
        self.addCleanup(banner.close)
        ss_port = free_port()
        self.procs.append(subprocess.Popen(
            [ss_server, "-s", "127.0.0.1", "-p", str(ss_port), "-k", "loopback-ss-secret", "-m", "aes-128-gcm"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.assertTrue(wait_port(ss_port), "ss-server never listened")
        for mode in ("http", "tls"):
            with self.subTest(mode=mode):
                obfs_port = free_port()
                self.procs.append(subprocess.Popen(
                    [obfs_server, "-s", "127.0.0.1", "-p", str(obfs_port), "--obfs", mode,
                     "-r", "127.0.0.1:%d" % ss_port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                self.assertTrue(wait_port(obfs_port), "obfs-server never listened")
                port = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, "
                                    "password: loopback-ss-secret, plugin: obfs, "
                                    "plugin-opts: {mode: %s, host: cdn.example}}" % (obfs_port, mode))
                r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5",
                                    "127.0.0.1:%d" % port, "http://127.0.0.1:%d/file/big" % web.server_address[1]],
                                   capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(body).hexdigest())
                # A server that speaks first is reached through the disguise too.
                with socks5_connect(port, "127.0.0.1", banner.port) as s:
                    self.assertEqual(read_line(s), BannerServer.GREETING)
                self.cores[-1].close()

    def test_shadowsocks_obfs_plugin_options_are_checked(self):
        config = ("proxies:\n  - {name: p, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, "
                  "password: x, plugin: obfs, plugin-opts: %s}\n")
        for opts, text in (("{host: a.example}", "ss 127.0.0.1:1 obfs mode error: "),
                           ("{mode: websocket}", "ss 127.0.0.1:1 obfs mode error: websocket")):
            with self.subTest(opts=opts):
                core = self.new_core(BINARY)
                path = os.path.join(self.home, "bad.yaml")
                with open(path, "w") as f:
                    f.write(config % opts)
                self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
                self.assertIn(text, core.data("validateConfig", path))
                core.close()

    # -- Trojan over gRPC -------------------------------------------------------------
    def test_grpc_node_trusts_the_configuration_certificates_from_the_first_load(self):
        if not HAVE_GRPC:
            self.skipTest("python3-grpcio is not installed")
        crt, key = make_cert(self.dir, "peer.loopback.test")
        with open(key, "rb") as f, open(crt, "rb") as g:
            key_pem, cert_pem = f.read(), g.read()
        peer = TrojanOverGrpc("loopback-trojan-secret", key_pem, cert_pem)
        self.addCleanup(peer.close)
        node = ("{name: p, type: trojan, server: 127.0.0.1, port: %d, password: loopback-trojan-secret, "
                "network: grpc, sni: peer.loopback.test, udp: false, grpc-opts: {grpc-service-name: GunService}%s}")
        trusted = "tls:\n  custom-certifactes:\n    - |\n%s" % "".join(
            "      %s\n" % line for line in cert_pem.decode().strip().splitlines())
        cases = [
            # The certificate is trusted only through the configuration.
            ("custom certificate", node % (peer.port, ""), trusted, True),
            ("without it the certificate is refused", node % (peer.port, ""), "", False),
            ("verification skipped", node % (peer.port, ", skip-cert-verify: true"), "", True),
            # The engine's own TLS client with a browser hello, ALPN h2.
            ("chrome hello", node % (peer.port, ", client-fingerprint: chrome"), trusted, True),
            ("firefox hello without the certificate", node % (peer.port, ", client-fingerprint: firefox"), "",
             False),
        ]
        for what, line, extra, works in cases:
            with self.subTest(what):
                calls = peer.calls
                port = self.through(line, extra)
                out = self.curl(port)
                if works:
                    self.assertIn("hello from the test server", out)
                    self.assertGreater(peer.calls, calls)
                else:
                    self.assertNotIn("hello from the test server", out)
                    self.assertEqual(peer.calls, calls)
                self.cores[-1].close()

    # -- listeners whose REALITY settings are wrong ------------------------------------
    def test_reality_listener_with_a_bad_key_is_refused_and_reported(self):
        reality = ("reality-config: {dest: '127.0.0.1:%d', private-key: 'SMc6z0pWE4uOaIdkFpb5PgHuYbU6eYvc25aY05JrpHE=', "
                   "short-id: [''], server-names: [peer.loopback.test]}" % self.http_port)
        kinds = ("mixed", "socks", "http")
        ports = {kind: free_port() for kind in kinds}
        plain = free_port()
        section = "".join("  - {name: in-%s, type: %s, listen: 127.0.0.1, port: %d, %s}\n" % (k, k, ports[k], reality)
                          for k in kinds)
        section += "  - {name: in-plain, type: mixed, listen: 127.0.0.1, port: %d}\n" % plain
        core = self.start("mode: direct\nlog-level: info\nlisteners:\n%s" % section)
        self.assertTrue(wait_port(plain), "the listener without REALITY never opened")
        for kind in kinds:
            with self.subTest(kind):
                with socket.socket() as s:
                    self.assertNotEqual(s.connect_ex(("127.0.0.1", ports[kind])), 0,
                                        "a plain %s proxy serves where REALITY was asked for" % kind)
                refusal = core.wait_message(lambda m, k=kind: m["type"] == "log" and m["data"]["LogLevel"] == "error"
                                            and "in-" + k in m["data"]["Payload"])
                self.assertIsNotNone(refusal, "the refusal never reached the app")
                self.assertIn("decode private key", refusal["data"]["Payload"])

if __name__ == "__main__":
    if not BINARY or not shutil.which("curl"):
        print("skipped: needs the NorvaneCore binary and curl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
