"""The real NorvaneCore's Shadowsocks plug-ins against Debian's plug-in
servers on loopback: ss-v2ray-plugin (WebSocket, WebSocket over TLS, with
and without its Mux.Cool stream) and kcptun-server, each in front of
ss-server; and, between the core's own outbound and its own Shadowsocks
inbound, the AEAD methods Debian's ss-server lacks and the shadow-tls
plug-in (versions 1 to 3, a local TLS server as the cover site); and
gost-plugin against a test-only server (gost_server.py) in front of
ss-server. curl fetches a file
from a local web server through the core's mixed port; the bytes must
arrive intact.

Usage: ss_plugins_test.py <path of NorvaneCore> [unittest arguments]"""

import hashlib
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from gost_server import GostServer  # noqa: E402
from core_client import (CoreTestCase, free_port, free_udp_port, make_cert, start_http_server, udp_port_bound,  # noqa: E402
                         wait_for, wait_port)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SS_SECRET = "loopback-ss-secret"


class PluginTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(os.environ.get("TMPDIR", "/tmp"), "ss-plugins-%d" % os.getpid())
        os.makedirs(cls.files, exist_ok=True)
        # Incompressible bytes, so compression cannot hide a lost or changed byte.
        cls.body = os.urandom(3 << 20)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.web = start_http_server(files_dir=cls.files)

    @classmethod
    def tearDownClass(cls):
        cls.web.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.terminate()
            p.wait(10)
        super().tearDown()

    def spawn(self, args, env=None):
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.procs.append(p)
        return p

    def ss_server(self, cipher="aes-128-gcm"):
        ss = shutil.which("ss-server")
        if not ss:
            self.skipTest("ss-server is missing (Debian package shadowsocks-libev)")
        port = free_port()
        self.spawn([ss, "-s", "127.0.0.1", "-p", str(port), "-k", SS_SECRET, "-m", cipher])
        self.assertTrue(wait_port(port), "ss-server never listened")
        return port

    def through(self, proxy_line):
        """A core whose every connection goes through the one proxy given;
        its mixed port."""
        core = self.new_core(BINARY)
        port = free_port()
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mixed-port: %d\nmode: rule\nlog-level: info\nproxies:\n  - %s\nrules:\n  - MATCH,p\n"
                    % (port, proxy_line))
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIs(core.data("startLog"), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.assertIs(core.data("startListener"), True)
        self.assertTrue(wait_port(port), "the mixed port never opened")
        return port

    def fetch_intact(self, port, times=1):
        url = "http://127.0.0.1:%d/file/big" % self.web.server_address[1]
        for _ in range(times):
            r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "30", "-x", "http://127.0.0.1:%d" % port,
                                url], capture_output=True, timeout=40)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertEqual(len(r.stdout), len(self.body))
            self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())

    def check_config_error(self, proxy_line, text):
        core = self.new_core(BINARY)
        path = os.path.join(self.home, "bad.yaml")
        with open(path, "w") as f:
            f.write("proxies:\n  - %s\n" % proxy_line)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIn(text, core.data("validateConfig", path))
        core.close()

    # -- v2ray-plugin ---------------------------------------------------------------
    def v2ray_plugin_server(self, ss_port, path, tls):
        plugin = shutil.which("ss-v2ray-plugin")
        if not plugin:
            self.skipTest("ss-v2ray-plugin is missing (Debian package shadowsocks-v2ray-plugin)")
        port = free_port()
        args = [plugin, "-server", "-localAddr", "127.0.0.1", "-localPort", str(port), "-remoteAddr", "127.0.0.1",
                "-remotePort", str(ss_port), "-host", "cdn.loopback.test", "-path", path, "-loglevel", "none"]
        if tls:
            crt, key = make_cert(self.home, "cdn.loopback.test")
            args += ["-tls", "-cert", crt, "-key", key]
        self.spawn(args)
        self.assertTrue(wait_port(port), "ss-v2ray-plugin never listened")
        return port

    def test_v2ray_plugin_through_the_plugin_server(self):
        # Debian's plug-in server always reads its WebSocket as a Mux.Cool
        # stream, so the client's mux (on by default) is what it talks to.
        ss_port = self.ss_server()
        for tls in (False, True):
            with self.subTest(tls=tls):
                port = self.v2ray_plugin_server(ss_port, "/ws-path", tls)
                opts = "{mode: websocket, host: cdn.loopback.test, path: /ws-path, tls: %s%s}" % (
                    str(tls).lower(), ", skip-cert-verify: true" if tls else "")
                core_port = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, "
                                         "password: %s, plugin: v2ray-plugin, plugin-opts: %s}"
                                         % (port, SS_SECRET, opts))
                self.fetch_intact(core_port, times=2)
                self.cores[-1].close()

    def test_v2ray_plugin_refuses_a_wrong_path_and_an_unknown_certificate(self):
        ss_port = self.ss_server()
        for tls, opts in ((False, "{mode: websocket, host: cdn.loopback.test, path: /elsewhere}"),
                          (True, "{mode: websocket, host: cdn.loopback.test, path: /ws-path, tls: true}")):
            with self.subTest(tls=tls):
                port = self.v2ray_plugin_server(ss_port, "/ws-path", tls)
                core_port = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, "
                                         "password: %s, plugin: v2ray-plugin, plugin-opts: %s}"
                                         % (port, SS_SECRET, opts))
                r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "", "-m", "10",
                                    "-x", "http://127.0.0.1:%d" % core_port,
                                    "http://127.0.0.1:%d/" % self.web.server_address[1]],
                                   capture_output=True, timeout=20)
                self.assertNotEqual(r.stdout, b"200")
                self.cores[-1].close()

    def test_v2ray_plugin_options_are_checked(self):
        line = ("{name: p, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x, "
                "plugin: v2ray-plugin%s}")
        for opts, text in (("", "ss 127.0.0.1:1 initialize v2ray-plugin error: key 'mode' missing"),
                           (", plugin-opts: {mode: quic}", "ss 127.0.0.1:1 obfs mode error: quic"),
                           (", plugin-opts: {Mode: grpc}", "ss 127.0.0.1:1 obfs mode error: grpc")):
            with self.subTest(opts=opts):
                self.check_config_error(line % opts, text)


    # -- kcptun -----------------------------------------------------------------------
    KCP_KEY = "loopback-kcp-key"

    def kcptun_server(self, target_port, *flags):
        server = shutil.which("kcptun-server")
        if not server:
            self.skipTest("kcptun-server is missing (Debian package kcptun)")
        port = free_udp_port()
        self.spawn([server, "-l", "127.0.0.1:%d" % port, "-t", "127.0.0.1:%d" % target_port, "--key", self.KCP_KEY,
                    "--quiet"] + list(flags))
        self.assertTrue(wait_for(lambda: udp_port_bound(port)), "kcptun-server did not bind its UDP port")
        return port

    def kcptun_proxy(self, kcp_port, opts):
        return self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: %s, "
                            "plugin: kcptun, plugin-opts: {key: %s%s}}" % (kcp_port, SS_SECRET, self.KCP_KEY, opts))

    def test_kcptun_every_crypt_through_the_kcptun_server(self):
        ss_port = self.ss_server()
        for crypt in ("aes", "aes-128", "aes-192", "sm4", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea",
                      "xtea", "xor", "none"):
            with self.subTest(crypt=crypt):
                kcp_port = self.kcptun_server(ss_port, "--crypt", crypt)
                self.fetch_intact(self.kcptun_proxy(kcp_port, ", crypt: %s" % crypt))
                self.cores[-1].close()

    def test_kcptun_settings_both_ends_share(self):
        ss_port = self.ss_server()
        for flags, opts in (((), ""),
                            (("--nocomp",), ", nocomp: true"),
                            (("--smuxver", "2"), ", smuxver: 2"),
                            (("--mode", "fast3", "--ds", "5", "--ps", "2"), ", mode: fast3, datashard: 5, parityshard: 2"),
                            (("--mode", "normal", "--mtu", "1200"), ", mode: normal, mtu: 1200, conn: 3"),
                            # A server run without error correction; zero
                            # would mean the default (10+3), a negative count off.
                            (("--ds", "0", "--ps", "0"), ", datashard: -1, parityshard: -1")):
            with self.subTest(flags=flags):
                kcp_port = self.kcptun_server(ss_port, *flags)
                self.fetch_intact(self.kcptun_proxy(kcp_port, opts), times=3)
                self.cores[-1].close()

    def test_kcptun_unknown_crypt_is_refused(self):
        self.check_config_error("{name: p, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x, "
                                "plugin: kcptun, plugin-opts: {key: k, crypt: aes-512}}",
                                "kcptun crypt aes-512 is not supported")

    def test_kcptun_key_is_required_and_must_match(self):
        self.check_config_error("{name: p, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x, "
                                "plugin: kcptun, plugin-opts: {crypt: aes}}",
                                "ss 127.0.0.1:1 initialize kcptun-plugin error: kcptun key missing")
        ss_port = self.ss_server()
        kcp_port = self.kcptun_server(ss_port)
        port = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: %s, "
                            "plugin: kcptun, plugin-opts: {key: another-key}}" % (kcp_port, SS_SECRET))
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "", "-m", "5",
                            "-x", "http://127.0.0.1:%d" % port, "http://127.0.0.1:%d/" % self.web.server_address[1]],
                           capture_output=True, timeout=20)
        self.assertNotEqual(r.stdout, b"200")


    # -- the Shadowsocks inbound over KCP -----------------------------------------------
    def test_shadowsocks_inbound_over_kcp_serves_the_kcptun_client(self):
        client, ss_local = shutil.which("kcptun-client"), shutil.which("ss-local")
        if not client or not ss_local:
            self.skipTest("kcptun-client or ss-local is missing (Debian packages kcptun, shadowsocks-libev)")
        for kcp_opts, flags in (("", ()), (", crypt: twofish, nocomp: true, smuxver: 2",
                                           ("--crypt", "twofish", "--nocomp", "--smuxver", "2"))):
            with self.subTest(flags=flags):
                ss_in = free_udp_port()
                core = self.new_core(BINARY)
                mixed = free_port()
                with open(os.path.join(self.home, "config.yaml"), "w") as f:
                    f.write("mixed-port: %d\nmode: direct\nlisteners:\n  - {name: ss-in, type: shadowsocks, "
                            "listen: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: %s, udp: false, "
                            "kcp-tun: {enable: true, key: %s%s}}\n" % (mixed, ss_in, SS_SECRET, self.KCP_KEY, kcp_opts))
                self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
                self.assertEqual(core.data("setupConfig", json.dumps({})), "")
                self.assertIs(core.data("startListener"), True)
                self.assertTrue(wait_port(mixed), "the mixed port never opened")
                # KCP only: no TCP listener on the inbound's port.
                with socket.socket() as s:
                    self.assertNotEqual(s.connect_ex(("127.0.0.1", ss_in)), 0)
                kcp_local = free_port()
                self.spawn([client, "-l", "127.0.0.1:%d" % kcp_local, "-r", "127.0.0.1:%d" % ss_in,
                            "--key", self.KCP_KEY, "--quiet"] + list(flags))
                self.assertTrue(wait_port(kcp_local), "kcptun-client never listened")
                socks = free_port()
                self.spawn([ss_local, "-s", "127.0.0.1", "-p", str(kcp_local), "-l", str(socks), "-b", "127.0.0.1",
                            "-k", SS_SECRET, "-m", "aes-128-gcm"])
                self.assertTrue(wait_port(socks), "ss-local never listened")
                url = "http://127.0.0.1:%d/file/big" % self.web.server_address[1]
                r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "30", "--socks5", "127.0.0.1:%d" % socks,
                                    url], capture_output=True, timeout=40)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.body).hexdigest())
                core.close()


    # -- the AEAD methods without a Debian peer ----------------------------------------
    OWN_METHODS = ("aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "ascon128", "ascon128a",
                   "rabbit128-poly1305", "aez-384", "deoxys-ii-256-128")

    def test_aez_and_deoxys_carry_20_mib_from_one_core_to_another(self):
        """A client core whose only route is a Shadowsocks node, a second
        core serving that node's method on its listener: 20 MiB fetched
        through both arrive intact."""
        body = os.urandom(20 << 20)
        with open(os.path.join(self.files, "big20"), "wb") as f:
            f.write(body)
        url = "http://127.0.0.1:%d/file/big20" % self.web.server_address[1]
        for method in ("aez-384", "deoxys-ii-256-128"):
            with self.subTest(method=method):
                server_home = os.path.join(self.dir, "server-" + method)
                os.mkdir(server_home)
                ss_in = free_port()
                server = self.new_core(BINARY)
                with open(os.path.join(server_home, "config.yaml"), "w") as f:
                    f.write("mode: rule\nlisteners:\n  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, "
                            "port: %d, proxy: DIRECT, cipher: %s, password: %s, udp: false}\nrules:\n  - MATCH,DIRECT\n"
                            % (ss_in, method, SS_SECRET))
                self.assertIs(server.data("initTravine", json.dumps({"home-dir": server_home, "version": 1})), True)
                self.assertEqual(server.data("setupConfig", json.dumps({})), "")
                self.assertIs(server.data("startListener"), True)
                self.assertTrue(wait_port(ss_in), "the server core's listener never opened")
                client = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: %s, password: %s}"
                                      % (ss_in, method, SS_SECRET))
                r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "60", "-x",
                                    "http://127.0.0.1:%d" % client, url], capture_output=True, timeout=90)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(len(r.stdout), len(body))
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(body).hexdigest())

    def test_methods_without_a_peer_between_our_outbound_and_our_inbound(self):
        for method in self.OWN_METHODS:
            with self.subTest(method=method):
                ss_in = free_port()
                listener = ("{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d, proxy: DIRECT, "
                            "cipher: %s, password: %s, udp: false}" % (ss_in, method, SS_SECRET))
                for password, works in ((SS_SECRET, True), ("another-secret", False)):
                    core = self.new_core(BINARY)
                    port = free_port()
                    with open(os.path.join(self.home, "config.yaml"), "w") as f:
                        f.write("mixed-port: %d\nmode: rule\nlisteners:\n  - %s\nproxies:\n  - {name: p, type: ss, "
                                "server: 127.0.0.1, port: %d, cipher: %s, password: %s}\nrules:\n  - MATCH,p\n"
                                % (port, listener, ss_in, method, password))
                    self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
                    self.assertEqual(core.data("setupConfig", json.dumps({})), "")
                    self.assertIs(core.data("startListener"), True)
                    self.assertTrue(wait_port(port) and wait_port(ss_in), "a port never opened")
                    if works:
                        self.fetch_intact(port)
                    else:
                        # The inbound cannot open the first chunk: the
                        # connection ends, the core goes on serving.
                        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "",
                                            "-m", "5", "-x", "http://127.0.0.1:%d" % port,
                                            "http://127.0.0.1:%d/" % self.web.server_address[1]],
                                           capture_output=True, timeout=20)
                        self.assertNotEqual(r.stdout, b"200")
                        self.assertIs(core.data("getIsInit"), True)
                    core.close()


    # -- shadow-tls between our outbound and our inbound --------------------------------
    COVER = "cover.loopback.test"

    def cover_site(self):
        """A TLS server standing for the cover site: it completes handshakes
        (TLS 1.2 or 1.3, as the client offers) and then reads until the
        client goes. Its port and its certificate (DER)."""
        crt, key = make_cert(self.home, self.COVER)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(0.5)
        stop = threading.Event()
        self.addCleanup(stop.set)
        self.addCleanup(listener.close)

        def serve_one(c):
            try:
                with ctx.wrap_socket(c, server_side=True) as t:
                    t.settimeout(20)
                    while t.recv(65536):
                        pass
            except (OSError, ssl.SSLError):
                pass

        def accept():
            while not stop.is_set():
                try:
                    c, _ = listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                threading.Thread(target=serve_one, args=(c,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        with open(crt) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        return listener.getsockname()[1], der

    def shadow_tls_core(self, version, server_password, client_password, cover_port):
        """A core with a Shadowsocks inbound behind shadow-tls and a node
        reaching it through the plug-in; its mixed port and the inbound's."""
        ss_in = free_port()
        if version == 3:
            layer = "users: [{name: alice, password: %s}]" % server_password
        else:
            layer = "password: %s" % server_password
        listener = ("{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d, proxy: DIRECT, cipher: aes-128-gcm, "
                    "password: %s, udp: false, shadow-tls: {enable: true, version: %d, %s, "
                    "handshake: {dest: '127.0.0.1:%d', proxy: DIRECT}}}"
                    % (ss_in, SS_SECRET, version, layer, cover_port))
        node = ("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: %s, "
                "plugin: shadow-tls, plugin-opts: {host: %s, password: %s, version: %d, skip-cert-verify: true}}"
                % (ss_in, SS_SECRET, self.COVER, client_password, version))
        core = self.new_core(BINARY)
        port = free_port()
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mixed-port: %d\nmode: rule\nlog-level: info\nlisteners:\n  - %s\nproxies:\n  - %s\n"
                    "rules:\n  - MATCH,p\n" % (port, listener, node))
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIs(core.data("startLog"), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.assertIs(core.data("startListener"), True)
        self.assertTrue(wait_port(port) and wait_port(ss_in), "a port never opened")
        return core, port, ss_in

    def test_shadow_tls_carries_the_stream_in_every_version(self):
        cover_port, _ = self.cover_site()
        for version in (1, 2, 3):
            with self.subTest(version=version):
                core, port, _ = self.shadow_tls_core(version, "stls-secret", "stls-secret", cover_port)
                self.fetch_intact(port, times=2)
                core.close()

    def test_shadow_tls_carries_a_server_that_speaks_first(self):
        # An SMTP-like server greets before its client says anything: the
        # request must reach the inbound although the client writes nothing.
        cover_port, _ = self.cover_site()
        greeting = b"220 loopback.test ESMTP ready\r\n"
        banner = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(banner.close)

        def greet():
            while True:
                try:
                    c, _ = banner.accept()
                except OSError:
                    return
                with c:
                    c.settimeout(10)
                    try:
                        c.sendall(greeting)
                        c.sendall(b"250 " + c.recv(1024))
                    except OSError:
                        pass

        threading.Thread(target=greet, daemon=True).start()
        for version in (2, 3):
            with self.subTest(version=version):
                core, port, _ = self.shadow_tls_core(version, "stls-secret", "stls-secret", cover_port)
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"\x05\x01\x00")
                    self.assertEqual(s.recv(2), b"\x05\x00")
                    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                              struct.pack(">H", banner.getsockname()[1]))
                    reply = b""
                    while len(reply) < 10:
                        chunk = s.recv(10 - len(reply))
                        self.assertTrue(chunk, "the SOCKS5 reply was cut short")
                        reply += chunk
                    self.assertEqual(reply[1], 0)
                    got = b""
                    while len(got) < len(greeting):
                        chunk = s.recv(len(greeting) - len(got))
                        self.assertTrue(chunk, "the greeting never came")
                        got += chunk
                    self.assertEqual(got, greeting)
                    # The conversation goes on both ways after the greeting.
                    s.sendall(b"EHLO me\r\n")
                    self.assertEqual(s.recv(64), b"250 EHLO me\r\n")
                core.close()

    def test_shadow_tls_wrong_password_ends_the_connection(self):
        cover_port, _ = self.cover_site()
        for version in (2, 3):
            with self.subTest(version=version):
                core, port, _ = self.shadow_tls_core(version, "stls-secret", "another-secret", cover_port)
                r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "", "-m", "10",
                                    "-x", "http://127.0.0.1:%d" % port,
                                    "http://127.0.0.1:%d/" % self.web.server_address[1]],
                                   capture_output=True, timeout=30)
                self.assertNotEqual(r.stdout, b"200")
                self.assertIs(core.data("getIsInit"), True)
                core.close()

    def test_shadow_tls_inbound_shows_a_prober_the_cover_site(self):
        # A TLS client that knows no password completes its handshake with
        # the cover site's certificate.
        cover_port, cover_der = self.cover_site()
        for version in (2, 3):
            with self.subTest(version=version):
                core, _, ss_in = self.shadow_tls_core(version, "stls-secret", "stls-secret", cover_port)
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                with socket.create_connection(("127.0.0.1", ss_in), timeout=10) as raw:
                    with ctx.wrap_socket(raw, server_hostname=self.COVER) as t:
                        self.assertEqual(t.getpeercert(binary_form=True), cover_der)
                core.close()


    # -- gost-plugin against the test-only server ---------------------------------------
    def test_gost_plugin_with_and_without_its_smux_stream(self):
        ss_port = self.ss_server()
        for mux in (False, True):
            with self.subTest(mux=mux):
                server = GostServer(ss_port, "/gost", mux)
                self.addCleanup(server.close)
                port = self.through("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, "
                                    "password: %s, plugin: gost-plugin, plugin-opts: {mode: websocket, "
                                    "host: cdn.loopback.test, path: /gost, mux: %s}}"
                                    % (server.port, SS_SECRET, "true" if mux else "false"))
                self.fetch_intact(port, times=2)
                self.assertGreaterEqual(server.upgrades, 1)
                # Each connection is its own WebSocket with one stream in it.
                self.assertEqual(server.streams_opened, server.upgrades if mux else 0)


if __name__ == "__main__":
    unittest.main()
