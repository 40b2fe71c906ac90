"""The HTTP control interface of the real NorvaneCore: every route over TCP,
TLS (HTTP/1.1 and HTTP/2) and the unix socket with curl, the live streams
as WebSockets, DNS over HTTPS with dig, and the refusals of bad requests."""

import asyncio
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import CoreTestCase, CountingHandler, free_port, make_cert, start_http_server, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SECRET = "s3cret-token"
# The updaters' downloads stay on loopback: a port where nothing listens.
CLOSED_URL = "http://127.0.0.1:1/"
os.environ["HARLIX_UPDATE_ALPHA_URL"] = CLOSED_URL
os.environ["HARLIX_UPDATE_RELEASE_URL"] = CLOSED_URL

try:
    import websockets  # noqa: F401
    HAVE_WEBSOCKETS = True
except ImportError:
    HAVE_WEBSOCKETS = False


def run_curl(args, timeout=15):
    r = subprocess.run(["curl", "-s", "-S", "--noproxy", "*", "-m", "10"] + args, capture_output=True,
                       timeout=timeout)
    return r


class Api:
    """curl against one server of the interface."""

    def __init__(self, kind, address, home=None, ca=None):
        self.kind, self.address, self.ca = kind, address, ca
        self.home = home

    def url(self, path):
        if self.kind == "unix":
            return "http://localhost" + path
        scheme = "http" if self.kind == "tcp" else "https"
        return "%s://%s%s" % (scheme, self.address, path)

    def request(self, method, path, token=None, data=None, headers=(), content_type="application/json"):
        args = ["-X", method, "-D", "-", "-o", "-", "-w", "\n%{http_code} %{http_version}"]
        if self.kind == "unix":
            args += ["--unix-socket", self.address]
        if self.kind in ("tls", "h2"):
            args += ["--cacert", self.ca]
            args += ["--http2"] if self.kind == "h2" else ["--http1.1"]
        if token is not None:
            args += ["-H", "Authorization: " + token]
        for h in headers:
            args += ["-H", h]
        if data is not None:
            args += ["-H", "Content-Type: " + content_type, "--data-binary", "@-"]
        r = subprocess.run(["curl", "-s", "-S", "--noproxy", "*", "-m", "10"] + args + [self.url(path)],
                           input=data if isinstance(data, (bytes, type(None))) else data.encode(),
                           capture_output=True, timeout=20)
        out = r.stdout
        tail = out.rsplit(b"\n", 1)
        code, version = tail[1].decode().split()
        raw = tail[0]
        head, _, body = raw.partition(b"\r\n\r\n")
        while head.startswith(b"HTTP/1.1 100"):
            head, _, body = body.partition(b"\r\n\r\n")
        hdrs = {}
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.decode(errors="replace").partition(":")
            hdrs[k.strip().lower()] = v.strip()
        return int(code), body, hdrs, version

    def json(self, method, path, token="Bearer " + SECRET, data=None):
        code, body, _, _ = self.request(method, path, token=token, data=data)
        return code, (json.loads(body) if body.strip() else None)


class PausingHandler(CountingHandler):
    """/pause/<ms>/... answers after that many milliseconds: a delay test
    measures whole milliseconds, and an idle loopback answers within one, which
    the engine reports as a failed test."""

    def _answer(self, body):
        parts = self.path.split("/")
        if len(parts) > 2 and parts[1] == "pause":
            time.sleep(int(parts[2]) / 1000)
        super()._answer(body)


class ControlApiTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = start_http_server(handler=PausingHandler)
        cls.base_url = "http://127.0.0.1:%d/" % cls.http.server_address[1]
        cls.test_url = cls.base_url + "pause/5/"
        # The engine's upstream: dnsmasq answering example.test on loopback.
        cls.dns_port = free_port()
        cls.dnsmasq = None
        dnsmasq = shutil.which("dnsmasq") or ("/usr/sbin/dnsmasq" if os.path.exists("/usr/sbin/dnsmasq") else None)
        if dnsmasq:
            cls.dnsmasq = subprocess.Popen(
                [dnsmasq, "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                 "--listen-address=127.0.0.1", "-p", str(cls.dns_port), "--address=/example.test/10.1.2.3",
                 "--user=" + os.environ.get("USER", "root")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.wait_dns(cls.dns_port)

    @staticmethod
    def wait_dns(port):
        """Until the DNS server on `port` answers a query (10 s at most)."""
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x04test\x00\x00\x01\x00\x01"
        deadline = time.time() + 10
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.1)
            while time.time() < deadline:
                s.sendto(query, ("127.0.0.1", port))
                try:
                    if s.recv(512)[:2] == b"\x12\x34":
                        return
                except OSError:
                    pass
        raise AssertionError("dnsmasq never answered")

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()
        if cls.dnsmasq:
            cls.dnsmasq.terminate()
            cls.dnsmasq.wait(10)

    def setUp(self):
        super().setUp()
        self.crt, self.key = make_cert(self.home)

    def config(self, secret=SECRET, extra=""):
        self.tcp_port, self.tls_port = free_port(), free_port()
        os.makedirs(os.path.join(self.home, "ui"), exist_ok=True)
        with open(os.path.join(self.home, "ui", "index.html"), "w") as f:
            f.write("<html>dashboard</html>\n")
        return (
            "mode: rule\nlog-level: info\n"
            "external-controller: 127.0.0.1:%d\n"
            "external-controller-tls: 127.0.0.1:%d\n"
            "external-controller-unix: run/api.sock\n"
            "external-ui: ui\n"
            "external-ui-url: %sui.zip\n"
            "external-doh-server: /dns-query\n"
            "secret: %s\n"
            "tls: {certificate: %s, private-key: %s}\n"
            "dns: {enable: true, listen: '127.0.0.1:%d', nameserver: ['127.0.0.1:%d']}\n"
            "proxies:\n  - {name: 'a/b', type: http, server: 127.0.0.1, port: %d}\n"
            "proxy-groups:\n"
            "  - {name: sel, type: select, proxies: [DIRECT, REJECT, 'a/b']}\n"
            "  - {name: auto, type: url-test, proxies: [DIRECT], url: '%s', interval: 3600}\n"
            "rules:\n  - DOMAIN-SUFFIX,example.test,DIRECT\n  - MATCH,sel\n%s"
            % (self.tcp_port, self.tls_port, CLOSED_URL, json.dumps(secret), self.crt, self.key, free_port(), self.dns_port,
               free_port(), self.test_url, extra))

    def start(self, config):
        core = self.new_core(BINARY)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(config)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.wait_port(self.tcp_port)
        return core

    def wait_port(self, port):
        if not wait_port(port):
            self.fail("port %d never opened" % port)

    def apis(self):
        return {
            "tcp": Api("tcp", "127.0.0.1:%d" % self.tcp_port),
            "tls": Api("tls", "127.0.0.1:%d" % self.tls_port, ca=self.crt),
            "h2": Api("h2", "127.0.0.1:%d" % self.tls_port, ca=self.crt),
            "unix": Api("unix", os.path.join(self.home, "run", "api.sock")),
        }

    # -- every route, with and without the secret, on every server ------------
    def test_routes_on_every_server(self):
        self.start(self.config())
        routes = [
            ("GET", "/", 200), ("GET", "/version", 200), ("GET", "/configs", 200),
            ("GET", "/proxies", 200), ("GET", "/proxies/sel", 200), ("GET", "/proxies/a%2Fb", 200),
            ("GET", "/group", 200), ("GET", "/group/sel", 200), ("GET", "/rules", 200),
            ("GET", "/connections", 200), ("DELETE", "/connections", 204), ("DELETE", "/connections/none", 204),
            ("GET", "/providers/proxies", 200), ("GET", "/providers/rules", 200),
            ("POST", "/cache/fakeip/flush", 204), ("POST", "/cache/dns/flush", 204),
            ("GET", "/dns/query?name=example.test", 200 if self.dnsmasq else 500), ("DELETE", "/proxies/auto", 204),
            ("GET", "/proxies/DIRECT/delay?url=%s&timeout=2000" % self.test_url, 200),
            ("GET", "/group/auto/delay?url=%s&timeout=2000" % self.test_url, 200),
            ("POST", "/upgrade", 500), ("POST", "/upgrade/ui", 500), ("POST", "/upgrade/geo", 204),
            ("POST", "/configs/geo", 204), ("PATCH", "/configs", 204),
        ]
        for kind, api in self.apis().items():
            for method, path, want in routes:
                data = "{}" if method == "PATCH" else None
                code, body, _, version = api.request(method, path, token="Bearer " + SECRET, data=data)
                self.assertEqual(code, want, (kind, method, path, body))
                if kind == "h2":
                    self.assertEqual(version, "2", path)
                if kind == "unix":
                    continue  # the unix server never asks for the secret
                code, body, _, _ = api.request(method, path, data=data)
                self.assertEqual((code, json.loads(body)), (401, {"message": "Unauthorized"}), (kind, path))
            # Without a secret on the unix socket.
            if kind == "unix":
                self.assertEqual(api.request("GET", "/version")[0], 200)
        code, body, _, _ = self.apis()["tcp"].request("GET", "/version", token="Bearer " + SECRET)
        self.assertEqual(body, b'{"harlix":true,"version":"1.10.0"}\n')
        code, proxies = self.apis()["tcp"].json("GET", "/proxies")
        self.assertEqual(proxies["proxies"]["a/b"]["name"], "a/b")
        code, groups = self.apis()["tcp"].json("GET", "/group")
        self.assertEqual(sorted(g["name"] for g in groups["proxies"]), ["GLOBAL", "auto", "sel"])
        code, rules = self.apis()["tcp"].json("GET", "/rules")
        self.assertEqual(rules["rules"][0], {"type": "DomainSuffix", "payload": "example.test", "proxy": "DIRECT",
                                             "size": -1})
        code, delay = self.apis()["tcp"].json("GET", "/group/auto/delay?url=%s&timeout=2000" % self.test_url)
        self.assertGreater(delay["DIRECT"], 0)

    def test_authentication_table(self):
        self.start(self.config())
        api = self.apis()["tcp"]
        cases = [
            (None, 401), ("bearer " + SECRET, 401), ("Bearer  " + SECRET, 401), ("Bearer " + SECRET[:-1], 401),
            ("Bearer " + SECRET + "x", 401), ("Bearer" + SECRET, 401), ("Basic " + SECRET, 401),
            ("Bearer " + SECRET, 200),
        ]
        for token, want in cases:
            self.assertEqual(api.request("GET", "/", token=token)[0], want, token)
        # The UI and DNS over HTTPS need no secret.
        code, body, hdrs, _ = api.request("GET", "/ui")
        self.assertEqual((code, hdrs.get("location")), (307, "/ui/"))
        code, body, _, _ = api.request("GET", "/ui/")
        self.assertEqual((code, body), (200, b"<html>dashboard</html>\n"))
        self.assertEqual(api.request("GET", "/ui/missing.js")[0], 404)
        self.assertEqual(api.request("GET", "/ui/../config.yaml")[0], 404)
        # A NUL would end the file's name early: index.html under a .txt name.
        code, body, _, _ = api.request("GET", "/ui/index.html%00.txt")
        self.assertEqual(code, 400, body)
        self.assertNotIn(b"dashboard", body)
        self.assertEqual(api.request("GET", "/nowhere", token="Bearer " + SECRET)[0], 404)
        self.assertEqual(api.request("POST", "/version", token="Bearer " + SECRET)[0], 405)

    def test_cors(self):
        self.start(self.config())
        api = self.apis()["tcp"]
        pre = ["Origin: http://dash.example", "Access-Control-Request-Method: PUT",
               "Access-Control-Request-Headers: Authorization, Content-Type"]
        code, _, hdrs, _ = api.request("OPTIONS", "/configs", headers=pre)
        self.assertEqual(code, 200)
        self.assertEqual(hdrs["access-control-allow-origin"], "*")
        self.assertEqual(hdrs["access-control-allow-methods"], "PUT")
        self.assertEqual(hdrs["access-control-max-age"], "300")
        code, _, hdrs, _ = api.request("OPTIONS", "/configs", headers=["Origin: http://dash.example",
                                                                       "Access-Control-Request-Method: HEAD"])
        self.assertEqual(code, 200)
        self.assertNotIn("access-control-allow-origin", hdrs)
        code, _, hdrs, _ = api.request("GET", "/version", token="Bearer " + SECRET,
                                       headers=["Origin: http://dash.example"])
        self.assertEqual((code, hdrs["access-control-allow-origin"]), (200, "*"))
        self.assertIn("Origin", hdrs["vary"])

    # -- bad requests -------------------------------------------------------
    def test_bad_requests(self):
        mixed = free_port()
        core = self.start(self.config(extra="mixed-port: %d\n" % mixed))
        self.assertIs(core.data("startListener"), True)
        self.wait_port(mixed)
        api = self.apis()["tcp"]
        t = "Bearer " + SECRET
        cases = [
            ("PUT", "/proxies/sel", "{not json", 400, "Body invalid"),
            ("PUT", "/proxies/sel", '{"name": "zzz"}', 400, "Selector update error: proxy not exist"),
            ("PUT", "/proxies/DIRECT", '{"name": "x"}', 400, "Must be a Selector"),
            ("PUT", "/proxies/nope", '{"name": "DIRECT"}', 404, "Resource not found"),
            ("GET", "/proxies/nope", None, 404, "Resource not found"),
            ("GET", "/group/DIRECT", None, 404, "Resource not found"),
            ("DELETE", "/proxies/sel", None, 400, "Body invalid"),
            ("GET", "/proxies/DIRECT/delay?timeout=40000", None, 400, "Body invalid"),
            ("GET", "/proxies/DIRECT/delay?timeout=abc", None, 400, "Body invalid"),
            ("GET", "/proxies/DIRECT/delay?timeout=100&expected=x", None, 400, "Body invalid"),
            ("GET", "/proxies/DIRECT/delay?timeout=0&url=" + self.test_url, None, 504, "Timeout"),
            ("GET", "/group/auto/delay?timeout=x", None, 400, "Body invalid"),
            ("GET", "/providers/proxies/nope", None, 404, "Resource not found"),
            ("PUT", "/providers/rules/nope", None, 404, "Resource not found"),
            ("GET", "/logs?level=Info", None, 400, "Body invalid"),
            ("GET", "/dns/query?name=example.test&type=aaaa", None, 400, "invalid query type"),
            ("PUT", "/configs", "[1,", 400, "Body invalid"),
            ("PATCH", "/configs", '{"mode": "sideways"}', 400, "Body invalid"),
            ("PATCH", "/configs", '{"lan-allowed-ips": ["nope"]}', 400, "Body invalid"),
            ("PATCH", "/configs", '{"tun": {"stack": "nope"}}', 400, "Body invalid"),
            ("PATCH", "/configs", '{"tun": {"mtu": "big"}}', 400, "Body invalid"),
            ("PATCH", "/configs", '{"mixed-port": 70000}', 400, "Body invalid"),
            ("PATCH", "/configs", '{"mixed-port": -1, "mode": "global"}', 400, "Body invalid"),
            ("PATCH", "/configs", '{"port": 65536}', 400, "Body invalid"),
            ("PUT", "/configs", '{"path": "relative.yaml"}', 400, "path is not a absolute path"),
            ("PUT", "/configs", '{"payload": "mode: [broken"}', 400, None),
            ("PUT", "/configs", '{"path": "/etc/passwd"}', 400, None),
            ("PUT", "/proxies/sel", "x" * (9 << 20), 413, "Request body too large"),
        ]
        for method, path, data, want, message in cases:
            code, body, _, _ = api.request(method, path, token=t, data=data)
            self.assertEqual(code, want, (method, path, body[:200]))
            doc = json.loads(body)
            if message is not None:
                self.assertEqual(doc, {"message": message}, path)
        code, body, _, _ = api.request("PUT", "/configs", token=t, data='{"path": "/etc/passwd"}')
        self.assertTrue(json.loads(body)["message"].startswith("path is not subpath of home directory"))
        # The failed patches changed nothing: the mixed port still serves.
        cfg = api.json("GET", "/configs")[1]
        self.assertEqual((cfg["mode"], cfg["mixed-port"]), ("rule", mixed))
        with socket.create_connection(("127.0.0.1", mixed), timeout=5) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(s.recv(2), b"\x05\x00")

    # -- configuration routes -------------------------------------------------
    def test_put_and_patch_configs(self):
        core = self.start(self.config())
        api = self.apis()["tcp"]
        t = "Bearer " + SECRET
        code, body, _, _ = api.request("PATCH", "/configs", token=t, data='{"mode": "Global", "ipv6": true}')
        self.assertEqual(code, 204, body)
        cfg = api.json("GET", "/configs")[1]
        self.assertEqual((cfg["mode"], cfg["ipv6"]), ("global", True))
        # A payload replaces the whole configuration; the servers stay.
        payload = self.config().replace("mode: rule", "mode: direct")
        payload = payload.replace("  - {name: sel, type: select, proxies: [DIRECT, REJECT, 'a/b']}\n",
                                  "  - {name: sel, type: select, proxies: [REJECT, DIRECT]}\n")
        code, body, _, _ = api.request("PUT", "/configs", token=t, data=json.dumps({"payload": payload}))
        self.assertEqual(code, 204, body)
        self.assertEqual(api.json("GET", "/configs")[1]["mode"], "direct")
        self.assertEqual(api.json("GET", "/proxies/sel")[1]["all"], ["REJECT", "DIRECT"])
        # A file inside the home folder.
        other = os.path.join(self.home, "other.yaml")
        with open(other, "w") as f:
            f.write(payload.replace("mode: direct", "mode: global"))
        code, body, _, _ = api.request("PUT", "/configs", token=t, data=json.dumps({"path": other}))
        self.assertEqual(code, 204, body)
        self.assertEqual(api.json("GET", "/configs")[1]["mode"], "global")
        # The command channel keeps working beside the route.
        self.assertEqual(core.data("updateConfig", json.dumps({"mode": "rule"})), "")
        self.assertEqual(api.json("GET", "/configs")[1]["mode"], "rule")
        # Selection through PUT, release through DELETE.
        code, _, _, _ = api.request("PUT", "/proxies/auto", token=t, data='{"name": "DIRECT"}')
        self.assertEqual(code, 204)

    # -- DNS ----------------------------------------------------------------
    def test_dns_query_and_doh(self):
        if not self.dnsmasq:
            self.skipTest("dnsmasq is not installed")
        self.start(self.config())
        api = self.apis()["tcp"]
        code, doc = api.json("GET", "/dns/query?name=example.test")
        self.assertEqual(code, 200)
        self.assertEqual(doc["Question"], [{"Name": "example.test.", "Qtype": 1, "Qclass": 1}])
        self.assertEqual(doc["Answer"][0]["data"], "10.1.2.3")
        self.assertNotIn("Authority", doc)
        # DNS over HTTPS: no secret; bad inputs answered as plain text.
        code, body, _, _ = api.request("GET", "/dns-query?dns=AAAB=")
        self.assertEqual(code, 500)
        code, body, _, _ = api.request("HEAD", "/dns-query")
        self.assertEqual(code, 405)
        code, body, _, _ = api.request("POST", "/dns-query", data=b"\x00" * 12,
                                       content_type="application/dns-message; charset=x")
        self.assertEqual((code, body), (500, b"invalid content-type"))
        dig = shutil.which("dig")
        if not dig:
            self.skipTest("dig is not installed")
        for method in ("+https", "+https-get"):
            r = subprocess.run([dig, "@127.0.0.1", "-p", str(self.tls_port), method + "=/dns-query",
                                "+tries=1", "+time=5", "example.test", "A"], capture_output=True, text=True,
                               timeout=30)
            self.assertIn("10.1.2.3", r.stdout, r.stdout + r.stderr)
            self.assertIn("status: NOERROR", r.stdout)

    # -- live streams ---------------------------------------------------------
    def test_streams(self):
        core = self.start(self.config())
        api = self.apis()["tcp"]
        # The plain form of traffic: lines, one per second, until the client leaves.
        r = run_curl(["-m", "2.5", "-H", "Authorization: Bearer " + SECRET,
                      "http://127.0.0.1:%d/traffic" % self.tcp_port])
        lines = [json.loads(x) for x in r.stdout.decode().splitlines() if x.strip()]
        self.assertGreaterEqual(len(lines), 1)
        self.assertEqual(set(lines[0]), {"up", "down"})
        # The same stream over HTTP/2.
        r = run_curl(["-m", "2.5", "--http2", "--cacert", self.crt, "-H", "Authorization: Bearer " + SECRET,
                      "https://127.0.0.1:%d/memory" % self.tls_port])
        lines = [json.loads(x) for x in r.stdout.decode().splitlines() if x.strip()]
        self.assertEqual(lines[0], {"inuse": 0, "oslimit": 0})
        if not HAVE_WEBSOCKETS:
            self.skipTest("python websockets is not installed")
        import websockets

        base = "ws://127.0.0.1:%d" % self.tcp_port

        async def frames(path, count, timeout=6, trigger=None, **kw):
            async with websockets.connect(base + path, open_timeout=5, **kw) as ws:
                if trigger:
                    trigger()
                got = []
                while len(got) < count:
                    got.append(json.loads(await asyncio.wait_for(ws.recv(), timeout)))
                return got

        tok = "?token=" + SECRET
        mem = asyncio.run(frames("/memory" + tok, 2))
        self.assertEqual(mem[0], {"inuse": 0, "oslimit": 0})
        self.assertGreater(mem[1]["inuse"], 0)
        traffic = asyncio.run(frames("/traffic", 1, extra_headers={"Authorization": "Bearer " + SECRET}))
        self.assertEqual(set(traffic[0]), {"up", "down"})
        start = time.time()
        conns = asyncio.run(frames("/connections" + tok + "&interval=250", 5))
        self.assertLess(time.time() - start, 3)
        self.assertEqual(set(conns[0]), {"downloadTotal", "uploadTotal", "connections", "memory"})

        def log_something():
            core.data("updateConfig", json.dumps({"log-level": "warning"}))
            api.request("PATCH", "/configs", token="Bearer " + SECRET, data='{"mode": "rule"}')
            core.data("setupConfig", json.dumps({}))

        logs = asyncio.run(frames("/logs" + tok + "&level=info&format=structured", 1, trigger=log_something))
        self.assertEqual(set(logs[0]), {"time", "level", "message", "fields"})
        self.assertEqual(logs[0]["fields"], [])
        # A wrong token with a right header is refused; an empty token falls back to the header.
        with self.assertRaises(Exception):
            asyncio.run(frames("/memory?token=wrong", 1, extra_headers={"Authorization": "Bearer " + SECRET}))
        asyncio.run(frames("/memory?token=", 1, extra_headers={"Authorization": "Bearer " + SECRET}))

    def test_recreation_keeps_upgraded_streams(self):
        if not HAVE_WEBSOCKETS:
            self.skipTest("python websockets is not installed")
        import websockets
        core = self.start(self.config())

        async def run():
            url = "ws://127.0.0.1:%d/memory?token=%s" % (self.tcp_port, SECRET)
            async with websockets.connect(url, open_timeout=5) as ws:
                await asyncio.wait_for(ws.recv(), 5)
                with socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10) as plain:
                    plain.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                                  % SECRET.encode())
                    self.assertIn(b"1.10.0", plain.recv(4096))
                    moved = free_port()
                    reply = core.data("updateConfig", json.dumps({"external-controller": "127.0.0.1:%d" % moved}))
                    self.assertEqual(reply, "")
                    # The ordinary connection is closed with its server ...
                    self.assertEqual(plain.recv(100), b"")
                # ... the upgraded stream goes on.
                await asyncio.wait_for(ws.recv(), 5)
                self.wait_port(moved)

        asyncio.run(run())

    # -- fallback choice -----------------------------------------------------
    def test_fallback_choice_of_a_member_that_came_back(self):
        microsocks = shutil.which("microsocks")
        if not microsocks:
            self.skipTest("microsocks is not installed")
        # The member's test takes a while, as over a real network; the choice
        # must hold once the call that made it has answered.
        url = self.base_url + "pause/300/"
        socks_port = free_port()
        cfg = self.config().replace(
            "proxies:\n", "proxies:\n  - {name: late, type: socks5, server: 127.0.0.1, port: %d}\n" % socks_port)
        cfg = cfg.replace("proxy-groups:\n", "proxy-groups:\n  - {name: fb, type: fallback, proxies: [DIRECT, late], "
                                             "url: '%s', interval: 3600}\n" % url)

        def by_route(core, api):
            code, _, _, _ = api.request("PUT", "/proxies/fb", token="Bearer " + SECRET, data='{"name": "late"}')
            self.assertEqual(code, 204)

        def by_channel(core, api):
            self.assertEqual(core.data("changeProxy", json.dumps({"group-name": "fb", "proxy-name": "late"})), "")

        for choose in (by_route, by_channel):
            with self.subTest(choose.__name__):
                core = self.start(cfg)
                api = self.apis()["tcp"]
                # The member is down and found so.
                code, _ = api.json("GET", "/proxies/late/delay?timeout=2000&url=" + url)
                self.assertEqual(code, 503)
                self.assertEqual(api.json("GET", "/proxies/fb")[1]["now"], "DIRECT")
                # It comes back; the user picks it.
                server = subprocess.Popen([microsocks, "-i", "127.0.0.1", "-p", str(socks_port)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    self.wait_port(socks_port)
                    choose(core, api)
                    for _ in range(2):
                        code, group = api.json("GET", "/proxies/fb")
                        self.assertEqual(code, 200, group)
                        self.assertEqual((group["now"], group["fixed"]), ("late", "late"))
                finally:
                    server.terminate()
                    server.wait(10)
                core.close()

    # -- mends ----------------------------------------------------------------
    def test_without_secret_only_local_pages(self):
        self.start(self.config(secret="", extra="external-controller-cors: {allow-origins: ['http://ok.example']}\n"))
        api = self.apis()["tcp"]
        cases = [
            ([], 200),
            (["Host: localhost:%d" % self.tcp_port], 200),
            (["Host: evil.example"], 403),
            (["Origin: http://evil.example"], 403),
            (["Origin: http://ok.example"], 200),
            (["Origin: http://127.0.0.1:%d" % self.tcp_port], 200),
        ]
        for headers, want in cases:
            code, body, _, _ = api.request("PUT", "/proxies/sel", data='{"name": "REJECT"}', headers=headers)
            self.assertEqual(code, 204 if want == 200 else want, (headers, body))

    def test_unix_socket_file(self):
        run = os.path.join(self.home, "run")
        os.makedirs(run)
        # A stale socket from an earlier run is replaced.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(os.path.join(run, "api.sock"))
        stale.close()
        self.start(self.config())
        path = os.path.join(run, "api.sock")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.apis()["unix"].request("GET", "/version")[0], 200)

    def test_unix_socket_refuses_other_files_and_paths(self):
        run = os.path.join(self.home, "run")
        os.makedirs(run)
        keep = os.path.join(run, "api.sock")
        with open(keep, "w") as f:
            f.write("keep me")
        core = self.start(self.config())
        with open(keep) as f:
            self.assertEqual(f.read(), "keep me")
        # A path outside the home folder is refused as well.
        outside = os.path.join(self.dir, "outside.sock")
        cfg = self.config().replace("external-controller-unix: run/api.sock", "external-controller-unix: " + outside)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(cfg)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.wait_port(self.tcp_port)
        self.assertFalse(os.path.exists(outside))
        with open(core.out_path, "rb") as f:
            self.assertIn(b"External controller unix listen error", f.read())

    def test_tls_client_auth_failure_keeps_tcp(self):
        extra = "tls: {certificate: %s, private-key: %s, client-auth-type: require-and-verify, " \
                "client-auth-cert: %s}\n" % (self.crt, self.key, os.path.join(self.home, "missing-ca.pem"))
        cfg = self.config()
        cfg = "\n".join(line for line in cfg.split("\n") if not line.startswith("tls:")) + extra
        core = self.start(cfg)
        self.assertEqual(self.apis()["tcp"].request("GET", "/", token="Bearer " + SECRET)[0], 200)
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", self.tls_port)), 0)
        with open(core.out_path, "rb") as f:
            self.assertIn(b"External controller tls listen error", f.read())

    def test_restart_replaces_the_process(self):
        core = self.start(self.config())
        pid = core.proc.pid
        code, doc = self.apis()["tcp"].json("POST", "/restart")
        self.assertEqual((code, doc), (200, {"status": "ok"}))
        # The new image connects to the app's socket again, as the same process.
        conn, _ = core.server.accept()
        conn.close()
        self.assertEqual(core.proc.pid, pid)
        self.assertIsNone(core.proc.poll())

    def test_idle_connection_is_closed(self):
        self.start(self.config())
        with socket.create_connection(("127.0.0.1", self.tcp_port), timeout=20) as s:
            start = time.time()
            self.assertEqual(s.recv(10), b"")
            self.assertLess(time.time() - start, 15)


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl"):
        print("skipped: needs the NorvaneCore binary and curl")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
